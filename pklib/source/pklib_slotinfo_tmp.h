// Slot description of the token access library, until the token operations
// (token information, initialisation, PINs, random numbers) land with their
// own header; then this file and its .cpp go.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct PklibSlotInfo {
    char slotDescription[64];
    char manufacturerID[32];
    uint32_t flags;
    uint16_t hardwareVersion;  // high byte major, low byte minor
    uint16_t firmwareVersion;
};
#pragma pack(pop)
static_assert(sizeof(PklibSlotInfo) == 104);

// "Talvo slot" / "Talvo", flags 7 with a token known present, else 0. CK_RV.
uint32_t PKLib_GetSlotInfo(uint32_t slotId, PklibSlotInfo* info);
