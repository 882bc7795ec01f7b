#include "newpkcs11/p11_library.h"

#include "newpkcs11/global_func.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "newpkcs11/source/session/sess_slot.h"
#include "pklib/source/pklib_device.h"
#include "pklib/source/pklib_new.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>

std::atomic<uint32_t> g_p11Flags{0};
std::atomic<uint32_t> g_endThread{kThreadRun};

namespace {

std::atomic<plat::RecursiveMutex*> g_pkcsMutex{nullptr};
std::once_flag g_pkcsMutexOnce;
std::once_flag g_exitHandlerOnce;
std::atomic<bool> g_processExiting{false};

// Events that C_Initialize takes in before it returns, so that a token
// present at start is known at once; bounded against a device that never
// stops reporting.
constexpr int kInitialEventLimit = 4 * kSlotCount;

// How long C_Finalize waits for calls still inside the library. Calls that
// hold the mutex this long are token operations far beyond any normal one;
// tearing down under them would leave the device's lock held.
constexpr uint32_t kReleaseWaitMs = 30000;
// At exit and at a fork the wait is shorter: neither may hang on a stuck
// call, and both still leave a sound state when the mutex is not had.
constexpr uint32_t kExitWaitMs = 1000;
constexpr uint32_t kForkWaitMs = 5000;

thread_local bool t_forkHeldMutex = false;

void ClearAllSlotEntries()
{
    for (SlotEntry& entry : g_slotTable)
        if (entry.slotId != 0)
            P11_ClearSlotEntry(&entry);
}

// Sessions go while the device can still be reached, so their application
// handles are closed there; then the token access library stops.
void ShutDown()
{
    ClearAllSlotEntries();
    PKLib_Finalize();
}

// Fork: the parent waits (bounded) until no call is inside the library, so
// that neither this library nor the device library is half-way through
// anything when the child's copy is taken. The child starts uninitialised
// with a mutex of its own and no event thread; C_Initialize there starts
// afresh.
void PrepareFork()
{
    plat::RecursiveMutex* mutex = g_pkcsMutex.load();
    t_forkHeldMutex = mutex != nullptr && mutex->TryLockFor(kForkWaitMs);
}

void ParentAfterFork()
{
    if (t_forkHeldMutex)
        g_pkcsMutex.load()->Unlock();
    t_forkHeldMutex = false;
}

void ChildAfterFork()
{
    t_forkHeldMutex = false;
    // Held by the parent's thread at the fork (or by one that is gone): the
    // old mutex is left as it is and never used again.
    if (g_pkcsMutex.load() != nullptr)
        g_pkcsMutex.store(P11_CreateMutex());
    g_p11Flags.store(0);
    g_endThread.store(kThreadEnded);
    P11_ForgetEventThread();
    PKLib_AfterForkInChild();
}

void ExitHandler() { P11_AtProcessExit(true); }

}  // namespace

plat::RecursiveMutex* P11_LibraryMutex() { return g_pkcsMutex.load(); }

bool P11_CreateLibraryMutex()
{
    std::call_once(g_pkcsMutexOnce, [] {
        g_pkcsMutex.store(P11_CreateMutex());
        pthread_atfork(&PrepareFork, &ParentAfterFork, &ChildAfterFork);
    });
    return g_pkcsMutex.load() != nullptr;
}

CK_RV32 P11_LockMutexes(bool lockSlot, CK_U32 hSession, uint8_t* mutexTaken, uint8_t* slotTaken,
                        CK_U32* lockedSlotId, SlotEntry** entry, SessionRecord** session)
{
    *mutexTaken = 0;
    *slotTaken = 0;
    *lockedSlotId = 0;
    plat::RecursiveMutex* mutex = P11_LibraryMutex();
    if (mutex == nullptr || !mutex->Lock())
        return CKR_CANT_LOCK;
    *mutexTaken = 1;
    if (!lockSlot)
        return CKR_OK;

    // A library finalised while this call waited for the mutex never
    // reaches the device.
    CK_U32 slotId = 0;
    CK_RV32 rv = P11_IsInitialized() ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
    if (rv == CKR_OK)
        rv = Session_FromHandle(hSession, entry, &slotId, session);
    // The bracket's code comes from the device: applications see it as a
    // CK_RV like every other code from below this layer.
    if (rv == CKR_OK)
        rv = ConvertCryptLibErr(PKLib_LockSlot(static_cast<uint16_t>(slotId & 0xFFFFu), 0));
    if (rv != CKR_OK) {
        mutex->Unlock();
        *mutexTaken = 0;
        return rv;
    }
    *slotTaken = 1;
    *lockedSlotId = slotId;
    return CKR_OK;
}

