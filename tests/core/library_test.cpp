// The library frame, slots and sessions through the internal entry points,
// with the device library replaced by the fake table.
#include "newpkcs11/global_func.h"
#include "newpkcs11/p11_library.h"
#include "newpkcs11/source/host_flags.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/session/sess_slot.h"
#include "pklib/source/pklib_new.h"
#include "tests/core/fake_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// The callbacks are there to be present or absent in the arguments; they do no locking. Two are
// needed because CreateMutex takes a void** and the other three a void*.
CK_RV Dummy(void**) { return CKR_OK; }
CK_RV DummyOne(void*) { return CKR_OK; }

class LibraryFixture : public testing::Test {
protected:
    void SetUp() override
    {
        // The fake is reset and given its slots before the getter is installed, so C_Initialize,
        // which each test calls for itself, finds four slots.
        FakeDeviceReset();
        {
            std::lock_guard lock(FakeDeviceMutex());
            FakeDevice().slots = {1, 2, 3, 4};
        }
        PKLib_SetDeviceGetterForTests(&FakeDeviceGetter);
    }
    void TearDown() override
    {
        // A test may end with the library initialised or not. Finalising comes first, while the
        // fake device is still the one in use.
        if (P11_IsInitialized())
            p11::C_Finalize(nullptr);
        PKLib_SetDeviceGetterForTests(nullptr);
    }
    // ASSERT leaves only this helper, so after a failed start the calling test goes on and fails
    // at its own checks.
    void Init() { ASSERT_EQ(p11::C_Initialize(nullptr), CKR_OK); }

