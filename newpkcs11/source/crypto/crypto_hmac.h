// HMAC over MD2, MD5 and SHA-1 in its fixed-length and general-length forms:
// the mechanism rows, the parameter check, and the steps that run on the
// engine area of a context (a backend::Hmac). Length rules of the outputs as
// for the digests (crypto_digest.h).
#pragma once

#include <array>
#include <cstdint>

#include "newpkcs11/source/crypto/backend/backend_mac.h"
#include "newpkcs11/source/p11_types.h"

struct HmacMechRow {
    CK_U32 mechanism;
    backend::DigestAlg alg;
    bool generalLength;  // the MAC length comes from the parameter
};

inline constexpr std::array<HmacMechRow, 6> g_hmacMechRows = {{
    {CKM_MD2_HMAC, backend::DigestAlg::Md2, false},
    {CKM_MD2_HMAC_GENERAL, backend::DigestAlg::Md2, true},
    {CKM_MD5_HMAC, backend::DigestAlg::Md5, false},
    {CKM_MD5_HMAC_GENERAL, backend::DigestAlg::Md5, true},
    {CKM_SHA_1_HMAC, backend::DigestAlg::Sha1, false},
    {CKM_SHA_1_HMAC_GENERAL, backend::DigestAlg::Sha1, true},
}};

// NULL for a type that is not an HMAC mechanism.
const HmacMechRow* HmacMech_FindRow(CK_U32 mechanism);

// The MAC length L of an HMAC mechanism. A fixed-length form takes no
// parameter and gives the digest length; a general-length form takes a
// 4-byte length (CK_MAC_GENERAL_PARAMS in its internal form) and gives its
// value, which may exceed the digest length (signing then fails with
// CKR_SIGNATURE_LEN_RANGE). A parameter where none belongs, or one that is
// not 4 bytes, or NULL with a length: CKR_MECHANISM_PARAM_INVALID. Not an
// HMAC mechanism: CKR_MECHANISM_INVALID.
CK_RV32 HmacMech_MacLength(const CK_MECHANISM32* mechanism, CK_U32* macLength);

// A fresh HMAC of the mechanism's digest under `key`, dropping whatever ran
// in `state`. Not an HMAC mechanism, or any failure: CKR_FUNCTION_FAILED
// (or CKR_HOST_MEMORY).
CK_RV32 HmacMechInitState(backend::Hmac& state, CK_U32 mechanism, const uint8_t* key,
                          CK_U32 keyLength);

// Sign (data given) and sign final (data NULL, 0) with MAC length L: output
// NULL: *outLength = L, CKR_OK, the MAC untouched; *outLength below L: L and
// CKR_BUFFER_TOO_SMALL, untouched; else the data are fed and the MAC is
// finished: the leading L bytes are written (CKR_SIGNATURE_LEN_RANGE when L
// exceeds the MAC).
CK_RV32 HmacMechSignState(backend::Hmac& state, CK_U32 macLength, uint8_t* out,
                          CK_U32* outLength, const uint8_t* data, CK_U32 dataLength);

// Sign update and verify update.
CK_RV32 HmacMechUpdateState(backend::Hmac& state, const uint8_t* data, CK_U32 dataLength);

// Verify and verify final (data NULL, 0): feeds the data and finishes the
// MAC; a signature whose length is not L, or L beyond the MAC:
// CKR_SIGNATURE_LEN_RANGE; leading L bytes that differ (compared in constant
// time): CKR_SIGNATURE_INVALID.
CK_RV32 HmacMechVerifyState(backend::Hmac& state, CK_U32 macLength, const uint8_t* data,
                            CK_U32 dataLength, const uint8_t* signature, CK_U32 signatureLength);
