// Process-wide state of the Cryptoki layer: the initialised flag, the library
// mutex, the slot-event thread and its stop word, and the two-level lock
// (library mutex, then the device bracket of a session's slot).
#pragma once

#include "newpkcs11/source/p11_types.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdint>

constexpr uint32_t kP11Initialized = 1;  // bit 0 of g_p11Flags

// Stop word of the slot-event thread.
constexpr uint32_t kThreadRun = 0;
constexpr uint32_t kThreadStop = 1;
constexpr uint32_t kThreadEnded = 2;

extern std::atomic<uint32_t> g_p11Flags;
extern std::atomic<uint32_t> g_endThread;

inline bool P11_IsInitialized() { return (g_p11Flags.load() & kP11Initialized) != 0; }

// The library mutex, created exactly once per process and kept until the
// process ends. NULL until P11_CreateLibraryMutex succeeded.
plat::RecursiveMutex* P11_LibraryMutex();
bool P11_CreateLibraryMutex();

// Takes the library mutex and, with lockSlot, the device bracket of the
// session's slot (whose slot ID is given back in lockedSlotId for the unlock).
// On failure nothing is held.
CK_RV32 P11_LockMutexes(bool lockSlot, CK_U32 hSession, uint8_t* mutexTaken, uint8_t* slotTaken,
                        CK_U32* lockedSlotId);
// Releases what was taken, device first. The slot ID is the one the lock
// recorded, so a bracket is released even if the session went away.
CK_RV32 P11_UnlockMutexes(CK_U32 lockedSlotId, uint8_t mutexTaken, uint8_t slotTaken);

// Start-up and shut-down steps of C_Initialize and C_Finalize. P11LibInit
// undoes its own work when it fails.
CK_RV32 P11LibInit();
CK_RV32 P11LibRelease();

// Slot-event thread (p11_event.cpp).
bool P11_StartEventThread();
// Unbounded wait (C_Finalize).
void P11_StopEventThread();
// Bounded wait of about one second (unload); a thread still running is left
// to end by itself.
void P11_StopEventThreadBounded();
// One event of the token access library, under the library mutex: an
// insertion marks the slot, a removal clears it. False when none was pending.
bool P11_HandleSlotEvent();
void EventProc(void* arg);
