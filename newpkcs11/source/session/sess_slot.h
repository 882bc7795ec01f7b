// The slot table: 32 entries, slot ID s at entry s - 1. The slot index s - 1
// is also the high half of every session handle of the slot.
#pragma once

#include "newpkcs11/source/session/sess_session.h"

#include <atomic>
#include <cstdint>

constexpr CK_U32 kSlotCount = 32;
constexpr size_t kCachedPinBlock = 64;

// Slot events as the event thread records them.
constexpr uint8_t kSlotEventNone = 0;
constexpr uint8_t kSlotEventInserted = 1;
constexpr uint8_t kSlotEventRemoved = 2;

struct SlotEntry {
    CK_U32 slotId = 0;     // 1..32 while initialised, 0 otherwise
    CK_U32 userType = 0;   // of the last successful login
    uint8_t* cachedPin = nullptr;  // kCachedPinBlock-byte heap block or NULL
    uint8_t cachedPinLen = 0;      // 0 = no cached PIN
    SessionList sessions;
    // Read and cleared by C_WaitForSlotEvent without the library mutex.
    std::atomic<uint8_t> slotEvent{kSlotEventNone};
    uint8_t opened = 0;    // PKLib_OpenSlot succeeded for the present token
};

// Never destroyed, so the event thread can never meet a dead table at exit.
extern SlotEntry (&g_slotTable)[kSlotCount];

// CKR_SLOT_ID_INVALID unless 1 <= slotId <= 32; opens the slot lazily.
CK_RV32 P11_GetSlotEntry(CK_U32 slotId, SlotEntry** entry, CK_U32* index);
// Drops the cached PIN, destroys every session, zeroes every field.
void P11_ClearSlotEntry(SlotEntry* entry);
// Frees the cached PIN blob (wiped first); pointer and length become 0.
void P11_ClearCachedPin(SlotEntry* entry);
