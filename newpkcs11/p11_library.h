// Process-wide state of the Cryptoki layer: the initialised flag, the library
// mutex, the slot-event thread and its stop word, the two-level lock
// (library mutex, then the device bracket of a session's slot), and what
// happens to all of it at process exit and in a forked child.
#pragma once

#include "newpkcs11/source/p11_types.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdint>

struct SessionRecord;
struct SlotEntry;

constexpr uint32_t kP11Initialized = 1;  // bit 0 of g_p11Flags

// Stop word of the slot-event thread.
constexpr uint32_t kThreadRun = 0;
constexpr uint32_t kThreadStop = 1;
constexpr uint32_t kThreadEnded = 2;

extern std::atomic<uint32_t> g_p11Flags;
extern std::atomic<uint32_t> g_endThread;

inline bool P11_IsInitialized() { return (g_p11Flags.load() & kP11Initialized) != 0; }

// The library mutex, created once per process and kept until the process
// ends (a forked child gets a fresh one). NULL until P11_CreateLibraryMutex
// succeeded.
plat::RecursiveMutex* P11_LibraryMutex();
bool P11_CreateLibraryMutex();

// Takes the library mutex and, with lockSlot, the device bracket of the
// session's slot (whose slot ID is given back in lockedSlotId for the unlock;
// the session's entry and record, when asked for, come with it).
// CKR_CANT_LOCK when the mutex could not be had; a bracket that could not be
// taken gives its converted code. On failure nothing is held.
CK_RV32 P11_LockMutexes(bool lockSlot, CK_U32 hSession, uint8_t* mutexTaken, uint8_t* slotTaken,
                        CK_U32* lockedSlotId, SlotEntry** entry = nullptr,
                        SessionRecord** session = nullptr);
// Releases what was taken, device first. The slot ID is the one the lock
// recorded, so a bracket is released even if the session went away.
CK_RV32 P11_UnlockMutexes(CK_U32 lockedSlotId, uint8_t mutexTaken, uint8_t slotTaken);

// Start-up and shut-down steps of C_Initialize and C_Finalize. P11LibInit
// undoes its own work when it fails. P11LibRelease waits (bounded) until no
// other call is inside the library, then stops everything; CKR_CANT_LOCK
// when a call did not end in time, and then nothing was stopped.
CK_RV32 P11LibInit();
CK_RV32 P11LibRelease();

// Once per process, after the first successful start: at exit the library
// is shut down before the device library's own exit work runs, and every
// later call finds it uninitialised.
void P11_RegisterExitHandler();
// True once the process has begun to exit; C_Initialize then refuses.
bool P11_ProcessExiting();
// The exit work itself: stops the event thread and, when the device library
// may still be called, closes every session. Run by the exit handler and,
// with deviceUsable false, when the module's static objects go. Only the
// first call does anything.
void P11_AtProcessExit(bool deviceUsable);

// Slot-event thread (p11_event.cpp).
bool P11_StartEventThread();
// Waits for the thread to end (C_Finalize).
void P11_StopEventThread();
// Bounded wait of about one second (exit); a thread still running is left
// to end by itself.
void P11_StopEventThreadBounded();
// The thread of a parent process does not exist in a forked child.
void P11_ForgetEventThread();
// One event of the token access library, under the library mutex: an
// insertion marks the slot, a removal clears it. False when none was pending.
bool P11_HandleSlotEvent();
void EventProc(void* arg);