CK_RV32 P11_UnlockMutexes(CK_U32 lockedSlotId, uint8_t mutexTaken, uint8_t slotTaken)
{
    CK_RV32 rv = CKR_OK;
    if (slotTaken)
        rv = PKLib_UnlockSlot(static_cast<uint16_t>(lockedSlotId & 0xFFFFu));
    if (mutexTaken) {
        plat::RecursiveMutex* mutex = P11_LibraryMutex();
        if (mutex == nullptr)
            return CKR_MUTEX_BAD;
        mutex->Unlock();
        rv = CKR_OK;
    }
    return rv;
}

CK_RV32 P11LibInit()
{
    ClearAllSlotEntries();
    if (PKLib_Initialize() != 0)
        return CKR_GENERAL_ERROR;
    uint32_t ids[kSlotCount] = {};
    uint32_t count = kSlotCount;
    if (PKLib_GetSlotList(0, ids, &count) != 0) {
        PKLib_Finalize();
        return CKR_GENERAL_ERROR;
    }
    for (CK_U32 i = 0; i < kSlotCount; ++i)
        g_slotTable[i].slotId = i + 1;
    for (int i = 0; i < kInitialEventLimit && P11_HandleSlotEvent(); ++i) {
    }
    P11_CheckHostProcess();
    return CKR_OK;
}

CK_RV32 P11LibRelease()
{
    // Every call that works holds the mutex: having it means none is in
    // flight, and none starts until the teardown is over (each finds the
    // library uninitialised once it gets the mutex).
    plat::RecursiveMutex* mutex = P11_LibraryMutex();
    if (mutex == nullptr || !mutex->TryLockFor(kReleaseWaitMs))
        return CKR_CANT_LOCK;
    if (!P11_IsInitialized()) {
        mutex->Unlock();
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    g_p11Flags.fetch_and(~kP11Initialized);
    // The thread takes the mutex only with a short bound, so it notices the
    // stop request while this thread holds it.
    P11_StopEventThread();
    ShutDown();
    mutex->Unlock();
    return CKR_OK;
}

void P11_RegisterExitHandler()
{
    // After the device library was first loaded: exit handlers run in
    // reverse order of registration, so this one runs before the device
    // library's own exit work (it stays loaded for the process, so there is
    // never a later load whose exit work would come first).
    std::call_once(g_exitHandlerOnce, [] { std::atexit(&ExitHandler); });
}

bool P11_ProcessExiting() { return g_processExiting.load(); }

void P11_AtProcessExit(bool deviceUsable)
{
    if (g_processExiting.exchange(true))
        return;
    // Calls from here on (other threads, exit handlers that run after this
    // one, cleanup of libraries unloaded later) find the library
    // uninitialised and never reach the device.
    g_p11Flags.fetch_and(~kP11Initialized);
    plat::RecursiveMutex* mutex = P11_LibraryMutex();
    const bool locked = mutex != nullptr && mutex->TryLockFor(kExitWaitMs);
    P11_StopEventThreadBounded();
    if (locked && deviceUsable) {
        ShutDown();
        mutex->Unlock();
    } else {
        // A call is still running in another thread (its next device call
        // fails instead of entering a library that is being torn down), or
        // the device library's own exit work may have run already.
        Dev_Unbind();
        if (locked)
            mutex->Unlock();
    }
}
