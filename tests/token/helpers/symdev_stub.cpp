// Until the device side links, the device session-key calls fail.
#include "pklib/source/pklib_symdev.h"

uint32_t SymDev_ImportKey(uint32_t, uint32_t, const uint8_t*, uint32_t, uint64_t*) { return ~0u; }
uint32_t SymDev_SetParam(uint64_t, uint32_t, const void*, uint32_t) { return ~0u; }
uint32_t SymDev_Crypt(uint64_t, bool, const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return ~0u; }
void SymDev_CloseKey(uint64_t) {}
