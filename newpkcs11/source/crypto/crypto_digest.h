// The software digests: one row per digest mechanism, and the digest steps
// that run on the engine area of a digest context (a backend::Digest). The
// steps follow the length rules of every output of the interface: a NULL
// output reports the length and consumes nothing; a short output reports it
// with CKR_BUFFER_TOO_SMALL and consumes nothing, so the caller may ask again.
#pragma once

#include <array>
#include <cstdint>

#include "newpkcs11/source/crypto/backend/backend_digest.h"
#include "newpkcs11/source/p11_types.h"

struct DigestRow {
    CK_U32 mechanism;  // CKM_MD2, CKM_MD5, CKM_SHA_1
    backend::DigestAlg alg;
    CK_U32 outputLength;  // 16 or 20
};

inline constexpr std::array<DigestRow, 3> g_digestRows = {{
    {CKM_MD2, backend::DigestAlg::Md2, 16},
    {CKM_MD5, backend::DigestAlg::Md5, 16},
    {CKM_SHA_1, backend::DigestAlg::Sha1, 20},
}};

// The row of a digest mechanism; any other type: CKR_MECHANISM_INVALID and
// *row NULL.
CK_RV32 Mech_GetDigestTable(CK_U32 mechanism, const DigestRow** row);

// Starts a fresh hash of a digest mechanism in `state`, dropping whatever
// ran there. A type without a row: CKR_FUNCTION_FAILED.
CK_RV32 DigestMechSelect(backend::Digest& state, CK_U32 mechanism);

// Digest (update with `data`, then final) and Final (data NULL, length 0):
// output NULL: *outLength = digest length, CKR_OK, the hash untouched;
// *outLength below it: the length and CKR_BUFFER_TOO_SMALL, untouched;
// else the data are fed, the digest is written and its length reported, and
// the hash is spent.
CK_RV32 DigestMechDigestState(backend::Digest& state, uint8_t* out, CK_U32* outLength,
                              const uint8_t* data, CK_U32 dataLength);

// Feeds `data` (none when the length is 0).
CK_RV32 DigestMechUpdateState(backend::Digest& state, const uint8_t* data, CK_U32 dataLength);
