// The PIN cache of a slot entry until the login code lands with its own
// sess_pin.cpp (which then defines P11_ClearCachedPin; this file goes).
#include "newpkcs11/source/session/sess_slot.h"

#include "platform/platform.h"

#include <cstdlib>

void P11_ClearCachedPin(SlotEntry* entry)
{
    if (entry == nullptr)
        return;
    if (entry->cachedPin != nullptr) {
        plat::SecureZero(entry->cachedPin, kCachedPinBlock);
        std::free(entry->cachedPin);
    }
    entry->cachedPin = nullptr;
    entry->cachedPinLen = 0;
}
