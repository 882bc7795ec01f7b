#include "newpkcs11/p11_library.h"

#include "newpkcs11/source/session/sess_slot.h"
#include "pklib/source/pklib_new.h"

#include <new>

namespace {

plat::Thread* g_hEventThread = nullptr;

constexpr uint32_t kPassIntervalMs = 100;
constexpr uint32_t kDetachWaitMs = 990;
// The thread never waits long for the mutex: C_Finalize holds it while it
// waits for this thread to end, so the stop word is looked at every few
// milliseconds. A pass that cannot have the mutex in time is skipped.
constexpr uint32_t kPassLockWaitMs = 50;
constexpr uint32_t kPassLockStepMs = 5;

}  // namespace

bool P11_HandleSlotEvent()
{
    uint32_t slot = 0;
    uint32_t event = 0;
    if (PKLib_WaitForSlotEvent(1, &slot, &event) != 0)
        return false;
    if (slot == 0 || slot > kSlotCount)
        return true;
    SlotEntry& entry = g_slotTable[slot - 1];
    if (event == kSlotEventInserted) {
        entry.slotId = slot;
        entry.slotEvent.store(kSlotEventInserted);
        entry.opened = 0;
    } else if (event == kSlotEventRemoved) {
        P11_ClearSlotEntry(&entry);
        entry.slotId = slot;
        entry.slotEvent.store(kSlotEventRemoved);
        entry.opened = 0;
    }
    return true;
}

void EventProc(void* /*arg*/)
{
    while (g_endThread.load() == kThreadRun) {
        // Without the mutex the pass is skipped: it may free sessions.
        plat::RecursiveMutex* mutex = P11_LibraryMutex();
        for (uint32_t waited = 0; mutex != nullptr && waited < kPassLockWaitMs &&
                                  g_endThread.load() == kThreadRun;
             waited += kPassLockStepMs) {
            if (!mutex->TryLockFor(kPassLockStepMs))
                continue;
            if (g_endThread.load() == kThreadRun)
                P11_HandleSlotEvent();
            mutex->Unlock();
            break;
        }
        for (uint32_t waited = 0; waited < kPassIntervalMs && g_endThread.load() == kThreadRun;
             waited += 10)
            plat::SleepMs(10);
    }
    g_endThread.store(kThreadEnded);
}

bool P11_StartEventThread()
{
    auto* thread = new (std::nothrow) plat::Thread();
    if (thread == nullptr)
        return false;
    if (!thread->Start(&EventProc, nullptr)) {
        delete thread;
        return false;
    }
    g_hEventThread = thread;
    return true;
}

void P11_ForgetEventThread()
{
    // The object describes a thread of the parent; it is left allocated,
    // since nothing here may join or detach it.
    g_hEventThread = nullptr;
}

void P11_StopEventThread()
{
    g_endThread.store(kThreadStop);
    if (g_hEventThread == nullptr)
        return;
    g_hEventThread->Join();
    delete g_hEventThread;
    g_hEventThread = nullptr;
}

void P11_StopEventThreadBounded()
{
    if (g_endThread.load() != kThreadEnded)
        g_endThread.store(kThreadStop);
    if (g_hEventThread == nullptr)
        return;
    if (g_hEventThread->JoinFor(kDetachWaitMs)) {
        delete g_hEventThread;
    } else {
        // The module is linked never to be unmapped, so the thread can finish
        // its pass; its object is left to it.
        g_hEventThread->Detach();
    }
    g_hEventThread = nullptr;
}