    // Opens read-write unless told otherwise. A failed open is reported and 0 comes back as the
    // handle.
    static CK_U32 Open(CK_U32 slot, CK_U32 flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_U32 h = 0;
        EXPECT_EQ(p11::C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    // Waits (bounded) until the event thread has reported an event.
    static CK_RV32 PollEvent(CK_U32* slot)
    {
        CK_RV32 rv = CKR_NO_EVENT;
        // At most 300 tries with 10 ms between them, about three seconds. A reported event is used
        // up by the call that reports it.
        for (int i = 0; i < 300 && rv == CKR_NO_EVENT; ++i) {
            rv = p11::C_WaitForSlotEvent(CKF_DONT_BLOCK, slot, nullptr);
            if (rv == CKR_NO_EVENT)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return rv;
    }
    // True when another thread can take the library mutex. The slot-event
    // thread holds it for the short time of each pass, so a bounded wait
    // tells "held for good" from "busy for a moment".
    static bool MutexFree()
    {
        bool free = false;
        // It has to be another thread: the mutex is recursive, so the testing thread could take it
        // again even while holding it. Joining before `free` is read keeps the access ordered.
        std::thread t([&] {
            plat::RecursiveMutex* m = P11_LibraryMutex();
            free = m != nullptr && m->TryLockFor(2000);
            if (free)
                m->Unlock();
        });
        t.join();
        return free;
    }
};

struct InitCase {
    const char* what;
    // They are filled in the order create, destroy, lock, unlock, so 3 leaves only UnlockMutex
    // null.
    int callbacks;  // how many of the four are given
    CK_U32 flags;
    bool reserved;
    CK_RV32 expected;
};

TEST_F(LibraryFixture, InitializeArgumentTable)
{
    // Callbacks come as all four or none, and CKF_OS_LOCKING_OK does not excuse a partial set. The
    // last row also has the flag that alone gives CKR_NEED_TO_CREATE_THREADS, so its
    // CKR_ARGUMENTS_BAD shows the arguments are judged before that flag.
    const InitCase cases[] = {
        {"no callbacks", 0, 0, false, CKR_OK},
        {"all four callbacks, no OS locking", 4, 0, false, CKR_OK},
        {"OS locking only", 0, CKF_OS_LOCKING_OK, false, CKR_OK},
        {"all four and OS locking", 4, CKF_OS_LOCKING_OK, false, CKR_OK},
        {"three callbacks", 3, 0, false, CKR_ARGUMENTS_BAD},
        {"one callback", 1, CKF_OS_LOCKING_OK, false, CKR_ARGUMENTS_BAD},
        {"cannot create threads", 4, CKF_LIBRARY_CANT_CREATE_OS_THREADS, false,
         CKR_NEED_TO_CREATE_THREADS},
        {"reserved is looked at first", 3, CKF_LIBRARY_CANT_CREATE_OS_THREADS, true,
         CKR_ARGUMENTS_BAD},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.what);
        int reserved = 0;
        CK_C_INITIALIZE_ARGS32 args{};
        args.CreateMutex = c.callbacks > 0 ? &Dummy : nullptr;
        args.DestroyMutex = c.callbacks > 1 ? &DummyOne : nullptr;
        args.LockMutex = c.callbacks > 2 ? &DummyOne : nullptr;
        args.UnlockMutex = c.callbacks > 3 ? &DummyOne : nullptr;
        args.flags = c.flags;
        args.pReserved = c.reserved ? &reserved : nullptr;
        EXPECT_EQ(p11::C_Initialize(&args), c.expected);
        // A refused call must leave the library uninitialised, not halfway in.
        EXPECT_EQ(P11_IsInitialized(), c.expected == CKR_OK);
        // Brings the library back to the uninitialised state, without which the next row would
        // meet an already running one.
        if (P11_IsInitialized()) {
            EXPECT_EQ(p11::C_Finalize(nullptr), CKR_OK);
        }
        // Looked at after refusals as well, since an early return could leave the mutex held.
        EXPECT_TRUE(MutexFree());
    }
}

TEST_F(LibraryFixture, LifeCycleOrder)
{
    EXPECT_EQ(p11::C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_INFO32 info{};
    EXPECT_EQ(p11::C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);  // before the init test
    EXPECT_EQ(p11::C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    // These two give their fixed answers even though the library has not been initialised yet.
    EXPECT_EQ(p11::C_GetOperationState(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(p11::C_ParallelStub(), CKR_FUNCTION_NOT_PARALLEL);
    Init();
    // The second call is refused and the running library stays as it was, as the next check
    // confirms.
    EXPECT_EQ(p11::C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_TRUE(P11_IsInitialized());
    int reserved = 0;
    // A non-null reserved argument is refused before anything is torn down.
    EXPECT_EQ(p11::C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(P11_IsInitialized());
    EXPECT_EQ(p11::C_Finalize(nullptr), CKR_OK);
    // Finalising must also let go of the device library and clear the slot table, or the restart
    // below would build on old state.
    EXPECT_FALSE(Dev_IsBound());
    EXPECT_EQ(g_slotTable[0].slotId, 0u);
    Init();  // and again after a finalize
}

TEST_F(LibraryFixture, InfoBytes)
{
    Init();
    CK_INFO32 info;
    // Filled with a pattern so that a field the call does not write shows up as 0xCC instead of
    // passing as zero.
    std::memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(p11::C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 1);
    // The text fields are padded with blanks to 32 bytes and have no terminator, hence the
    // explicit length: 16 characters and 16 blanks here, 20 and 12 for the description.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
              "Talvo Technology" + std::string(16, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
              "Talvo PKCS#11 Module" + std::string(12, ' '));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 0);
}

TEST_F(LibraryFixture, FailedInitializeUndoesTheStart)
{
    {
        // The scope ends the lock before C_Initialize, whose device calls take the same mutex and
        // would otherwise block for good.
        std::lock_guard lock(FakeDeviceMutex());
        FakeDevice().enumResult = 0xC0450001u;
    }
    EXPECT_EQ(p11::C_Initialize(nullptr), CKR_FUNCTION_FAILED);
    EXPECT_FALSE(P11_IsInitialized());
    EXPECT_FALSE(Dev_IsBound());  // the device library is not left bound
    EXPECT_TRUE(MutexFree());
    {
        std::lock_guard lock(FakeDeviceMutex());
        FakeDevice().enumResult = 0;
    }
    // With the device answering again, a normal start must work, which shows that the failed one
    // left nothing in the way.
    Init();
}

TEST_F(LibraryFixture, MutexIsMadeOnce)
{
    Init();
    // The same object has to survive a finalize, because a thread may still be waiting on it or
    // hold a pointer to it.
    plat::RecursiveMutex* first = P11_LibraryMutex();
    ASSERT_EQ(p11::C_Finalize(nullptr), CKR_OK);
    Init();
    EXPECT_EQ(P11_LibraryMutex(), first);
}

// A thread that ended while holding the library mutex (twice, as nested
// calls would) does not lock the library for good.
TEST_F(LibraryFixture, MutexOfADeadThreadIsTakenOver)
{
    Init();
    // The thread takes the mutex to a depth of two and ends without an unlock. The join makes sure
    // it is gone before the main thread asks for the mutex.
    std::thread([] {
        uint8_t mutexTaken = 0, slotTaken = 0;
        CK_U32 slot = 0;
        P11_LockMutexes(false, 0, &mutexTaken, &slotTaken, &slot);
        P11_LockMutexes(false, 0, &mutexTaken, &slotTaken, &slot);
    }).join();
    CK_INFO32 info{};
    EXPECT_EQ(p11::C_GetInfo(&info), CKR_OK);
    // Tried from a further thread, so the takeover must also have dropped the two levels the dead
    // thread left behind, not merely let this thread in.
    EXPECT_TRUE(MutexFree());
    const CK_U32 h = Open(1);
    CK_SESSION_INFO32 session{};
    EXPECT_EQ(p11::C_GetSessionInfo(h, &session), CKR_OK);
}

// C_Finalize waits for a call that holds the library, and the call that
// waited for the mutex meanwhile finds the library finalised instead of
// running on a torn-down one.
TEST_F(LibraryFixture, FinalizeWaitsForTheCallInFlight)
{
    Init();
    const CK_U32 h = Open(1);
    plat::RecursiveMutex* mutex = P11_LibraryMutex();
    ASSERT_TRUE(mutex->Lock());  // this thread plays the call in flight
    // -1 means that C_Finalize has not returned yet, as CKR_OK is 0.
    std::atomic<int> finalizeRv{-1};
    std::thread finalizer([&] { finalizeRv.store(static_cast<int>(p11::C_Finalize(nullptr))); });
    // Gives the finalizer time to reach the mutex; without the pause the check below could pass
    // merely because the thread had not started.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(finalizeRv.load(), -1) << "finalize did not wait";
    EXPECT_TRUE(P11_IsInitialized());
    CK_SESSION_INFO32 session{};
    // The holder can still make calls while finalize waits, since the mutex is recursive and
    // belongs to this thread.
    EXPECT_EQ(p11::C_GetSessionInfo(h, &session), CKR_OK);
    // Has to come before the join, as the finalizer cannot finish while the mutex is held.
    mutex->Unlock();
    finalizer.join();
    EXPECT_EQ(finalizeRv.load(), static_cast<int>(CKR_OK));
    EXPECT_EQ(p11::C_GetSessionInfo(h, &session), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Device locks and unlocks on slot 1 have balanced out, including those made during the
    // shutdown.
    EXPECT_EQ(FakeDeviceLockDepth(1), 0);
}

TEST_F(LibraryFixture, SlotChecks)
{
    Init();
    CK_U32 count = 0;
    EXPECT_EQ(p11::C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11::C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 4u);
    CK_U32 ids[4] = {};
    // Room for one of four slots: the call must report the 4 it needs and write no ID, not even
    // the first, so ids[0] stays 0.
    count = 1;
    EXPECT_EQ(p11::C_GetSlotList(CK_FALSE, ids, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(ids[0], 0u);
    // `count` needs no setting here, as the refused call left the required 4 in it.
    ASSERT_EQ(p11::C_GetSlotList(CK_FALSE, ids, &count), CKR_OK);
    EXPECT_EQ(ids[3], 4u);
    // The fixture marks no token as present, so the list restricted to present tokens is empty.
    ASSERT_EQ(p11::C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);

    CK_SLOT_INFO32 info{};
    // Slot IDs start at 1. Both 0 and 33 are refused as out of range, while 5 below draws its
    // error from the null pointer.
    EXPECT_EQ(p11::C_GetSlotInfo(0, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11::C_GetSlotInfo(33, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11::C_GetSlotInfo(5, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11::C_GetSlotInfo(2, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 10), "Talvo slot");
    EXPECT_EQ(info.flags, 0u);
    CK_U32 slot = 0;
    EXPECT_EQ(p11::C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11::C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_TRUE(MutexFree());
}

TEST_F(LibraryFixture, TokenPresentAtStartIsKnownAtOnce)
{
    {
        std::lock_guard lock(FakeDeviceMutex());
        // The fake reports this as the present flag in the device information. It is set before
        // Init, so the start itself has to pick it up.
        FakeDevice().present[2] = true;
    }
    FakeDevicePush(2, 1);  // the device reports a present token as inserted
    Init();
    CK_SLOT_INFO32 info{};
    // Asked straight after Init, without polling: the token must be known by the time C_Initialize
    // returns.
    ASSERT_EQ(p11::C_GetSlotInfo(2, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    CK_U32 count = 0;
    ASSERT_EQ(p11::C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(LibraryFixture, SessionEntryPoints)
{
    CK_U32 h = 0;
    EXPECT_EQ(p11::C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);  // before the init test
    EXPECT_EQ(p11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
              CKR_CRYPTOKI_NOT_INITIALIZED);
    Init();
    EXPECT_EQ(p11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11::C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
              CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11::C_OpenSession(33, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
              CKR_SLOT_ID_INVALID);
    // The upper 16 bits of a handle hold the slot ID less one and the lower 16 the session within
    // the slot. Slot 1 thus gives 0x00000001 and slot 3 gives 0x00020001.
    EXPECT_EQ(Open(1), 0x00000001u);
    EXPECT_EQ(Open(3, CKF_SERIAL_SESSION), 0x00020001u);

    CK_SESSION_INFO32 info{};
    ASSERT_EQ(p11::C_GetSessionInfo(0x00020001u, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 3u);
    EXPECT_EQ(info.state, kStateRoPublic);
    // Opened without CKF_RW_SESSION, so the read-write flag must be missing and the state is the
    // read-only public one.
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);
    EXPECT_EQ(info.ulDeviceError, 0u);
    EXPECT_EQ(p11::C_GetSessionInfo(0x00020001u, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11::C_GetSessionInfo(0x00020002u, &info), CKR_SESSION_HANDLE_INVALID);

    // A security officer's session forbids read-only opens.
    Slot_SetSessionStates(&g_slotTable[0], CKU_SO, true);
    EXPECT_EQ(p11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
              CKR_SESSION_READ_WRITE_SO_EXISTS);
    // Open defaults to read-write, which remains allowed, and the new session takes on the
    // officer's state at once.
    ASSERT_EQ(p11::C_GetSessionInfo(Open(1), &info), CKR_OK);
    EXPECT_EQ(info.state, kStateRwSo);

    EXPECT_EQ(p11::C_CloseSession(0x00000001u), CKR_OK);
    // A closed handle is no longer valid, so closing it twice is an error and not a silent
    // success.
    EXPECT_EQ(p11::C_CloseSession(0x00000001u), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11::C_CloseAllSessions(0), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11::C_CloseAllSessions(33), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11::C_CloseAllSessions(1), CKR_OK);
    EXPECT_TRUE(g_slotTable[0].sessions.empty());
    // With the slot emptied, the first session gets 0x00000001 again.
    EXPECT_EQ(Open(1, CKF_SERIAL_SESSION), 0x00000001u);  // logged out again: public
    EXPECT_EQ(Session_GetState(0x00000001u), kStateRoPublic);
}

TEST_F(LibraryFixture, LocksAreReleasedInReverseOrderAndNothingStaysHeld)
{
    Init();
    const CK_U32 h = Open(2);
    // Drops the calls recorded by Init and Open, so the list compared below holds only what
    // C_GetSessionInfo caused.
    FakeDeviceReset();
    CK_SESSION_INFO32 info{};
    ASSERT_EQ(p11::C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(FakeDeviceCalls(), (std::vector<std::string>{"lock 2", "unlock 2"}));
    EXPECT_EQ(FakeDeviceLockDepth(2), 0);
    EXPECT_TRUE(MutexFree());

    // A failing device bracket: its code comes back as a CK_RV (never the
    // device's own) and the mutex is free.
    {
        std::lock_guard lock(FakeDeviceMutex());
        // The fake now refuses the lock without raising its depth, so an unlock sent after the
        // failure would show as a negative depth further down.
        FakeDevice().lockResult = 0xC0450005u;
    }
    EXPECT_EQ(p11::C_GetSessionInfo(h, &info), CKR_FUNCTION_FAILED);
    {
        std::lock_guard lock(FakeDeviceMutex());
        // This device code is translated to an invalid session handle, whereas the one before
        // becomes the general CKR_FUNCTION_FAILED.
        FakeDevice().lockResult = 0xC0450004u;
    }
    EXPECT_EQ(p11::C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_TRUE(MutexFree());
    EXPECT_EQ(FakeDeviceLockDepth(2), 0);

    // An unknown session: no device call at all.
    FakeDeviceReset();
    // No session has this handle, and it must be turned away before the device is locked, which
    // the empty call list proves.
    EXPECT_EQ(p11::C_GetSessionInfo(h + 1, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_TRUE(FakeDeviceCalls().empty());
    EXPECT_TRUE(MutexFree());
}

TEST_F(LibraryFixture, RemovalEndsTheSlotsSessionsAndBothEventsAreReported)
{
    Init();
    const CK_U32 h = Open(1);
    const CK_U32 other = Open(2);
    FakeDevicePush(1, 2);
    CK_U32 slot = 0;
    // Waiting for the report also orders the checks below: the sessions must be gone by the time
    // the removal is reported.
    ASSERT_EQ(PollEvent(&slot), CKR_OK);
    EXPECT_EQ(slot, 1u);
    CK_SESSION_INFO32 info{};
    EXPECT_EQ(p11::C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
    // The removal concerns slot 1 alone, so the session on slot 2 has to live on.
    EXPECT_EQ(p11::C_GetSessionInfo(other, &info), CKR_OK);
    EXPECT_EQ(g_slotTable[0].slotId, 1u);  // the ID is put back
    // The earlier report used up the event, so asking again finds nothing.
    EXPECT_EQ(p11::C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    // A removal and an insertion before the application asks: reported once.
    FakeDevicePush(1, 2);
    FakeDevicePush(1, 1);
    // Waits up to about a second for the event thread to take both events from the fake's queue.
    for (int i = 0; i < 100 && FakeDevicePending() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // An event that has left the queue need not have been handled yet; the extra pause lets the
    // thread finish the second one, so that both fall together before the poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(PollEvent(&slot), CKR_OK);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(p11::C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

TEST_F(LibraryFixture, PendingEventsAreReportedLowestSlotFirst)
{
    Init();
    // Stored directly in the table to have two events pending at once. Index 6 is slot 7 and index
    // 2 is slot 3; the higher slot is set first, so the order of the reports must come from the
    // slot and not from the time.
    g_slotTable[6].slotEvent.store(kSlotEventInserted);
    g_slotTable[2].slotEvent.store(kSlotEventRemoved);
    CK_U32 slot = 0;
    ASSERT_EQ(p11::C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 3u);
    ASSERT_EQ(p11::C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 7u);
    EXPECT_EQ(p11::C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

TEST_F(LibraryFixture, BlockingWaitReportsAndEndsWithFinalize)
{
    Init();
    FakeDevicePush(4, 1);
    CK_U32 slot = 0;
    // Flags of 0 make the call block until the event thread has picked up the insertion.
    ASSERT_EQ(p11::C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 4u);

    std::atomic<CK_RV32> result{CKR_OK};
    std::thread waiter([&] {
        CK_U32 s = 0;
        result = p11::C_WaitForSlotEvent(0, &s, nullptr);
    });
    // Gives the waiter time to block inside the call before the library is finalised under it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Finalising has to wake the waiter, or the join below would not return.
    ASSERT_EQ(p11::C_Finalize(nullptr), CKR_OK);
    waiter.join();
    EXPECT_EQ(result.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(LibraryFixture, ThreadsOpeningAndClosingKeepTheTableConsistent)
{
    Init();
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    // Workers only count their failures, and the total is checked once after they have been
    // joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Eight threads on four slots: threads 0 and 4 share slot 1, 1 and 5 slot 2, and so
            // on, so each slot's sessions are changed by two threads at a time.
            const CK_U32 slot = 1 + t % 4;
            std::vector<CK_U32> mine;
            for (int i = 0; i < kRounds; ++i) {
                CK_U32 h = 0;
                if (p11::C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                       nullptr, &h) != CKR_OK)
                    ++failures;
                mine.push_back(h);
                CK_SESSION_INFO32 info{};
                // The slot in the answer is compared too, which would catch a handle that leads to
                // another slot's session.
                if (p11::C_GetSessionInfo(h, &info) != CKR_OK || info.slotID != slot)
                    ++failures;
                // The oldest session goes in every third round, so closes mix with opens: of 300
                // opened per thread, 100 are closed here and 200 are left for the loop at the end.
                if (i % 3 == 2) {
                    if (p11::C_CloseSession(mine.front()) != CKR_OK)
                        ++failures;
                    mine.erase(mine.begin());
                }
            }
            for (CK_U32 h : mine)
                if (p11::C_CloseSession(h) != CKR_OK)
                    ++failures;
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // The table is read without a lock, which is possible because the workers have been joined.
    for (const SlotEntry& e : g_slotTable)
        EXPECT_TRUE(e.sessions.empty());
    EXPECT_TRUE(MutexFree());
}

// The flag values expected after the name has been checked, including what earlier rows have
// already set.
struct HostCase {
    const char* name;
    uint8_t netscape;
    uint8_t netscp;
};

TEST(HostProcess, NamesAreComparedIgnoringCase)
{
    // The flags are never cleared, so the cases run from "neither" upwards.
    const HostCase cases[] = {
        {"", 0, 0},
        {"firefox", 0, 0},
        {"netscape", 0, 0},
        {"NetScp.EXE", 0, 1},
        {"NETSCAPE.exe", 1, 1},
    };
    // The order of the rows matters: "NETSCAPE.exe" expects both flags only because "NetScp.EXE"
    // set the second one before it. The plain "netscape" row shows that the name must include its
    // extension.
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.name);
        P11_CheckHostName(c.name);
        EXPECT_EQ(g_hostIsNetscape, c.netscape);
        EXPECT_EQ(g_hostIsNetscp, c.netscp);
    }
}

TEST(Uuid, TextForm)
{
    // 36 characters and the terminating zero.
    char a[37];
    char b[37];
    P11_MakeUuidString(a);
    P11_MakeUuidString(b);
    EXPECT_EQ(std::strlen(a), 36u);
    EXPECT_NE(std::string(a), std::string(b));
    EXPECT_EQ(a[8], '-');
    // In the 8-4-4-4-12 layout, position 14 is the first digit of the third group, which holds the
    // version; 4 stands for a random UUID.
    EXPECT_EQ(a[14], '4');
}

}  // namespace
