/*
 * Builds the SSL 3.0 MAC by running one caller-owned digest twice, first over key, pad and data,
 * then over key, second pad and the first result. Updates feed the inner hash piece by piece;
 * signing and verifying both go through Finish, which closes it, restarts the digest for the outer
 * hash and releases it. The caller keeps the key and the flag telling whether the key was fed, and
 * must pass the same key each time, because the outer hash needs it again.
 */
#include "newpkcs11/source/crypto/crypto_sslmac.h"

#include <cstring>

#include "newpkcs11/source/crypto/backend/backend_buffer.h"

namespace {

constexpr uint8_t kPad1 = 0x36;
constexpr uint8_t kPad2 = 0x5C;
// The largest n in g_sslMacMechRows. A new row with a longer pad must raise this too, or the
// memset in FeedKeyAndPad would run past its array.
constexpr size_t kMaxPadLength = 48;

// n for the digest running in `inner`; 0 for a digest without an SSL 3.0 MAC.
size_t PadLength(const backend::Digest& inner) {
    for (const SslMacMechRow& row : g_sslMacMechRows) {
        if (row.alg == inner.Alg()) {
            return row.padLength;
        }
    }
    return 0;
}

// Opens the inner and the outer hash alike; only the pad byte differs. The pad length follows from
// the digest itself, so a key is followed by 48 bytes under MD5 and 40 under SHA-1. An empty key
// is accepted and leaves just the pad.
CK_RV32 FeedKeyAndPad(backend::Digest& digest, const uint8_t* key, CK_U32 keyLength,
                      uint8_t padByte) {
    const size_t n = PadLength(digest);
    if (n == 0 || (key == nullptr && keyLength != 0)) {
        return CKR_FUNCTION_FAILED;
    }
    uint8_t pad[kMaxPadLength];
    std::memset(pad, padByte, n);
    CK_RV32 rv = digest.Update(key, keyLength);
    if (rv == CKR_OK) {
        rv = digest.Update(pad, n);
    }
    return rv;
}

// The MAC over everything fed and `data`, into `mac` (the digest length).
// The digest is released afterwards, whatever the outcome.
CK_RV32 Finish(backend::Digest& inner, bool keyFed, const uint8_t* key, CK_U32 keyLength,
               const uint8_t* data, CK_U32 dataLength, uint8_t (&mac)[backend::kMaxDigestLength]) {
    CK_RV32 rv = inner.Running() ? CKR_OK : CKR_FUNCTION_FAILED;
    // With no update before it, the inner hash is still empty and has to begin with the key and
    // pad1 here.
    if (rv == CKR_OK && !keyFed) {
        rv = FeedKeyAndPad(inner, key, keyLength, kPad1);
    }
    if (rv == CKR_OK) {
        rv = inner.Update(data, dataLength);
    }
    uint8_t innerValue[backend::kMaxDigestLength];
    if (rv == CKR_OK) {
        rv = inner.Final(innerValue, sizeof innerValue);
    }
    if (rv == CKR_OK) {
        // The outer hash reuses the same digest object, so the inner value must be taken out
        // before this restart.
        rv = inner.Restart();
    }
    if (rv == CKR_OK) {
        rv = FeedKeyAndPad(inner, key, keyLength, kPad2);
    }
    if (rv == CKR_OK) {
        // Only the digest's own length goes in, 16 bytes for MD5 or 20 for SHA-1, not the whole
        // buffer.
        rv = inner.Update(innerValue, inner.Length());
    }
    if (rv == CKR_OK) {
        rv = inner.Final(mac, sizeof mac);
    }
    // No step above returns early, so the wipe and the release happen on failures too.
    backend::Cleanse(innerValue, sizeof innerValue);
    inner.Release();
    return rv;
}

}  // namespace

const SslMacMechRow* SslMacMech_FindRow(CK_U32 mechanism) {
    for (const SslMacMechRow& row : g_sslMacMechRows) {
        if (row.mechanism == mechanism) {
            return &row;
        }
    }
    return nullptr;
}

