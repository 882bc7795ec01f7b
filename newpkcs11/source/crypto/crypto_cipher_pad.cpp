// PKCS#5 padding and its removal for the cipher engine. Kept apart from
// the engine so that the unpadder can be fuzzed on its own.
#include "newpkcs11/source/crypto/crypto_cipher.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kLengthMax = 0xFFFFFFFFu;

// All ones when a < b, else 0; both below 2^31.
constexpr uint32_t LessMask(uint32_t a, uint32_t b)
{
    return 0u - ((a - b) >> 31);
}

}  // namespace

CK_RV32 CipherMechPad(uint8_t flag, CK_U32 blockSize, const uint8_t* data, CK_U32 length,
                      uint8_t* out, CK_U32* outLength)
{
    if (flag != 1 || blockSize == 0 || blockSize > 255 || outLength == nullptr ||
        (data == nullptr && length != 0))
        return CKR_FUNCTION_FAILED;
    const CK_U32 n = blockSize - length % blockSize;
    const uint64_t total = static_cast<uint64_t>(length) + n;
    if (total > kLengthMax)
        return CKR_DATA_LEN_RANGE;
    if (out == nullptr || *outLength < total) {
        *outLength = static_cast<CK_U32>(total);
        return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    if (length != 0 && out != data)
        std::memmove(out, data, length);
    std::memset(out + length, static_cast<int>(n), n);
    *outLength = static_cast<CK_U32>(total);
    return CKR_OK;
}

CK_RV32 CipherMechUnpad(uint8_t flag, CK_U32 blockSize, const uint8_t* data, CK_U32 length,
                        uint8_t* out, CK_U32* outLength)
{
    if (flag != 1 || blockSize == 0 || blockSize > kCipherBlockMax || data == nullptr ||
        out == nullptr || outLength == nullptr)
        return CKR_FUNCTION_FAILED;
    if (length == 0)
        return CKR_DATA_LEN_RANGE;
    // The last min(B, L) bytes are all examined whatever n is, and the
    // verdict is one mask: how far a bad padding got is not in the timing.
    const uint32_t window = std::min(blockSize, length);
    const uint32_t n = data[length - 1];
    uint32_t bad = LessMask(n, 1) | LessMask(window, n);
    for (uint32_t i = 0; i < window; ++i)
        bad |= LessMask(i, n) & (data[length - 1 - i] ^ n);
    if (bad != 0)
        return CKR_DATA_LEN_RANGE;
    const CK_U32 kept = length - n;
    if (*outLength < kept) {
        *outLength = kept;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (kept != 0)
        std::memmove(out, data, kept);
    *outLength = kept;
    return CKR_OK;
}
