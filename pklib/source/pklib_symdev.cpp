/*
 * Forwards the session-key steps of a token cipher to the device layer: a key is imported, given
 * its parameters, used on whole blocks and closed, with the device's codes handed back unchanged.
 */
#include "pklib/source/pklib_symdev.h"

#include "pklib/source/pklib_device.h"
#include "pklib/source/pklib_new.h"

// SymDev_SetParam passes its id on untranslated, so the build must stop if the two sets of
// constants drift apart.
static_assert(SYMDEV_PARAM_IV == kDevParamIv && SYMDEV_PARAM_CHAINING == kDevParamChaining &&
              SYMDEV_PARAM_PADDING == kDevParamPadding);

uint32_t SymDev_ImportKey(uint32_t slotId, uint32_t deviceAlg, const uint8_t* key,
                          uint32_t keyLength, uint64_t* deviceKey) {
    uint64_t app = 0;
    uint32_t rv = GetAppHandle(slotId, &app);
    if (rv != 0) {
        return rv;
    }
    // The record carries only the key pointer, while the length passed below counts the header
    // plus the key bytes.
    const DeviceSessionKeyRecord record{deviceAlg, 0, key};
    return Dev_ImportSessionKey(slotId, &record, keyLength + kDevSessionKeyRecordHeader,
                                kDevImportSessionPlain, deviceKey);
}

uint32_t SymDev_SetParam(uint64_t deviceKey, uint32_t param, const void* value, uint32_t length) {
    return Dev_SetKeyParam(deviceKey, static_cast<const uint8_t*>(value), length, param);
}

uint32_t SymDev_Crypt(uint64_t deviceKey, bool encrypt, const uint8_t* in, uint32_t length,
                      uint8_t* out, uint32_t* outLength) {
    return encrypt ? Dev_Encrypt(deviceKey, in, length, out, outLength, kDevCryptSessionKey)
                   : Dev_Decrypt(deviceKey, in, length, out, outLength, kDevCryptSessionKey);
}

void SymDev_CloseKey(uint64_t deviceKey) { Dev_CloseHandle(deviceKey); }
