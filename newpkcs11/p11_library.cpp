#include "newpkcs11/p11_library.h"

#include "newpkcs11/global_func.h"
#include "newpkcs11/source/session/sess_slot.h"
#include "pklib/source/pklib_new.h"

#include <mutex>

std::atomic<uint32_t> g_p11Flags{0};
std::atomic<uint32_t> g_endThread{kThreadRun};

namespace {

std::atomic<plat::RecursiveMutex*> g_pkcsMutex{nullptr};
std::once_flag g_pkcsMutexOnce;

// Events that C_Initialize takes in before it returns, so that a token
// present at start is known at once; bounded against a device that never
// stops reporting.
constexpr int kInitialEventLimit = 4 * kSlotCount;

void ClearAllSlotEntries()
{
    for (SlotEntry& entry : g_slotTable)
        if (entry.slotId != 0)
            P11_ClearSlotEntry(&entry);
}

}  // namespace

plat::RecursiveMutex* P11_LibraryMutex() { return g_pkcsMutex.load(); }

bool P11_CreateLibraryMutex()
{
    std::call_once(g_pkcsMutexOnce, [] { g_pkcsMutex.store(P11_CreateMutex()); });
    return g_pkcsMutex.load() != nullptr;
}

CK_RV32 P11_LockMutexes(bool lockSlot, CK_U32 hSession, uint8_t* mutexTaken, uint8_t* slotTaken,
                        CK_U32* lockedSlotId)
{
    *mutexTaken = 0;
    *slotTaken = 0;
    *lockedSlotId = 0;
    plat::RecursiveMutex* mutex = P11_LibraryMutex();
    if (mutex == nullptr)
        return CKR_CANT_LOCK;
    mutex->Lock();
    *mutexTaken = 1;
    if (!lockSlot)
        return CKR_OK;

    CK_U32 slotId = 0;
    CK_RV32 rv = Session_FromHandle(hSession, nullptr, &slotId, nullptr);
    if (rv == CKR_OK)
        rv = PKLib_LockSlot(static_cast<uint16_t>(slotId & 0xFFFFu), 0);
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
    P11_StopEventThread();
    PKLib_Finalize();
    // Under the mutex: a blocked C_WaitForSlotEvent reports only while
    // holding it, and then sees an uninitialised library.
    plat::RecursiveMutex* mutex = P11_LibraryMutex();
    if (mutex != nullptr)
        mutex->Lock();
    ClearAllSlotEntries();
    g_p11Flags.fetch_and(~kP11Initialized);
    if (mutex != nullptr)
        mutex->Unlock();
    return CKR_OK;
}
