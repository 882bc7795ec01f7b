/*
 * Maps a digest mechanism to its algorithm and runs the hash in the caller's backend::Digest.
 * DigestMechSelect has to start the state before data can be fed and the digest taken.
 */
#include "newpkcs11/source/crypto/crypto_digest.h"

CK_RV32 Mech_GetDigestTable(CK_U32 mechanism, const DigestRow** row) {
    if (row == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    *row = nullptr;
    for (const DigestRow& r : g_digestRows) {
        if (r.mechanism == mechanism) {
            *row = &r;
            return CKR_OK;
        }
    }
    return CKR_MECHANISM_INVALID;
}

CK_RV32 DigestMechSelect(backend::Digest& state, CK_U32 mechanism) {
    const DigestRow* row = nullptr;
    if (Mech_GetDigestTable(mechanism, &row) != CKR_OK) {
        // Releasing here keeps an earlier hash from running on under a refused mechanism.
        state.Release();
        return CKR_FUNCTION_FAILED;
    }
    return state.Start(row->alg);
}

CK_RV32 DigestMechDigestState(backend::Digest& state, uint8_t* out, CK_U32* outLength,
                              const uint8_t* data, CK_U32 dataLength) {
    if (outLength == nullptr || !state.Running()) {
        return CKR_FUNCTION_FAILED;
    }
    const auto length = static_cast<CK_U32>(state.Length());
    // Both length answers come before Update; feeding first would hash the data twice when the
    // caller repeats the call with a larger buffer.
    if (out == nullptr) {
        *outLength = length;
        return CKR_OK;
    }
    if (*outLength < length) {
        *outLength = length;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_RV32 rv = state.Update(data, dataLength);
    if (rv == CKR_OK) {
        rv = state.Final(out, length);
    }
    if (rv == CKR_OK) {
        *outLength = length;
    }
    return rv;
}

CK_RV32 DigestMechUpdateState(backend::Digest& state, const uint8_t* data, CK_U32 dataLength) {
    return state.Update(data, dataLength);
}
