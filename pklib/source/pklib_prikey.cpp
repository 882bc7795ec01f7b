#include "pklib/source/pklib_prikey.h"

#include "logger/source/Log.h"
#include "newpkcs11/source/crypto/backend/backend_buffer.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_layout.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_objhandle.h"
#include "pklib/source/pklib_result.h"

#include <p11-kit/pkcs11.h>

#include <cstring>

namespace {

// Largest field: no block or result is longer.
constexpr uint32_t kMaxField = 256;
// 00 01, at least eight FF, 00.
constexpr uint32_t kType1Overhead = 11;

// Wipes a block or result when it goes.
class WipedBlock {
public:
    WipedBlock() = default;
    WipedBlock(const WipedBlock&) = delete;
    WipedBlock& operator=(const WipedBlock&) = delete;
    ~WipedBlock() { backend::Cleanse(m_bytes, sizeof m_bytes); }
    uint8_t* Data() { return m_bytes; }

private:
    uint8_t m_bytes[kMaxField] = {};
};

// The device's result of `length` bytes as the k-byte number it is: a
// device may leave out leading zeros, and a key that leaves room in its
// field gives a field-length result whose first bytes are zero.
uint32_t ToModulusLength(const uint8_t* result, uint32_t length, uint32_t field, uint32_t k,
                         uint8_t* output, uint32_t* outputLength)
{
    if (length > field)
        return PKLIB_FAILURE;
    if (length > k) {
        for (uint32_t i = 0; i < length - k; ++i)
            if (result[i] != 0)
                return PKLIB_FAILURE;
        std::memmove(output, result + (length - k), k);
    } else {
        std::memmove(output + (k - length), result, length);
        std::memset(output, 0, k - length);
    }
    *outputLength = k;
    return 0;
}

}  // namespace

