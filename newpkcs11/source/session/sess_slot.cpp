/*
 * Owns the process-wide slot table, turns slot IDs into entries while opening the slot if needed,
 * and empties an entry in place for its next use.
 */
#include "newpkcs11/source/session/sess_slot.h"

#include "pklib/source/pklib_new.h"

// The one-row array makes new return a pointer to the whole row, so the reference keeps the bound
// of 32.
SlotEntry (&g_slotTable)[kSlotCount] = *new SlotEntry[1][kSlotCount];

CK_RV32 P11_GetSlotEntry(CK_U32 slotId, SlotEntry** entry, CK_U32* index)
{
    // The outputs stay unwritten for a bad ID; ID 32 is the last good one and gives index 31.
    if (slotId == 0 || slotId > kSlotCount)
        return CKR_SLOT_ID_INVALID;
    SlotEntry& e = g_slotTable[slotId - 1];
    if (entry != nullptr)
        *entry = &e;
    if (index != nullptr)
        *index = slotId - 1;
    // A failed open is not an error here: the next lookup tries again.
    if (e.opened == 0 && PKLib_OpenSlot(slotId) == 0)
        e.opened = 1;
    return CKR_OK;
}

void P11_ClearSlotEntry(SlotEntry* entry)
{
    if (entry == nullptr)
        return;
    P11_ClearCachedPin(entry);
    Slot_CloseAllSessions(entry);
    entry->slotId = 0;
    entry->userType = 0;
    entry->slotEvent.store(kSlotEventNone);
    entry->opened = 0;
}
