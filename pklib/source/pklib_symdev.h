// Session-key calls of the token ciphers (SSF33, SCB2): the device side of
// SymCtx. Each returns 0 or the device's code unchanged.
#pragma once

#include <cstdint>

// Parameter ids of Dev_SetKeyParam.
constexpr uint32_t SYMDEV_PARAM_IV = 1;
constexpr uint32_t SYMDEV_PARAM_CHAINING = 2;  // u32: 1 CBC, 0 ECB
constexpr uint32_t SYMDEV_PARAM_PADDING = 3;   // u32: 1 on, 2 off

// Opens the token's application when it is not open yet, then imports the
// key as a session key of the device algorithm (8 SSF33, 16 SCB2).
uint32_t SymDev_ImportKey(uint32_t slotId, uint32_t deviceAlg, const uint8_t* key,
                          uint32_t keyLength, uint64_t* deviceKey);
uint32_t SymDev_SetParam(uint64_t deviceKey, uint32_t param, const void* value, uint32_t length);
// Whole blocks through the session key; *outLength: in room, out written.
uint32_t SymDev_Crypt(uint64_t deviceKey, bool encrypt, const uint8_t* in, uint32_t length,
                      uint8_t* out, uint32_t* outLength);
// Session keys are closed after every call so that none pile up on the token.
void SymDev_CloseKey(uint64_t deviceKey);