uint32_t PriKey_RawOperation(DevHandle key, const uint8_t* block, uint32_t k, uint8_t* output,
                             uint32_t* outputLength)
{
    const uint32_t field = PKLib_RsaFieldLength(k);
    if (field == 0 || block == nullptr || output == nullptr || outputLength == nullptr)
        return PKLIB_ERR_BAD_ARGUMENT;
    if (*outputLength < k) {
        *outputLength = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    WipedBlock padded;
    std::memcpy(padded.Data() + (field - k), block, k);
    WipedBlock result;
    uint32_t length = field;
    if (uint32_t rv = Dev_Decrypt(key, padded.Data(), field, result.Data(), &length, kDevCryptRawRsa))
        return rv;
    return ToModulusLength(result.Data(), length, field, k, output, outputLength);
}

uint32_t PriKey_SignType1(DevHandle key, uint32_t k, const uint8_t* input, uint32_t inputLength,
                          uint8_t* output, uint32_t* outputLength)
{
    const uint32_t field = PKLib_RsaFieldLength(k);
    if (field == 0 || (input == nullptr && inputLength != 0) || output == nullptr ||
        outputLength == nullptr)
        return PKLIB_ERR_BAD_ARGUMENT;
    if (inputLength + kType1Overhead > k)
        return CKR_DATA_LEN_RANGE;
    if (*outputLength < k) {
        *outputLength = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (field == k) {
        WipedBlock result;
        uint32_t length = field;
        if (uint32_t rv = Dev_RsaSign(key, input, inputLength, result.Data(), &length))
            return rv;
        return ToModulusLength(result.Data(), length, field, k, output, outputLength);
    }
    WipedBlock block;
    uint8_t* b = block.Data();
    b[0] = 0x00;
    b[1] = 0x01;
    std::memset(b + 2, 0xFF, k - inputLength - 3);
    b[k - inputLength - 1] = 0x00;
    if (inputLength != 0)
        std::memcpy(b + (k - inputLength), input, inputLength);
    return PriKey_RawOperation(key, b, k, output, outputLength);
}

namespace {

enum class PriKeyOp { kRaw, kDigestInfo };

// The handle must name a private key: the container table holds every key
// and certificate of a container under one name, so a public-key or
// certificate handle would otherwise reach the same container's private
// key.
uint32_t FindPrivateKey(uint32_t slotIndex, uint32_t keyHandle,
                        char name[kPklibObjectNameMax + 1], uint32_t* keySpec)
{
    uint32_t type = 0;
    if (GetObjectTypeFromHandle(keyHandle, &type) != 0 || type != kPklibTypePriKey)
        return CKR_KEY_HANDLE_INVALID;
    return LookupContainerObject(slotIndex, keyHandle, name, keySpec) == 0 ? 0 : CKR_KEY_HANDLE_INVALID;
}

uint32_t RunOnKey(uint32_t slotIndex, const char* name, uint32_t keySpec, PriKeyOp op,
                  uint32_t k, uint8_t* output, uint32_t* outputLength, const uint8_t* input,
                  uint32_t inputLength)
{
    DevHandle app = 0;
    uint32_t rv = AppHandleOfIndex(slotIndex, &app);
    if (rv != 0)
        return rv;
    DevObject container;
    if ((rv = Dev_OpenContainer(app, name, container.Out())) != 0)
        return rv;
    // Key handles hang on the application and are never closed.
    DevHandle key = 0;
    if ((rv = Dev_GetKeyHandle(container.Get(), keySpec, false, &key)) != 0)
        return rv;
    if (op == PriKeyOp::kRaw)
        return PriKey_RawOperation(key, input, inputLength, output, outputLength);
    return PriKey_SignType1(key, k, input, inputLength, output, outputLength);
}

uint32_t PriKeyOperation(const char* function, PriKeyOp op, uint32_t slotId, uint32_t keyHandle,
                         uint32_t k, uint8_t* output, uint32_t* outputLength,
                         const uint8_t* input, uint32_t inputLength)
{
    uint32_t slotIndex = 0;
    if (GetSlotIndex(slotId, &slotIndex) != 0 || outputLength == nullptr ||
        (input == nullptr && inputLength != 0))
        return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
    char name[kPklibObjectNameMax + 1] = {};
    uint32_t keySpec = 0;
    uint32_t rv = FindPrivateKey(slotIndex, keyHandle, name, &keySpec);
    if (rv != 0) {
        TRACE(LOG_ERROR, "%s()->end, [in]hKey: 0x%08X, lResult: 0x%08X", function, keyHandle, rv);
        return ConvertCryptLibErr(rv);
    }
    DeviceBracket bracket(slotId);
    rv = bracket.Result();
    if (rv == 0)
        rv = RunOnKey(slotIndex, name, keySpec, op, k, output, outputLength, input, inputLength);
    if (rv != 0)
        TRACE(LOG_ERROR, "%s()->end, [in]hKey: 0x%08X, lResult: 0x%08X", function, keyHandle, rv);
    return bracket.Finish(rv);
}

}  // namespace

uint32_t PKLib_PriKeySign(uint8_t /*hashId*/, uint32_t slotId, uint32_t keyHandle,
                          uint8_t* output, uint32_t* outputLength, const uint8_t* input,
                          uint32_t inputLength)
{
    return PriKeyOperation("PKLib_PriKeySign", PriKeyOp::kRaw, slotId, keyHandle, inputLength,
                           output, outputLength, input, inputLength);
}

uint32_t PKLib_PriKeySignDigestInfo(uint8_t /*hashId*/, uint32_t slotId, uint32_t keyHandle,
                                    uint32_t modulusLength, uint8_t* output,
                                    uint32_t* outputLength, const uint8_t* input,
                                    uint32_t inputLength)
{
    return PriKeyOperation("PKLib_PriKeySignDigestInfo", PriKeyOp::kDigestInfo, slotId,
                           keyHandle, modulusLength, output, outputLength, input, inputLength);
}
