/*
 * Describes a slot with fixed texts and token flags. The slot's stored record decides whether the
 * device is asked at all, and the fresh answer decides the flags.
 */
#include "pklib/source/pklib_slotinfo_tmp.h"

#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_new.h"

#include <cstring>

uint32_t PKLib_GetSlotInfo(uint32_t slotId, PklibSlotInfo* info)
{
    PklibSlot* slot = PKLib_SlotRecord(slotId);
    if (slot == nullptr || info == nullptr)
        return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
    DeviceBracket bracket(slotId);
    uint32_t rv = bracket.Result();
    if (rv != 0)
        return bracket.Finish(rv);
    DeviceInfo device{};
    if (DeviceInfo_TokenPresent(slot->deviceInfo)) {
        rv = Dev_GetDeviceInfo(slotId, &device);
        // A token gone since the record was made is no failure.
        if (rv != 0 && rv != kDevErrNoDevice)
            return bracket.Finish(rv);
    }
    // One fill covers both adjacent fields, which end up space-padded without a terminator.
    std::memset(info, ' ', sizeof(info->slotDescription) + sizeof(info->manufacturerID));
    std::memcpy(info->slotDescription, "Talvo slot", 10);
    std::memcpy(info->manufacturerID, "Talvo", 5);
    info->flags = DeviceInfo_TokenPresent(device) ? 7u : 0u;
    info->hardwareVersion = 0;
    info->firmwareVersion = 0;
    return bracket.Finish(0);
}
