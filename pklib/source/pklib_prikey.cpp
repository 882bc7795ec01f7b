/*
 * Runs one RSA private-key operation on the token, either raw on a block the caller formatted or
 * as a signature over a DigestInfo. Both entry points go through PriKeyOperation, which checks the
 * arguments and resolves the handle to a container name and key spec before the device bracket
 * exists. RunOnKey then goes from slot index to application, container and key, and only its last
 * call depends on the operation. Failures ahead of the bracket leave through ConvertCryptLibErr,
 * later results through bracket.Finish.
 */
#include "pklib/source/pklib_prikey.h"

#include "logger/source/Log.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_layout.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_objhandle.h"

#include <p11-kit/pkcs11.h>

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
    // The lookup's own code is dropped, so a wrong type and an unknown handle look the same to the
    // caller.
    return LookupContainerObject(slotIndex, keyHandle, name, keySpec) == 0 ? 0 : CKR_KEY_HANDLE_INVALID;
}

uint32_t RunOnKey(uint32_t slotIndex, const char* name, uint32_t keySpec, PriKeyOp op,
                  uint8_t* output, uint32_t* outputLength, const uint8_t* input,
                  uint32_t inputLength)
{
    DevHandle app = 0;
    uint32_t rv = AppHandleOfIndex(slotIndex, &app);
    if (rv != 0)
        return rv;
    // Stays in scope until the device call has returned, because the key is obtained through it.
    DevObject container;
    if ((rv = Dev_OpenContainer(app, name, container.Out())) != 0)
        return rv;
    // Key handles hang on the application and are never closed.
    DevHandle key = 0;
    if ((rv = Dev_GetKeyHandle(container.Get(), keySpec, false, &key)) != 0)
        return rv;
    if (op == PriKeyOp::kRaw)
        return Dev_Decrypt(key, input, inputLength, output, outputLength, kDevCryptRawRsa);
    return Dev_RsaSign(key, input, inputLength, output, outputLength);
}

uint32_t PriKeyOperation(const char* function, PriKeyOp op, uint32_t slotId, uint32_t keyHandle,
                         uint8_t* output, uint32_t* outputLength, const uint8_t* input,
                         uint32_t inputLength)
{
    uint32_t slotIndex = 0;
    // A null input passes only with length 0. The slot ID is turned into an index here; the
    // lookups take the index, the bracket takes the ID.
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
    // A bracket that failed to open skips the device work, yet its code is still traced and handed
    // to Finish.
    if (rv == 0)
        rv = RunOnKey(slotIndex, name, keySpec, op, output, outputLength, input, inputLength);
    if (rv != 0)
        TRACE(LOG_ERROR, "%s()->end, [in]hKey: 0x%08X, lResult: 0x%08X", function, keyHandle, rv);
    return bracket.Finish(rv);
}

}  // namespace

uint32_t PKLib_PriKeySign(uint8_t /*hashId*/, uint32_t slotId, uint32_t keyHandle,
                          uint8_t* output, uint32_t* outputLength, const uint8_t* input,
                          uint32_t inputLength)
{
    return PriKeyOperation("PKLib_PriKeySign", PriKeyOp::kRaw, slotId, keyHandle, output,
                           outputLength, input, inputLength);
}

// The hash identifier can be ignored because a DigestInfo already names its hash algorithm.
uint32_t PKLib_PriKeySignDigestInfo(uint8_t /*hashId*/, uint32_t slotId, uint32_t keyHandle,
                                    uint8_t* output, uint32_t* outputLength,
                                    const uint8_t* input, uint32_t inputLength)
{
    return PriKeyOperation("PKLib_PriKeySignDigestInfo", PriKeyOp::kDigestInfo, slotId,
                           keyHandle, output, outputLength, input, inputLength);
}