CK_RV32 SslMacMech_MacLength(const CK_MECHANISM32* mechanism, CK_U32* macLength) {
    if (mechanism == nullptr || macLength == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    const SslMacMechRow* row = SslMacMech_FindRow(mechanism->mechanism);
    if (row == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != sizeof(CK_U32)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // Copied bytewise, as the caller's parameter pointer need not be aligned for a CK_U32.
    CK_U32 length = 0;
    std::memcpy(&length, mechanism->pParameter, sizeof length);
    if (length < kSslMacMinLength || length > row->maxMacLength) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    *macLength = length;
    return CKR_OK;
}

CK_RV32 SslMacMechUpdateState(backend::Digest& inner, bool keyFed, const uint8_t* key,
                              CK_U32 keyLength, const uint8_t* data, CK_U32 dataLength) {
    CK_RV32 rv = inner.Running() ? CKR_OK : CKR_FUNCTION_FAILED;
    if (rv == CKR_OK && !keyFed) {
        rv = FeedKeyAndPad(inner, key, keyLength, kPad1);
    }
    if (rv == CKR_OK) {
        rv = inner.Update(data, dataLength);
    }
    // A digest that may have missed part of the key, pad or data can't yield the right MAC, so it
    // is given up; after success it stays open for the next update.
    if (rv != CKR_OK) {
        inner.Release();
    }
    return rv;
}

CK_RV32 SslMacMechSignState(backend::Digest& inner, bool keyFed, const uint8_t* key,
                            CK_U32 keyLength, CK_U32 macLength, uint8_t* out, CK_U32* outLength,
                            const uint8_t* data, CK_U32 dataLength) {
    if (outLength == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    // This query and the size check below come before Finish, which would use up the digest, so
    // the caller can repeat the call with a large enough buffer.
    if (out == nullptr) {
        *outLength = macLength;
        return CKR_OK;
    }
    if (*outLength < macLength) {
        *outLength = macLength;
        return CKR_BUFFER_TOO_SMALL;
    }
    uint8_t mac[backend::kMaxDigestLength];
    // Read now because Finish releases the digest.
    const size_t digestLength = inner.Length();
    CK_RV32 rv = Finish(inner, keyFed, key, keyLength, data, dataLength, mac);
    if (rv == CKR_OK && macLength > digestLength) {
        rv = CKR_FUNCTION_FAILED;  // refused when the length was checked
    }
    if (rv == CKR_OK) {
        std::memcpy(out, mac, macLength);
        *outLength = macLength;
    }
    backend::Cleanse(mac, sizeof mac);
    return rv;
}

CK_RV32 SslMacMechVerifyState(backend::Digest& inner, bool keyFed, const uint8_t* key,
                              CK_U32 keyLength, CK_U32 macLength, const uint8_t* data,
                              CK_U32 dataLength, const uint8_t* signature,
                              CK_U32 signatureLength) {
    // The MAC is computed before the signature's length is looked at, so the digest is used up
    // even when that length is wrong.
    uint8_t mac[backend::kMaxDigestLength];
    const size_t digestLength = inner.Length();
    CK_RV32 rv = Finish(inner, keyFed, key, keyLength, data, dataLength, mac);
    // Besides matching the signature to L, this keeps the comparison within the bytes Finish
    // wrote: under MD5, mac holds nothing meaningful from index 16 on.
    if (rv == CKR_OK && (macLength > digestLength || signatureLength != macLength)) {
        rv = CKR_SIGNATURE_LEN_RANGE;
    }
    if (rv == CKR_OK && signature == nullptr && signatureLength != 0) {
        rv = CKR_FUNCTION_FAILED;
    }
    if (rv == CKR_OK && !backend::ConstantTimeEqual(mac, signature, macLength)) {
        rv = CKR_SIGNATURE_INVALID;
    }
    backend::Cleanse(mac, sizeof mac);
    return rv;
}
