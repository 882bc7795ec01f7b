// The token access core against a fake device table.
#include "newpkcs11/source/p11_types.h"
#include "pklib/source/pklib_new.h"
#include "tests/core/fake_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// Runs the library against the fake device, bound anew for each test. FakeDeviceReset comes first
// so that slots, events and logged calls of an earlier test do not leak in.
class PklibFixture : public testing::Test {
protected:
    void SetUp() override
    {
        FakeDeviceReset();
        // Has to come before PKLib_Initialize, which binds to the device through this getter. With
        // none set it looks for a device library file, as the last test shows.
        PKLib_SetDeviceGetterForTests(&FakeDeviceGetter);
        ASSERT_EQ(PKLib_Initialize(), 0u);
    }
    void TearDown() override
    {
        PKLib_Finalize();
        PKLib_SetDeviceGetterForTests(nullptr);
    }
    // Compares whole log entries, so "open 1" does not match "open 10". The log is held in a local
    // so that both iterators belong to the same container.
    static bool Called(const std::string& call)
    {
        const auto calls = FakeDeviceCalls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
};

// One call and its outcome: room is the length passed in, expectedLength the value the same
// variable holds afterwards.
struct CopyCase {
    const char* what;
    bool nullDestination;
    uint32_t room;
    uint32_t length;
    uint32_t expectedRv;
    uint32_t expectedLength;
    bool copied;
};

TEST(CopyToCallerBuffer, LengthProtocol)
{
    const CopyCase cases[] = {
        {"NULL destination asks the length", true, 0, 20, 0, 20, false},
        {"room too small: length, 0x150, nothing copied", false, 10, 20, 0x150, 20, false},
        {"room exact", false, 20, 20, 0, 20, true},
        {"room larger: length shrinks to what was copied", false, 64, 20, 0, 20, true},
        {"empty source", false, 5, 0, 0, 0, false},
    };
    uint8_t source[20];
    for (size_t i = 0; i < sizeof(source); ++i)
        source[i] = static_cast<uint8_t>(i + 1);
    // The source bytes are 1 to 20, so none equals the 0xEE filler and an untouched destination
    // cannot pass for a copied one.
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t dest[64];
        std::memset(dest, 0xEE, sizeof(dest));
        uint32_t len = c.room;
        EXPECT_EQ(CopyToCallerBuffer(c.nullDestination ? nullptr : dest, &len, source, c.length),
                  c.expectedRv);
        EXPECT_EQ(len, c.expectedLength);
        // Comparing zero bytes reports equality, so without the length test the empty source would
        // count as copied.
        EXPECT_EQ(std::memcmp(dest, source, c.length) == 0 && c.length > 0, c.copied);
        if (!c.copied) {
            EXPECT_EQ(dest[0], 0xEE);
        }
        // With 20 source bytes this is dest[20], the first byte beyond them. It has to keep the
        // filler even when the caller offers room for 64.
        EXPECT_EQ(dest[c.length], 0xEE);  // never past the source length
    }
    EXPECT_NE(CopyToCallerBuffer(nullptr, nullptr, source, 1), 0u);
}

