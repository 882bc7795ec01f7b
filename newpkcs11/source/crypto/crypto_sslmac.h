// The SSL 3.0 MACs over MD5 and SHA-1:
//   MAC = the first L bytes of H(K || pad2 || H(K || pad1 || data)),
// with K the key value, pad1 n bytes 0x36 and pad2 n bytes 0x5C, n = 48 for
// MD5 and 40 for SHA-1. The inner hash runs in the digest that the sign or
// verify initialisation started on its context's embedded digest context
// (a backend::Digest of MD5 or SHA-1); the steps below feed K and pad1 on the
// first update of an operation (`keyFed` is that context's updated flag),
// and at the end restart the same digest for the outer hash. After the
// outer hash, and after any failure, the digest is released. Length rules
// of the outputs as for the digests (crypto_digest.h).
#pragma once

#include <array>
#include <cstdint>

#include "newpkcs11/source/crypto/backend/backend_digest.h"
#include "newpkcs11/source/p11_types.h"

struct SslMacMechRow {
    CK_U32 mechanism;
    backend::DigestAlg alg;
    CK_U32 padLength;     // n
    CK_U32 maxMacLength;  // the digest length; the least is 4
};

inline constexpr std::array<SslMacMechRow, 2> g_sslMacMechRows = {{
    {CKM_SSL3_MD5_MAC, backend::DigestAlg::Md5, 48, 16},
    {CKM_SSL3_SHA1_MAC, backend::DigestAlg::Sha1, 40, 20},
}};

constexpr CK_U32 kSslMacMinLength = 4;

// NULL for a type that is not an SSL 3.0 MAC mechanism.
const SslMacMechRow* SslMacMech_FindRow(CK_U32 mechanism);

// The MAC length L from the 4-byte parameter (CK_MAC_GENERAL_PARAMS in its
// internal form): a parameter that is not 4 bytes, NULL with a length, or a
// value outside 4..16 (MD5) or 4..20 (SHA-1): CKR_MECHANISM_PARAM_INVALID.
// Not an SSL 3.0 MAC mechanism: CKR_MECHANISM_INVALID.
CK_RV32 SslMacMech_MacLength(const CK_MECHANISM32* mechanism, CK_U32* macLength);

// Sign update and verify update: K and pad1 first when `keyFed` is false,
// then the data. The caller marks its context updated after CKR_OK.
CK_RV32 SslMacMechUpdateState(backend::Digest& inner, bool keyFed, const uint8_t* key,
                              CK_U32 keyLength, const uint8_t* data, CK_U32 dataLength);

// Sign (data given, `keyFed` false) and sign final (data NULL, 0): output
// NULL: *outLength = L, CKR_OK, nothing consumed; *outLength below L: L and
// CKR_BUFFER_TOO_SMALL, nothing consumed; else the whole construction over
// what was fed and `data`, the leading L bytes written.
CK_RV32 SslMacMechSignState(backend::Digest& inner, bool keyFed, const uint8_t* key,
                            CK_U32 keyLength, CK_U32 macLength, uint8_t* out, CK_U32* outLength,
                            const uint8_t* data, CK_U32 dataLength);

// Verify and verify final (data NULL, 0): a signature whose length is not L:
// CKR_SIGNATURE_LEN_RANGE; leading L bytes that differ (compared in
// constant time): CKR_SIGNATURE_INVALID. The digest is released either way.
CK_RV32 SslMacMechVerifyState(backend::Digest& inner, bool keyFed, const uint8_t* key,
                              CK_U32 keyLength, CK_U32 macLength, const uint8_t* data,
                              CK_U32 dataLength, const uint8_t* signature,
                              CK_U32 signatureLength);