TEST_F(PklibFixture, SlotListFiltersOnPresenceAndRecordsIds)
{
    {
        std::lock_guard lock(FakeDeviceMutex());
        FakeDevice().slots = {2, 5, 7};
        FakeDevice().present[5] = true;
    }
    uint32_t ids[32] = {};
    uint32_t count = 0;
    ASSERT_EQ(PKLib_GetSlotList(0, ids, &count), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ids[2], 7u);
    // Records are indexed by slot ID minus one, so slot 7 is at index 6.
    EXPECT_EQ(g_pblkPklibSlot[6].slotId, 7u);
    // A first argument of 1 keeps only slots with a token: of 2, 5 and 7 only 5 was marked
    // present.
    ASSERT_EQ(PKLib_GetSlotList(1, ids, &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ids[0], 5u);
}

TEST_F(PklibFixture, SlotListRefusesIdsOutsideTheRecords)
{
    {
        std::lock_guard lock(FakeDeviceMutex());
        // 0 and 101 lie directly outside the valid range and 100 is its last ID. Placed after the
        // bad ones, 100 also shows that they do not stop the recording.
        FakeDevice().slots = {0, 101, 1000, 100};
    }
    uint32_t count = 0;
    // A null list asks only for the count, yet the records are still filled in.
    ASSERT_EQ(PKLib_GetSlotList(0, nullptr, &count), 0u);
    EXPECT_EQ(count, 4u);  // listed as the device gives them...
    EXPECT_EQ(g_pblkPklibSlot[99].slotId, 100u);  // ...but only 1..100 reach a record
    EXPECT_EQ(PKLib_SlotRecord(0), nullptr);
    EXPECT_EQ(PKLib_SlotRecord(101), nullptr);
}

TEST_F(PklibFixture, SlotListFailureIsConverted)
{
    {
        std::lock_guard lock(FakeDeviceMutex());
        FakeDevice().enumResult = 0xC0450009u;
    }
    uint32_t count = 0;
    // The caller gets a PKCS#11 code and not the device's own value.
    EXPECT_EQ(PKLib_GetSlotList(0, nullptr, &count), CKR_SLOT_ID_INVALID);
}

TEST_F(PklibFixture, WaitModes)
{
    uint32_t slot = 77;
    uint32_t event = 77;
    EXPECT_EQ(PKLib_WaitForSlotEvent(1, &slot, &event), PKLIB_NO_EVENT);
    EXPECT_EQ(slot, 77u);  // untouched without an event
    EXPECT_EQ(event, 77u);
    // Only 0, which waits, and 1, which returns at once, are accepted as modes.
    EXPECT_EQ(PKLib_WaitForSlotEvent(2, &slot, &event), PKLIB_ERR_BAD_ARGUMENT);
    // The event is queued before the wait with mode 0, because this thread could not push one
    // while it is blocked.
    FakeDevicePush(3, 1);
    EXPECT_EQ(PKLib_WaitForSlotEvent(0, &slot, &event), 0u);
    EXPECT_EQ(slot, 3u);
    EXPECT_EQ(event, 1u);
}

TEST_F(PklibFixture, InsertRefreshesAndClosesTheOldApplication)
{
    {
        std::lock_guard lock(FakeDeviceMutex());
        FakeDevice().present[3] = true;
    }
    // A second argument of 1 means insertion; 2, used further down, means removal. Handling the
    // event is what brings the token's presence into the record.
    FakeDevicePush(3, 1);
    uint32_t slot = 0;
    uint32_t event = 0;
    ASSERT_EQ(PollSlotEvent(&slot, &event), 0u);
    EXPECT_TRUE(DeviceInfo_TokenPresent(g_pblkPklibSlot[2].deviceInfo));

    uint64_t app = 0;
    ASSERT_EQ(GetAppHandle(3, &app), 0u);
    const uint64_t first = app;
    ASSERT_EQ(GetAppHandle(3, &app), 0u);  // cached
    EXPECT_EQ(app, first);

    // A second insertion without a removal in between. The cached application handle belongs to
    // the earlier token, so it has to be closed on the device and cleared to 0; the next
    // GetAppHandle then opens a new one.
    FakeDevicePush(3, 1);
    ASSERT_EQ(PollSlotEvent(&slot, &event), 0u);
    EXPECT_TRUE(Called("close " + std::to_string(first)));
    EXPECT_EQ(g_pblkPklibSlot[2].m_hApp, 0u);
    ASSERT_EQ(GetAppHandle(3, &app), 0u);  // opened again
    EXPECT_NE(app, first);
}

TEST_F(PklibFixture, RemoveZeroesTheWholeRecord)
{
    // Fills the record of slot 4 by hand, including rows deep inside both tables, so that clearing
    // only the leading fields would be noticed.
    g_pblkPklibSlot[3].slotId = 4;
    g_pblkPklibSlot[3].m_hApp = 9;
    g_pblkPklibSlot[3].ContainerObjectTable.rows[5].handle = 6;
    g_pblkPklibSlot[3].FileObjectTable.rows[7].handle = 8;
    FakeDevicePush(4, 2);
    uint32_t slot = 0;
    uint32_t event = 0;
    ASSERT_EQ(PollSlotEvent(&slot, &event), 0u);
    EXPECT_EQ(event, 2u);
    const PklibSlot zero{};
    EXPECT_EQ(std::memcmp(&g_pblkPklibSlot[3], &zero, sizeof(zero)), 0);
}

TEST_F(PklibFixture, EventsForSlotsOutsideTheRecordsTouchNothing)
{
    // With ID minus one as the index, these would reach -1 and 499, while records exist only for
    // slots 1 to 100. The events are still reported to the caller.
    FakeDevicePush(0, 1);
    FakeDevicePush(500, 2);
    uint32_t slot = 0;
    uint32_t event = 0;
    EXPECT_EQ(PollSlotEvent(&slot, &event), 0u);
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(PollSlotEvent(&slot, &event), 0u);
    EXPECT_EQ(slot, 500u);
}

TEST_F(PklibFixture, SlotBracketRefusesSlotZeroWithoutCallingTheDevice)
{
    EXPECT_EQ(PKLib_LockSlot(0, 0), PKLIB_ERR_BAD_ARGUMENT);
    EXPECT_EQ(PKLib_UnlockSlot(0), PKLIB_ERR_BAD_ARGUMENT);
    // The empty call log shows that slot 0 is turned down before the device is reached.
    EXPECT_TRUE(FakeDeviceCalls().empty());
    EXPECT_EQ(PKLib_LockSlot(2, 0), 0u);
    EXPECT_EQ(FakeDeviceLockDepth(2), 1);
    EXPECT_EQ(PKLib_UnlockSlot(2), 0u);
    EXPECT_EQ(FakeDeviceLockDepth(2), 0);
}

TEST_F(PklibFixture, FailedBracketIsNotReleased)
{
    {
        std::lock_guard lock(FakeDeviceMutex());
        FakeDevice().lockResult = 0xC0450004u;
    }
    {
        // The inner scope destroys the bracket before the log is checked, so an unlock from its
        // destructor would be seen. A lock that was not obtained must not be given back.
        DeviceBracket bracket(1);
        EXPECT_EQ(bracket.Result(), 0xC0450004u);
        EXPECT_EQ(bracket.Finish(bracket.Result()), CKR_SESSION_HANDLE_INVALID);
    }
    EXPECT_FALSE(Called("unlock 1"));
}

TEST_F(PklibFixture, OpenSlotOpensTheApplicationOnlyForAPresentToken)
{
    // A slot without a token is no error: the call succeeds and merely opens no application.
    EXPECT_EQ(PKLib_OpenSlot(1), 0u);
    EXPECT_FALSE(Called("open 1"));
    {
        std::lock_guard lock(FakeDeviceMutex());
        FakeDevice().present[1] = true;
    }
    FakeDevicePush(1, 1);
    uint32_t slot = 0;
    uint32_t event = 0;
    ASSERT_EQ(PollSlotEvent(&slot, &event), 0u);
    EXPECT_EQ(PKLib_OpenSlot(1), 0u);
    EXPECT_TRUE(Called("open 1"));
    // Opening takes the slot lock only for its duration, so the depth has to be back at 0.
    EXPECT_EQ(FakeDeviceLockDepth(1), 0);
    EXPECT_EQ(PKLib_OpenSlot(0), CKR_FUNCTION_FAILED);
    EXPECT_EQ(PKLib_OpenSlot(101), CKR_FUNCTION_FAILED);
}

TEST_F(PklibFixture, FinalizeUnbindsEveryForwarder)
{
    EXPECT_TRUE(Dev_IsBound());
    PKLib_Finalize();
    EXPECT_FALSE(Dev_IsBound());
    uint32_t count = 0;
    EXPECT_EQ(Dev_EnumSlots(nullptr, &count), kDevNotBound);
    EXPECT_EQ(PKLib_LockSlot(1, 0), kDevNotBound);
    EXPECT_EQ(PKLib_WaitForSlotEvent(0, nullptr, nullptr), PKLIB_FAILURE);  // never hangs
    PKLib_Finalize();  // a second call does nothing
    // The fake getter is still installed, so this start binds to the fake device again.
    ASSERT_EQ(PKLib_Initialize(), 0u);  // and the library starts again
}

TEST(PklibInitialize, MissingDeviceLibraryFails)
{
    PKLib_SetDeviceGetterForTests(nullptr);
    // The test executable's directory holds no device library.
    EXPECT_EQ(PKLib_Initialize(), CKR_FUNCTION_FAILED);
    EXPECT_FALSE(Dev_IsBound());
    // Finalizing after a failed start has to be harmless as well.
    PKLib_Finalize();
    // A slash makes dlopen take the name as a path instead of searching the system's library
    // directories.
    EXPECT_NE(PKLib_DeviceLibraryPath().find('/'), std::string::npos);
}

}  // namespace
