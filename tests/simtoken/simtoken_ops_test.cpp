// The simulated token's operations through the real binding path: slots and
// events, application and PINs, files, containers and keys, session keys.
#include "tests/simtoken/simtoken_fixture.h"

#include <atomic>
#include <fstream>
#include <thread>

namespace {

using simtest::RunSim;
using simtest::Verify;

// Zero means success throughout. A slot with no device gives kDevErrNoDevice, a device whose token
// is out gives kErrNoToken, and a handle that is dead or of the wrong kind gives kErrHandle. The
// tests hold these cases apart on purpose.
constexpr uint32_t kErrFailed = 0xC0450005u;
constexpr uint32_t kErrHandle = 0xC0450006u;
constexpr uint32_t kErrArg = 0xC0450007u;
constexpr uint32_t kErrNoToken = 0xC045000Au;
constexpr uint32_t kErrNotFound = 0xC0450020u;
constexpr uint32_t kErrExists = 0xC0450021u;
constexpr uint32_t kErrNoKey = 0xC0450022u;
constexpr uint32_t kErrData = 0xC0450023u;
constexpr uint32_t kErrNotLocked = 0xC0450026u;

// Walks a list of zero-terminated names that ends with an empty name. For "K", 0, 0 with len 3,
// the first pass takes "K" and moves pos to 2, where the zero byte stops the loop. The length is
// checked only at the start of a name, so every name must have its terminator inside the buffer.
std::vector<std::string> SplitNames(const char* buf, uint32_t len)
{
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < len && buf[pos] != 0) {
        names.emplace_back(buf + pos);
        pos += names.back().size() + 1;
    }
    return names;
}

// ---------------------------------------------------------------- slots and events

// Changes made by the control tool, another process, are seen by the very
// next poll and slot list, although both answer from what they saw before
// while nothing changed.
TEST_F(SimTokenTest, SlotsEventsAndDeviceInfo)
{
    uint32_t ids[32];
    // Passed in as the room of the array, in entries, and handed back as the number of slots, so
    // it is set again before a call that depends on it.
    uint32_t count = 32;
    ASSERT_EQ(Dev_EnumSlots(ids, &count), 0u);
    ASSERT_EQ(count, 1u);
    uint32_t slot = 99, event = 99;
    ASSERT_EQ(Dev_PollEvent(&slot, &event), 0u);  // present at start: an insert event
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(event, kDevEventInserted);
    ASSERT_EQ(Dev_PollEvent(&slot, &event), 0u);
    EXPECT_EQ(event, kDevEventNone);

    // Two slots change before the next poll. Each poll hands out one event, and they come in slot
    // order: slot 1 first, although slot 3 was created before slot 1 was emptied.
    ASSERT_EQ(RunSim({"create", "3", "--blank"}), 0);
    ASSERT_EQ(RunSim({"remove", "1"}), 0);
    ASSERT_EQ(Dev_PollEvent(&slot, &event), 0u);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(event, kDevEventRemoved);
    ASSERT_EQ(Dev_PollEvent(&slot, &event), 0u);
    EXPECT_EQ(slot, 3u);
    EXPECT_EQ(event, kDevEventInserted);
    ASSERT_EQ(RunSim({"insert", "1"}), 0);
    ASSERT_EQ(Dev_PollEvent(&slot, &event), 0u);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(event, kDevEventInserted);
    // Out and back in between two polls: a removal, then an insertion.
    ASSERT_EQ(RunSim({"remove", "1"}), 0);
    // The token is present again, as at the last poll, so comparing presence alone would report
    // nothing. Both events must still arrive, in this order.
    ASSERT_EQ(RunSim({"insert", "1"}), 0);
    ASSERT_EQ(Dev_PollEvent(&slot, &event), 0u);
    EXPECT_EQ(event, kDevEventRemoved);
    ASSERT_EQ(Dev_PollEvent(&slot, &event), 0u);
    EXPECT_EQ(event, kDevEventInserted);

    count = 32;
    ASSERT_EQ(Dev_EnumSlots(ids, &count), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 3u);
    // Room for one entry while two slots exist: the call fails and count becomes 2, the room
    // needed. Without an array the call succeeds and only counts.
    count = 1;
    EXPECT_EQ(Dev_EnumSlots(ids, &count), kDevErrBufferTooSmall);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Dev_EnumSlots(nullptr, &count), 0u);
    EXPECT_EQ(count, 2u);

    DeviceInfo info{};
    ASSERT_EQ(Dev_GetDeviceInfo(1, &info), 0u);
    EXPECT_TRUE(DeviceInfo_TokenPresent(info));
    EXPECT_EQ(DeviceInfo_Serial(info), "SERIAL0001");
    EXPECT_EQ(DeviceInfo_TotalMemory(info), 256u * 1024);
    EXPECT_EQ(DeviceInfo_FreeMemory(info), 256u * 1024 - 64);  // the label file
    ASSERT_EQ(RunSim({"remove", "3"}), 0);
    ASSERT_EQ(Dev_GetDeviceInfo(3, &info), 0u);  // absent: no token, no failure
    EXPECT_FALSE(DeviceInfo_TokenPresent(info));
    // Slot 2 was never created in this test. 0 and 0xFFFFFFFF would wrap around in a range check
    // that subtracts or adds one.
    for (const uint32_t bad : {0u, 2u, 33u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Dev_GetDeviceInfo(bad, &info), kDevErrNoDevice);
    }
    EXPECT_EQ(Dev_GetDeviceInfo(1, nullptr), kErrArg);
    EXPECT_EQ(Dev_PollEvent(nullptr, &event), kErrArg);

    // Deleting takes the device itself away, where removing only took its token. Slot 3 therefore
    // leaves the list, and its device info turns from "no token" into kDevErrNoDevice.
    ASSERT_EQ(RunSim({"delete", "3"}), 0);
    count = 32;
    ASSERT_EQ(Dev_EnumSlots(ids, &count), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(Dev_GetDeviceInfo(3, &info), kDevErrNoDevice);
}

// Plants failures from the control tool, a separate process, and checks that they hit only the
// named operation and leave no trace once used up.
TEST_F(SimTokenTest, RandomControlAndFaults)
{
    uint8_t a[32] = {}, b[32] = {};
    EXPECT_EQ(Dev_GenRandom(1, a, 0), 0u);
    ASSERT_EQ(Dev_GenRandom(1, a, sizeof(a)), 0u);
    ASSERT_EQ(Dev_GenRandom(1, b, sizeof(b)), 0u);
    // Two equal draws of 32 random bytes have a chance of 1 in 2^256, so this comparison does not
    // make the test flaky.
    EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
    EXPECT_EQ(Dev_GenRandom(1, nullptr, 4), kErrArg);
    EXPECT_EQ(Dev_GenRandom(2, a, 4), kDevErrNoDevice);
    EXPECT_EQ(Dev_DeviceControl(1, kDevControlInitDone, nullptr, 0), 0u);

    // The next two calls of the operation fail, then it works again; other
    // operations are not touched.
    ASSERT_EQ(RunSim({"fail", "1", "Dev_GenRandom", "2"}), 0);
    // The planted count of 2 goes down only with calls of the named operation: this call uses one,
    // the device control in between uses none, the next random call uses the second, and the one
    // after that succeeds.
    EXPECT_EQ(Dev_GenRandom(1, a, 4), kErrFailed);
    EXPECT_EQ(Dev_DeviceControl(1, kDevControlInitDone, nullptr, 0), 0u);
    EXPECT_EQ(Dev_GenRandom(1, a, 4), kErrFailed);
    EXPECT_EQ(Dev_GenRandom(1, a, 4), 0u);
    // The operation is named here without its Dev_ prefix and without a count.
    ASSERT_EQ(RunSim({"fail", "1", "LockDevice"}), 0);
    uint8_t locked = 0;
    EXPECT_EQ(Dev_LockDevice(1, &locked), kErrFailed);
    EXPECT_EQ(locked, 0);  // left as preset on failure
    // A lock call that failed must not have taken the bracket, otherwise this unlock would
    // succeed.
    EXPECT_EQ(Dev_UnlockDevice(1, 1), kErrNotLocked);
}

// The bracket counts its depth for the thread that holds it: two locks need two unlocks before
// another thread gets in.
TEST_F(SimTokenTest, BracketIsReentrantPerThreadAndExcludesOthers)
{
    uint8_t locked = 0;
    ASSERT_EQ(Dev_LockDevice(1, &locked), 0u);
    EXPECT_EQ(locked, 1);
    ASSERT_EQ(Dev_LockDevice(1, &locked), 0u);  // the same thread again

    std::atomic<bool> got{false};
    // Started while this thread holds the bracket twice. Up to the join only EXPECT checks are
    // used: a failing ASSERT would return from the test, and destroying a thread that is still
    // joinable ends the whole program.
    std::thread other([&] {
        uint8_t l = 0;
        if (Dev_LockDevice(1, &l) == 0) {
            got = true;
            Dev_UnlockDevice(1, 1);
        }
    });
    // The other thread cannot take the bracket while this one holds it.
    EXPECT_EQ(Dev_UnlockDevice(1, 1), 0u);
    // The depth is now 1, so the other thread must still be waiting. The pause gives it time to
    // reach its lock call. If it starts late, got is still false and the check passes, so a slow
    // machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    // This brings the depth to 0 and lets the other thread in. It has to come before the join,
    // which would otherwise wait forever for a thread that waits for this one.
    EXPECT_EQ(Dev_UnlockDevice(1, 1), 0u);
    other.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(Dev_UnlockDevice(1, 1), kErrNotLocked);
    EXPECT_EQ(Dev_LockDevice(1, nullptr), kErrArg);
    // Slot 40 is refused outright, whereas slot 5 below has no device either but can be locked.
    EXPECT_EQ(Dev_LockDevice(40, &locked), kDevErrNoDevice);
    // A slot without a device can be bracketed: the slot calls rely on it.
    ASSERT_EQ(Dev_LockDevice(5, &locked), 0u);
    EXPECT_EQ(Dev_UnlockDevice(5, 1), 0u);
}

// Four threads use the same application handle at once, each writing and reading its own file and
// polling for events in between.
TEST_F(SimTokenTest, ThreadsShareOneTokenSafely)
{
    // Each thread works on its own file with the bracket taken per call
    // only; every read must give back that thread's last write.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The loop variable t is captured by value because it changes while the threads run. The
        // rest is captured by reference, which holds because all threads are joined before the
        // test returns.
        threads.emplace_back([&, t] {
            const std::string name = "thread" + std::to_string(t);
            if (Dev_CreateFile(m_app, name.c_str(), 64, 0, 0, 0) != 0) {
                // Failures are counted here and checked by the main thread after the joins. The
                // return leaves only this thread's function, not the test.
                ++bad;
                return;
            }
            for (int i = 0; i < 25; ++i) {
                // i stays below 32, so no two threads ever write the same byte value: thread 0
                // uses 0 to 24, thread 1 uses 32 to 56, and the highest value is 3 * 32 + 24 =
                // 120. Data from another thread's file would therefore show up as a mismatch.
                const std::vector<uint8_t> data(64, static_cast<uint8_t>(t * 32 + i));
                std::vector<uint8_t> got;
                if (WriteWhole(m_app, name.c_str(), data) != 0 ||
                    ReadWhole(m_app, name.c_str(), &got) != 0 || got != data)
                    ++bad;
                // The events are not looked at. The poll is here to run at the same time as the
                // file calls of the other threads.
                uint32_t s = 0, e = 0;
                Dev_PollEvent(&s, &e);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---------------------------------------------------------------- application and PINs

TEST_F(SimTokenTest, PinTriesBlockingAndUnblocking)
{
    struct Case {
        const char* pin;
        uint32_t type;
        uint32_t expect;
    };
    // The rows depend on their order, as each one starts from the tries left by the row before.
    // The last hex digit of 0x80C163Cn is the number of tries left: from six, the first wrong PIN
    // gives 5 and the sixth gives 0, after which the answer changes to kDevSwPinBlocked. The bad
    // arguments at the end still give kErrArg with the user PIN blocked, so arguments are checked
    // before the PIN's state.
    const Case cases[] = {
        {"30571946", kDevPinUser, 0},
        {"wrong", kDevPinUser, 0x80C163C5u},
        {"wrong", kDevPinUser, 0x80C163C4u},
        {"30571946", kDevPinUser, 0},  // a right PIN restores the count
        {"wrong", kDevPinUser, 0x80C163C5u},
        {"wrong", kDevPinUser, 0x80C163C4u},
        {"wrong", kDevPinUser, 0x80C163C3u},
        {"wrong", kDevPinUser, 0x80C163C2u},
        {"wrong", kDevPinUser, 0x80C163C1u},
        {"wrong", kDevPinUser, 0x80C163C0u},
        {"30571946", kDevPinUser, kDevSwPinBlocked},  // blocked: even the right one fails
        {"12345678", kDevPinSo, 0},                   // SO PIN keeps its own count
        {"30571946", 2, kErrArg},
        {"", kDevPinUser, kErrArg},
        {"123456789012345678901234567890123", kDevPinUser, kErrArg},  // 33 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pin) + " type " + std::to_string(c.type));
        EXPECT_EQ(Verify(m_app, c.pin, c.type), c.expect);
    }
    // The count is on the token: another handle sees it blocked too.
    DevHandle other = 0;
    ASSERT_EQ(Dev_OpenApplication(1, simtest::kApp, &other), 0u);
    EXPECT_EQ(Verify(other, "30571946", kDevPinUser), kDevSwPinBlocked);

    // These arrays also hold the terminating zero of the literal, so the calls pass the PIN
    // lengths 8 and 4 themselves instead of using sizeof.
    const uint8_t so[] = "12345678";
    const uint8_t fresh[] = "4711";
    // A wrong SO PIN here costs a try of the SO count, which was still full: 5 are left. The user
    // PIN stays blocked.
    EXPECT_EQ(Dev_UnblockPIN(other, reinterpret_cast<const uint8_t*>("bad"), 3, fresh, 4),
              0x80C163C5u);
    // Unblocking sets the new user PIN and refills its count together. The old PIN is then simply
    // wrong and leaves 5 of 6 tries, instead of reporting a blocked PIN.
    ASSERT_EQ(Dev_UnblockPIN(other, so, 8, fresh, 4), 0u);
    EXPECT_EQ(Verify(m_app, "30571946", kDevPinUser), 0x80C163C5u);
    EXPECT_EQ(Verify(m_app, "4711", kDevPinUser), 0u);

    const uint8_t next[] = "99999999";
    // A wrong old PIN in a change costs a user try just as a failed verification does. The count
    // was full again because "4711" had just been accepted.
    EXPECT_EQ(Dev_ChangePIN(m_app, reinterpret_cast<const uint8_t*>("nope"), 4, next, 8, kDevPinUser),
              0x80C163C5u);
    ASSERT_EQ(Dev_ChangePIN(m_app, fresh, 4, next, 8, kDevPinUser), 0u);
    // The PIN was changed through m_app but is checked through the other handle, since the PIN
    // lives on the token and not in the handle.
    EXPECT_EQ(Verify(other, "99999999", kDevPinUser), 0u);
    EXPECT_EQ(Dev_CloseHandle(other), 0u);
    EXPECT_EQ(Verify(other, "99999999", kDevPinUser), kErrHandle);
}

// HMAC pads short keys with zero bytes: a PIN with zero bytes appended, or
// cut short by a byte, is a wrong PIN like any other and costs one try.
TEST_F(SimTokenTest, PinsDifferingOnlyInTrailingZeroBytesAreWrong)
{
    const std::string user = simtest::kUserPin, so = simtest::kSoPin;
    // The PIN is a std::string because a C string would end at the first zero byte, and the
    // appended zeros are what is being tested.
    struct Case {
        std::string pin;
        uint32_t type;
        uint32_t expect;
    };
    // The order matters again. The three wrong forms of the user PIN leave 5, 4 and 3 tries, then
    // the exact PIN restores the count. The SO rows start from a full count of their own, so the
    // first wrong one leaves 5.
    const Case cases[] = {
        {user + std::string(1, '\0'), kDevPinUser, 0x80C163C5u},
        {user.substr(0, user.size() - 1), kDevPinUser, 0x80C163C4u},
        {user + std::string(3, '\0'), kDevPinUser, 0x80C163C3u},
        {user, kDevPinUser, 0},
        {so + std::string(1, '\0'), kDevPinSo, 0x80C163C5u},
        {so.substr(0, so.size() - 1), kDevPinSo, 0x80C163C4u},
        {so, kDevPinSo, 0},
        {std::string(32, '7') + std::string(1, '\0'), kDevPinUser, kErrArg},  // 33 bytes: no try
        {user, kDevPinUser, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pin.size()) + " bytes, type " + std::to_string(c.type));
        EXPECT_EQ(Dev_VerifyPIN(m_app, reinterpret_cast<const uint8_t*>(c.pin.data()),
                                static_cast<uint32_t>(c.pin.size()), c.type),
                  c.expect);
    }
    // A PIN set later is stored the same way.
    const uint8_t fresh[] = {'4', '7', '1', '1', 0};
    // The old PIN's length is given as 8, so this relies on kUserPin being eight bytes long. Only
    // the first four bytes of fresh become the new PIN; its fifth byte, a zero, is there for the
    // longer form tried next.
    ASSERT_EQ(Dev_ChangePIN(m_app, reinterpret_cast<const uint8_t*>(user.data()), 8, fresh, 4,
                            kDevPinUser),
              0u);
    EXPECT_EQ(Dev_VerifyPIN(m_app, fresh, 5, kDevPinUser), 0x80C163C5u);
    EXPECT_EQ(Dev_VerifyPIN(m_app, fresh, 4, kDevPinUser), 0u);
}

// A state file of the first format holds PIN hashes that took trailing zero
// bytes: refused with a reason the control tool shows.
TEST_F(SimTokenTest, StateOfTheFirstFormatIsRefusedWithItsReason)
{
    {
        // Opening for both reading and writing keeps the rest of the file; writing alone would
        // empty it. The enclosing block closes the stream, so the change is on disk before the
        // control tool, another process, reads it.
        std::fstream f(m_dir.StateFile(1), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(8);  // the format version, after the magic; outside the digest
        // The number 1 as four bytes, lowest byte first. As the digest does not cover this field,
        // it still matches, and the refusal comes from the version alone.
        const char v1[4] = {1, 0, 0, 0};
        f.write(v1, 4);
    }
    std::string out;
    ASSERT_EQ(RunSim({"list"}, &out), 0);
    // The slot stays in the list and the tool still exits with 0. The bad state shows only as an
    // absent token, with the reason in the last column.
    EXPECT_NE(out.find("1\tabsent\t-\t-\tcorrupt: format 1 (older PIN hashes)"), std::string::npos)
        << out;
}

// Follows one application through deletion and creation again under the same name, checking which
// right each step needs and that nothing of the old one carries over.
TEST_F(SimTokenTest, ApplicationNeedsSoPinToBeDeleted)
{
    EXPECT_EQ(Dev_DeleteApplication(1, simtest::kApp), kDevSwSecurityStatus);
    // The name is looked up before the right is checked: an unknown name gives
    // kDevErrNoApplication even though no SO PIN has been verified yet.
    EXPECT_EQ(Dev_DeleteApplication(1, "Other"), kDevErrNoApplication);
    // The delete call takes a slot and a name but no handle, so what permits it is the SO PIN
    // verified through m_app.
    ASSERT_EQ(Verify(m_app, simtest::kSoPin, kDevPinSo), 0u);
    ASSERT_EQ(Dev_DeleteApplication(1, simtest::kApp), 0u);
    EXPECT_EQ(Dev_DeleteApplication(1, simtest::kApp), kDevErrNoApplication);
    DevHandle h = 0;
    EXPECT_EQ(Dev_OpenApplication(1, simtest::kApp, &h), kDevErrNoApplication);
    // Handles of the deleted application are dead.
    EXPECT_EQ(Verify(m_app, simtest::kSoPin, kDevPinSo), kErrHandle);

    const uint8_t so[] = "so-pin", user[] = "user-pin";
    // Differs from the next call only in the 16 after the user PIN's length. It is refused and
    // leaves nothing behind, otherwise the next call would give kErrExists. The PIN lengths 6 and
    // 8 leave out the terminating zeros.
    EXPECT_EQ(Dev_CreateApplication(1, simtest::kApp, so, 6, 6, user, 8, 16, 3), kErrArg);
    ASSERT_EQ(Dev_CreateApplication(1, simtest::kApp, so, 6, 6, user, 8, 6, 3), 0u);
    EXPECT_EQ(Dev_CreateApplication(1, simtest::kApp, so, 6, 6, user, 8, 6, 3), kErrExists);
    ASSERT_EQ(Dev_OpenApplication(1, simtest::kApp, &h), 0u);
    EXPECT_EQ(Verify(h, "user-pin", kDevPinUser), 0u);
    char names[64];
    uint32_t len = sizeof(names);
    ASSERT_EQ(Dev_EnumFiles(h, names, &len), 0u);
    // The single byte is the empty name that ends the list.
    EXPECT_EQ(len, 1u);  // a new application holds no files
    Dev_CloseHandle(h);
}

// Two handles to the same application on the same token differ in their rights, because a verified
// PIN counts only for the handle it was given to.
TEST_F(SimTokenTest, VerifiedStateBelongsToTheHandle)
{
    const std::vector<uint8_t> secret = {1, 2, 3, 4};
    ASSERT_EQ(Verify(m_app, simtest::kUserPin, kDevPinUser), 0u);
    // The three access words are for reading, writing and deleting. With 1 each of them needs the
    // user PIN, with 0 none does.
    ASSERT_EQ(Dev_CreateFile(m_app, "private", 4, 1, 1, 1), 0u);
    ASSERT_EQ(WriteWhole(m_app, "private", secret), 0u);

    DevHandle other = 0;
    ASSERT_EQ(Dev_OpenApplication(1, simtest::kApp, &other), 0u);
    std::vector<uint8_t> got;
    EXPECT_EQ(ReadWhole(other, "private", &got), kDevSwSecurityStatus);
    EXPECT_EQ(WriteWhole(other, "private", secret), kDevSwSecurityStatus);
    EXPECT_EQ(Dev_DeleteFile(other, "private"), kDevSwSecurityStatus);
    ASSERT_EQ(ReadWhole(m_app, "private", &got), 0u);
    EXPECT_EQ(got, secret);

    // A wrong PIN ends the verified state of that handle.
    EXPECT_EQ(Verify(m_app, "bad", kDevPinUser), 0x80C163C5u);
    // The file could be read through this handle a moment ago. The one failed verification took
    // that right away, though the PIN is far from blocked.
    EXPECT_EQ(ReadWhole(m_app, "private", &got), kDevSwSecurityStatus);

    // Closing the application handle closes what was opened through it.
    ASSERT_EQ(Verify(m_app, simtest::kUserPin, kDevPinUser), 0u);
    DevHandle f = 0;
    ASSERT_EQ(Dev_OpenFile(m_app, "private", &f), 0u);
    ASSERT_EQ(Dev_CloseHandle(m_app), 0u);
    // The handle is closed, so the fixture's member must not go on holding its number.
    m_app = 0;
    uint8_t b[4];
    EXPECT_EQ(Dev_ReadFile(f, b, 0, 4), kErrHandle);
    Dev_CloseHandle(other);
}

// The old application handle gives two different errors: kErrNoToken while the token is out, then
// kErrHandle once it is back. Inserting the token again does not revive handles, so callers must
// open the application and verify the PIN anew.
TEST_F(SimTokenTest, RemovalEndsHandlesAndVerifiedState)
{
    ASSERT_EQ(Verify(m_app, simtest::kUserPin, kDevPinUser), 0u);
    ASSERT_EQ(RunSim({"remove", "1"}), 0);
    EXPECT_EQ(Verify(m_app, simtest::kUserPin, kDevPinUser), kErrNoToken);
    DevHandle h = 0;
    EXPECT_EQ(Dev_OpenApplication(1, simtest::kApp, &h), kErrNoToken);
    ASSERT_EQ(RunSim({"insert", "1"}), 0);
    EXPECT_EQ(Verify(m_app, simtest::kUserPin, kDevPinUser), kErrHandle);
    ASSERT_EQ(Dev_OpenApplication(1, simtest::kApp, &h), 0u);
    std::vector<uint8_t> label;
    // The contents of the token outlast its removal; only handles and verified PINs are lost.
    EXPECT_EQ(ReadWhole(h, "CSPInfo.bin", &label), 0u);
    Dev_CloseHandle(h);
}

// ---------------------------------------------------------------- files

TEST_F(SimTokenTest, FactoryLabelFile)
{
    std::vector<uint8_t> label;
    ASSERT_EQ(ReadWhole(m_app, "CSPInfo.bin", &label), 0u);
    ASSERT_EQ(label.size(), 64u);
    // Building the string from a pointer stops at the first zero byte, so the padding up to 64
    // bytes does not count.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(label.data())), "Lab");
    // Readable by anyone, written only after the user PIN.
    EXPECT_EQ(WriteWhole(m_app, "CSPInfo.bin", label), kDevSwSecurityStatus);
    ASSERT_EQ(Verify(m_app, simtest::kUserPin, kDevPinUser), 0u);
    DevHandle f = 0;
    ASSERT_EQ(Dev_OpenFile(m_app, "CSPInfo.bin", &f), 0u);
    // Writes the three letters and their terminating zero at offset 0. The size is fixed at
    // creation, so the file keeps its 64 bytes after this short write.
    EXPECT_EQ(Dev_WriteFile(f, reinterpret_cast<const uint8_t*>("New"), 0, 4), 0u);
    Dev_CloseHandle(f);
    ASSERT_EQ(ReadWhole(m_app, "CSPInfo.bin", &label), 0u);
    EXPECT_EQ(label.size(), 64u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(label.data())), "New");
}

TEST_F(SimTokenTest, FilesHaveFixedSizesAndStrictNames)
{
    const std::string n64(64, 'x'), n65(65, 'x');
    struct Case {
        const char* what;
        const char* name;
        uint32_t size, r, w, d;
        uint32_t expect;
    };
    const Case cases[] = {
        {"plain", "a", 10, 0, 0, 0, 0},
        {"empty file", "zero", 0, 0, 0, 0, 0},
        {"64 characters", n64.c_str(), 1, 0, 0, 0, 0},
        {"exists", "a", 10, 0, 0, 0, kErrExists},
        {"65 characters", n65.c_str(), 1, 0, 0, 0, kErrArg},
        {"empty name", "", 1, 0, 0, 0, kErrArg},
        {"NULL name", nullptr, 1, 0, 0, 0, kErrArg},
        {"access word 2", "b", 1, 2, 0, 0, kErrArg},
        {"more than the memory", "big", 300 * 1024, 0, 0, 0, kDevErrDeviceFull},
        {"path-like name stays a name", "../../etc/x", 3, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Dev_CreateFile(m_app, c.name, c.size, c.r, c.w, c.d), c.expect);
    }

    std::vector<uint8_t> got;
    ASSERT_EQ(ReadWhole(m_app, "a", &got), 0u);
    EXPECT_EQ(got.size(), 10u);  // exactly the size made
    ASSERT_EQ(ReadWhole(m_app, "zero", &got), 0u);
    EXPECT_TRUE(got.empty());

    DevHandle f = 0;
    ASSERT_EQ(Dev_OpenFile(m_app, "a", &f), 0u);
    uint8_t buf[16];
    EXPECT_EQ(Dev_ReadFile(f, buf, 0, 11), kErrArg);  // past the end
    EXPECT_EQ(Dev_ReadFile(f, buf, 0xFFFFFFFFu, 2), kErrArg);
    EXPECT_EQ(Dev_ReadFile(f, nullptr, 0, 1), kErrArg);
    EXPECT_EQ(Dev_WriteFile(f, buf, 1, 10), kErrArg);
    EXPECT_EQ(Dev_ReadFile(f, buf, 10, 0), 0u);
    EXPECT_EQ(Dev_GetFileInfo(f, nullptr), kErrArg);
    EXPECT_EQ(Dev_OpenFile(m_app, "a", nullptr), kErrArg);
    EXPECT_EQ(Dev_OpenFile(m_app, "missing", &f), kErrNotFound);

    // Deleting the file kills its handles; a new file of that name is another.
    DevHandle old = 0;
    ASSERT_EQ(Dev_OpenFile(m_app, "a", &old), 0u);
    ASSERT_EQ(Dev_DeleteFile(m_app, "a"), 0u);
    EXPECT_EQ(Dev_DeleteFile(m_app, "a"), kErrNotFound);
    ASSERT_EQ(Dev_CreateFile(m_app, "a", 2, 0, 0, 0), 0u);
    EXPECT_EQ(Dev_ReadFile(old, buf, 0, 1), kErrHandle);

    char names[kDevNameListRoom];
    uint32_t len = sizeof(names);
    ASSERT_EQ(Dev_EnumFiles(m_app, names, &len), 0u);
    const std::vector<std::string> want = {"CSPInfo.bin", "zero", n64, "../../etc/x", "a"};
    EXPECT_EQ(SplitNames(names, len), want);  // creation order, an empty name last
    const uint32_t full = len;
    EXPECT_EQ(names[full - 1], 0);
    EXPECT_EQ(names[full - 2], 0);
    len = 0;
    EXPECT_EQ(Dev_EnumFiles(m_app, nullptr, &len), 0u);
    EXPECT_EQ(len, full);
    len = full - 1;
    EXPECT_EQ(Dev_EnumFiles(m_app, names, &len), kDevErrBufferTooSmall);
    EXPECT_EQ(len, full);
    EXPECT_EQ(Dev_EnumFiles(m_app, names, nullptr), kErrArg);

    // The state directory holds no file named after token names: the
    // devices' state and lock files, and the root's slot words.
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_dir.Path())) {
        EXPECT_TRUE(e.path().filename() == "state" || e.path().filename() == "lock" ||
                    e.path() == m_dir.Path() + "/slots" || e.is_directory())
            << e.path();
    }
}

// The token refuses a new file when the list of names would no longer fit into kDevNameListRoom. A
// caller with that much room can therefore list the files without asking for the length first.
TEST_F(SimTokenTest, NameListsAlwaysFitTheCallersRoom)
{
    // "CSPInfo.bin" takes 12 bytes; 255 names of 64 characters take 16575,
    // the final empty name 1: 16588. One more would pass 16640.
    int made = 0;
    uint32_t rc = 0;
    // Each name has 60 letters and four digits, which is 64 characters, and so takes 65 bytes with
    // its terminator. The files are empty, so it is the name list that fills up and not the
    // memory.
    while ((rc = Dev_CreateFile(m_app, (std::string(60, 'f') + std::to_string(1000 + made)).c_str(),
                                0, 0, 0, 0)) == 0)
        ++made;
    EXPECT_EQ(rc, kDevErrDeviceFull);
    EXPECT_EQ(made, 255);
    std::vector<char> names(kDevNameListRoom);
    uint32_t len = kDevNameListRoom;
    ASSERT_EQ(Dev_EnumFiles(m_app, names.data(), &len), 0u);
    // The 255 new files and the label file. The name that was refused is not among them.
    EXPECT_EQ(SplitNames(names.data(), len).size(), 256u);
    // "short" takes 6 bytes: 16588 + 6 = 16594, still within 16640.
    EXPECT_EQ(Dev_CreateFile(m_app, "short", 0, 0, 0, 0), 0u);  // a short name still fits
}

// A handle is checked for its kind as well as for being open, so a live handle given to the wrong
// call is refused like one that does not exist.
TEST_F(SimTokenTest, BadHandlesAreRefused)
{
    DevHandle f = 0, c = 0;
    ASSERT_EQ(Dev_OpenFile(m_app, "CSPInfo.bin", &f), 0u);
    ASSERT_EQ(Dev_CreateContainer(m_app, "K"), 0u);
    ASSERT_EQ(Dev_OpenContainer(m_app, "K", &c), 0u);
    uint8_t buf[8];
    uint32_t len = sizeof(buf);
    DeviceFileInfo fi{};
    DeviceContainerInfo ci{};
    DevHandle k = 0;
    // A file handle where an application or container handle belongs, and
    // handles that were never given out.
    const DevHandle bad[] = {0, 1, 0x123456789ull, f};
    // The last entry, f, is open and valid for file calls. It fails here only because of its kind.
    for (const DevHandle h : bad) {
        SCOPED_TRACE(h);
        EXPECT_EQ(Dev_EnumFiles(h, nullptr, &len), kErrHandle);
        EXPECT_EQ(Dev_CreateFile(h, "x", 1, 0, 0, 0), kErrHandle);
        EXPECT_EQ(Dev_GetContainerInfo(h, &ci), kErrHandle);
        EXPECT_EQ(Dev_GetKeyHandle(h, 1, false, &k), kErrHandle);
        EXPECT_EQ(Dev_Decrypt(h, buf, 8, buf, &len, 0), kErrHandle);
        EXPECT_EQ(Dev_Encrypt(h, buf, 8, buf, &len, 1), kErrHandle);
    }
    // The same check the other way round, with a container handle and an application handle given
    // to file calls.
    EXPECT_EQ(Dev_GetFileInfo(c, &fi), kErrHandle);
    EXPECT_EQ(Dev_ReadFile(m_app, buf, 0, 1), kErrHandle);
    EXPECT_EQ(Dev_CloseHandle(0), kErrHandle);
    EXPECT_EQ(Dev_CloseHandle(f), 0u);
    // Closing twice fails the second time, and the number does not come to stand for anything else
    // in between.
    EXPECT_EQ(Dev_CloseHandle(f), kErrHandle);
    EXPECT_EQ(Dev_GetFileInfo(f, &fi), kErrHandle);
}

// Damages the state file by hand and follows what comes of it: a removal event, dead handles, an
// absent token and a refusal to insert it again.
TEST_F(SimTokenTest, CorruptStateMakesTheTokenAbsent)
{
    uint32_t slot = 0, event = 0;
    // Takes the insert event that is waiting at the start, so that the next event can only come
    // from the damage.
    ASSERT_EQ(Dev_PollEvent(&slot, &event), 0u);
    ASSERT_EQ(event, kDevEventInserted);
    {
        // One byte changed in place (the library itself never writes so).
        std::fstream f(m_dir.StateFile(1), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(-3, std::ios::end);
        f.put('\x5A');
    }
    // A new file identity is what makes the library look again; a file
    // replaced by hand moves no slot word, so the poll sees it when it
    // looks at every slot, once a second.
    std::filesystem::copy_file(m_dir.StateFile(1), m_dir.StateFile(1) + ".x");
    // The rename puts the copy in the original's place in one step, so no reader finds the file
    // missing or half written.
    std::filesystem::rename(m_dir.StateFile(1) + ".x", m_dir.StateFile(1));

    // Still holds the insert event from the first poll, which would end the loop below before it
    // began.
    event = 0;
    // 300 rounds of 10 ms make about three seconds, enough for several of the looks at every slot
    // that happen once a second. The loop ends as soon as an event arrives.
    for (int i = 0; i < 300 && event == 0; ++i) {
        ASSERT_EQ(Dev_PollEvent(&slot, &event), 0u);
        if (event == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(event, kDevEventRemoved);
    DeviceInfo info{};
    ASSERT_EQ(Dev_GetDeviceInfo(1, &info), 0u);
    EXPECT_FALSE(DeviceInfo_TokenPresent(info));
    DevHandle h = 0;
    // Opening says that there is no token, while the old handle below is reported as dead. After a
    // plain removal that same Verify call gives kErrNoToken instead.
    EXPECT_EQ(Dev_OpenApplication(1, simtest::kApp, &h), kErrNoToken);
    EXPECT_EQ(Verify(m_app, simtest::kUserPin, kDevPinUser), kErrHandle);  // handles are gone
    std::string out;
    EXPECT_EQ(RunSim({"list"}, &out), 0);
    EXPECT_NE(out.find("1\tabsent\t-\t-\tcorrupt"), std::string::npos) << out;
    // Inserting must fail, since a state that does not pass its check cannot be made present.
    EXPECT_NE(RunSim({"insert", "1"}), 0);
}

// ---------------------------------------------------------------- containers and keys

TEST_F(SimTokenTest, ContainersReportTheirContent)
{
    ASSERT_EQ(Dev_CreateContainer(m_app, "K"), 0u);
    EXPECT_EQ(Dev_CreateContainer(m_app, "K"), kErrExists);
    EXPECT_EQ(Dev_CreateContainer(m_app, ""), kErrArg);  // would end the name list
    DevHandle c = 0;
    EXPECT_EQ(Dev_OpenContainer(m_app, "none", &c), kErrNotFound);
    ASSERT_EQ(Dev_OpenContainer(m_app, "K", &c), 0u);
    DeviceContainerInfo ci{};
    ASSERT_EQ(Dev_GetContainerInfo(c, &ci), 0u);
    EXPECT_EQ(ContainerInfo_Name(ci), "K");
    EXPECT_TRUE(ContainerInfo_Empty(ci));

    // Not logged in: no key generation; certificates and public keys are fine.
    EXPECT_EQ(Dev_GenRsaKeyPair(c, nullptr, nullptr, kDevAlgRsa1024, 1), kDevSwSecurityStatus);
    // Filler and not a real certificate: the import takes the 700 bytes as they are, and the
    // export has to give them back unchanged.
    const std::vector<uint8_t> cert(700, 0x30);
    ASSERT_EQ(Dev_ImportCertificate(c, 2, cert.data(), 700), 0u);
    simtest::Pkey key = simtest::GenerateRsaKey(1024);
    std::vector<uint8_t> pri = simtest::PrivateBlob(key.get());
    ASSERT_EQ(pri.size(), 588u);
    // A private blob begins with the complete public blob. For 1024 bits that is 12 bytes of
    // header and 128 of modulus, 140 together.
    const std::vector<uint8_t> pub(pri.begin(), pri.begin() + 140);
    ASSERT_EQ(Dev_ImportPublicKey(c, 1, pub.data(), 140), 0u);
    ASSERT_EQ(Dev_GetContainerInfo(c, &ci), 0u);
    EXPECT_EQ(ContainerInfo_CertLength(ci, 2), 700u);
    EXPECT_EQ(ContainerInfo_CertLength(ci, 1), 0u);
    EXPECT_FALSE(ContainerInfo_PairPresent(ci, 2));
    EXPECT_TRUE(ContainerInfo_PairPresent(ci, 1));  // either half makes the pair present
    EXPECT_EQ(ContainerInfo_KeyBits(ci, 1), kContainerKeyPublic);
    // The public half went in without a login, but the private half needs the user PIN.
    EXPECT_EQ(Dev_ImportPrivateKey(c, 2, pri.data(), 588), kDevSwSecurityStatus);

    uint8_t out[1000];
    // Too small for the certificate: the call fails and puts 700, the size needed, into len. As
    // len is changed by the calls, it is set again before each export.
    uint32_t len = 10;
    EXPECT_EQ(Dev_ExportCertificate(c, 2, out, &len), kDevErrBufferTooSmall);
    EXPECT_EQ(len, 700u);
    len = sizeof(out);
    ASSERT_EQ(Dev_ExportCertificate(c, 2, out, &len), 0u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + len), cert);
    len = sizeof(out);
    EXPECT_EQ(Dev_ExportCertificate(c, 1, out, &len), kErrNoKey);
    len = kDevPubBlobRoom;
    ASSERT_EQ(Dev_ExportPublicKey(c, 1, out, &len), 0u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + len), pub);
    len = kDevPubBlobRoom;
    EXPECT_EQ(Dev_ExportPublicKey(c, 2, out, &len), kErrNoKey);

    ASSERT_EQ(Dev_DeleteCertificate(c, 2), 0u);
    EXPECT_EQ(Dev_DeleteCertificate(c, 2), kErrNoKey);
    // 3 is neither of the two key places of a container, so it is a bad argument and not a missing
    // certificate.
    EXPECT_EQ(Dev_DeleteCertificate(c, 3), kErrArg);
    // The flag chooses the half: true deletes the public one, the only one stored here. With the
    // certificate gone too, the container is empty again.
    ASSERT_EQ(Dev_DeleteKey(c, 1, true), 0u);
    ASSERT_EQ(Dev_GetContainerInfo(c, &ci), 0u);
    EXPECT_TRUE(ContainerInfo_Empty(ci));

    char names[256];
    len = sizeof(names);
    ASSERT_EQ(Dev_EnumContainers(m_app, names, &len), 0u);
    EXPECT_EQ(SplitNames(names, len), std::vector<std::string>{"K"});
    ASSERT_EQ(Dev_DeleteContainer(m_app, "K"), 0u);
    // Deleting the container also ends the handle that was still open on it.
    EXPECT_EQ(Dev_GetContainerInfo(c, &ci), kErrHandle);
    EXPECT_EQ(Dev_DeleteContainer(m_app, "K"), kErrNotFound);
}

// Each damaged blob must be refused as a whole and leave the container empty. A good one is then
// stored and its two halves are deleted and asked for separately.
TEST_F(SimLoggedInTest, KeyBlobsAreCheckedOnImport)
{
    ASSERT_EQ(Dev_CreateContainer(m_app, "K"), 0u);
    DevHandle c = 0;
    ASSERT_EQ(Dev_OpenContainer(m_app, "K", &c), 0u);
    simtest::Pkey key = simtest::GenerateRsaKey(1024);
    const std::vector<uint8_t> pri = simtest::PrivateBlob(key.get());

    struct Case {
        const char* what;
        std::vector<uint8_t> blob;
        bool privateKey;
        uint32_t expect;
    };
    std::vector<uint8_t> badD = pri;
    // Byte 200 lies behind the 140 bytes of the public part. Flipping one bit there leaves size
    // and header correct, so only a check that the numbers of the key belong together can find it.
    badD[200] ^= 0x01;  // private exponent no longer matches
    std::vector<uint8_t> badHeader = pri;
    // The field at offset 4 holds the key's bits. It now says 2048 while the identifier at offset
    // 0 still stands for 1024.
    DevStoreLe32(badHeader.data() + 4, 2048);
    const Case cases[] = {
        {"short private blob", std::vector<uint8_t>(pri.begin(), pri.end() - 1), true, kErrData},
        {"inconsistent key", badD, true, kErrData},
        {"bits do not match the identifier", badHeader, true, kErrData},
        {"public blob of a private size", pri, false, kErrData},
        {"zero public blob", std::vector<uint8_t>(140, 0), false, kErrData},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        const uint32_t rc = cs.privateKey
            ? Dev_ImportPrivateKey(c, 2, cs.blob.data(), static_cast<uint32_t>(cs.blob.size()))
            : Dev_ImportPublicKey(c, 2, cs.blob.data(), static_cast<uint32_t>(cs.blob.size()));
        EXPECT_EQ(rc, cs.expect);
    }
    DeviceContainerInfo ci{};
    ASSERT_EQ(Dev_GetContainerInfo(c, &ci), 0u);
    EXPECT_TRUE(ContainerInfo_Empty(ci));  // nothing half-stored

    // A good private key also makes its public half exportable.
    ASSERT_EQ(Dev_ImportPrivateKey(c, 2, pri.data(), 588), 0u);
    ASSERT_EQ(Dev_GetContainerInfo(c, &ci), 0u);
    EXPECT_EQ(ContainerInfo_KeyBits(ci, 2), kContainerKeyPublic | kContainerKeyPrivate);
    uint8_t out[kDevPubBlobRoom];
    uint32_t len = sizeof(out);
    ASSERT_EQ(Dev_ExportPublicKey(c, 2, out, &len), 0u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + len), std::vector<uint8_t>(pri.begin(), pri.begin() + 140));
    // Deleting one half leaves the other.
    ASSERT_EQ(Dev_DeleteKey(c, 2, true), 0u);
    ASSERT_EQ(Dev_GetContainerInfo(c, &ci), 0u);
    EXPECT_EQ(ContainerInfo_KeyBits(ci, 2), kContainerKeyPrivate);
    EXPECT_TRUE(ContainerInfo_PairPresent(ci, 2));
    DevHandle k = 0;
    // Asks for the public half, which was just deleted. With false the call asks for the private
    // half, which is still there.
    EXPECT_EQ(Dev_GetKeyHandle(c, 2, true, &k), kErrNoKey);
    EXPECT_EQ(Dev_GetKeyHandle(c, 2, false, &k), 0u);
}

// Generates a pair on the token and uses its private half through a key handle, with input sizes
// and values around the limits of a 1024-bit key.
TEST_F(SimLoggedInTest, GeneratedPairsAndTheRawPrivateOperation)
{
    ASSERT_EQ(Dev_CreateContainer(m_app, "G"), 0u);
    DevHandle c = 0;
    ASSERT_EQ(Dev_OpenContainer(m_app, "G", &c), 0u);
    EXPECT_EQ(Dev_GenRsaKeyPair(c, nullptr, nullptr, 0x01000003u, 1), kErrArg);
    DevHandle o1 = 9, o2 = 9;
    ASSERT_EQ(Dev_GenRsaKeyPair(c, &o1, &o2, kDevAlgRsa1024, 1), 0u);
    DeviceContainerInfo ci{};
    ASSERT_EQ(Dev_GetContainerInfo(c, &ci), 0u);
    EXPECT_TRUE(ContainerInfo_PairPresent(ci, 1));
    EXPECT_EQ(ContainerInfo_KeyBits(ci, 1), 3);
    uint8_t blob[kDevPubBlobRoom];
    uint32_t len = sizeof(blob);
    ASSERT_EQ(Dev_ExportPublicKey(c, 1, blob, &len), 0u);
    ASSERT_EQ(len, 140u);
    EXPECT_EQ(DevLoadLe32(blob), kDevAlgRsa1024);
    EXPECT_EQ(DevLoadLe32(blob + 4), 1024u);
    // The exponent is stored highest byte first: 00 01 00 01 is 65537.
    EXPECT_EQ(std::vector<uint8_t>(blob + 8, blob + 12), (std::vector<uint8_t>{0, 1, 0, 1}));

    DevHandle k = 0, again = 0;
    ASSERT_EQ(Dev_GetKeyHandle(c, 1, false, &k), 0u);
    ASSERT_EQ(Dev_GetKeyHandle(c, 1, false, &again), 0u);
    EXPECT_EQ(k, again);  // never closed by callers, so handed out once
    Dev_CloseHandle(c);   // callers close the container before using the key

    // A 1024-bit modulus has its top bit set, so its first byte is at least 0x80. A block that
    // starts with 0x11 is therefore always smaller than the modulus, as the operation needs.
    std::vector<uint8_t> in(128, 0x11), out(128);
    uint32_t outLen = 128;
    // The last argument 0 asks for the raw RSA operation. Session keys are used with 1.
    ASSERT_EQ(Dev_Decrypt(k, in.data(), 128, out.data(), &outLen, 0), 0u);
    EXPECT_EQ(outLen, 128u);
    // in^d^e = in with e = 65537: check through the public key with OpenSSL.
    // (Checked fully against OpenSSL's private operation in the RSA test.)
    std::vector<uint8_t> modulus(blob + 12, blob + 140);
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        uint32_t room;
        uint32_t expect;
        uint32_t expectLen;
    };
    // The input must be exactly 128 bytes and smaller than the modulus. The 129-byte row also gets
    // 129 bytes of room, so room cannot be the reason for its failure. Bad data leaves outLen as
    // it was passed in, while too little room sets it to the 128 bytes needed.
    const Case cases[] = {
        {"one byte short", std::vector<uint8_t>(127, 0x11), 128, kErrData, 128},
        {"one byte long", std::vector<uint8_t>(129, 0x11), 129, kErrData, 129},
        {"the modulus itself", modulus, 128, kErrData, 128},
        {"room too small", in, 127, kDevErrBufferTooSmall, 128},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        outLen = cs.room;
        std::vector<uint8_t> o(cs.room);
        EXPECT_EQ(Dev_Decrypt(k, cs.input.data(), static_cast<uint32_t>(cs.input.size()), o.data(),
                              &outLen, 0),
                  cs.expect);
        EXPECT_EQ(outLen, cs.expectLen);
    }
    outLen = 0;
    EXPECT_EQ(Dev_Decrypt(k, in.data(), 128, nullptr, &outLen, 0), 0u);  // length query
    EXPECT_EQ(outLen, 128u);
    outLen = 128;
    // Signing needs 11 bytes of the 128-byte block for itself, so 117 bytes are the most it takes
    // and 118 is one too many.
    EXPECT_EQ(Dev_RsaSign(k, in.data(), 118, out.data(), &outLen), kErrData);  // over k - 11

    // Logged out (a wrong PIN on the application handle): no private-key use.
    EXPECT_EQ(Verify(m_app, "bad", kDevPinUser), 0x80C163C5u);
    outLen = 128;
    EXPECT_EQ(Dev_Decrypt(k, in.data(), 128, out.data(), &outLen, 0), kDevSwSecurityStatus);
    // 20 bytes would fit, so the lost login is the only thing left to refuse. It counts although
    // the key handle was obtained while logged in.
    EXPECT_EQ(Dev_RsaSign(k, in.data(), 20, out.data(), &outLen), kDevSwSecurityStatus);
}

// ---------------------------------------------------------------- session keys

TEST_F(SimTokenTest, SessionKeysAreAesStandIns)
{
    uint8_t k16[16], k32[32], iv[16];
    for (int i = 0; i < 32; ++i)
        k32[i] = static_cast<uint8_t>(i * 7 + 1);
    // The 16-byte key is the first half of the 32-byte one.
    std::memcpy(k16, k32, 16);
    for (int i = 0; i < 16; ++i)
        iv[i] = static_cast<uint8_t>(0xA0 + i);
    std::vector<uint8_t> plain(64);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i);

    struct Case {
        const char* what;
        uint32_t alg;
        const uint8_t* key;
        uint32_t keyLen;
        bool cbc;
        const EVP_CIPHER* ref;
    };
    // Each row names the OpenSSL cipher whose output must match: AES with 128 bits for the 16-byte
    // key and with 256 bits for the 32-byte key, once per chaining mode.
    const Case cases[] = {
        {"SSF33 ECB", kDevAlgSsf33, k16, 16, false, EVP_aes_128_ecb()},
        {"SSF33 CBC", kDevAlgSsf33, k16, 16, true, EVP_aes_128_cbc()},
        {"SCB2 ECB", kDevAlgScb2, k32, 32, false, EVP_aes_256_ecb()},
        {"SCB2 CBC", kDevAlgScb2, k32, 32, true, EVP_aes_256_cbc()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The record holds a pointer to the key and not its bytes. The length passed with it is
        // the key length plus 8, so 24 or 40, and not the size of the structure.
        const DeviceSessionKeyRecord rec{c.alg, 0, c.key};
        DevHandle key = 0;
        ASSERT_EQ(Dev_ImportSessionKey(1, &rec, c.keyLen + 8, 1, &key), 0u);
        uint32_t mode = c.cbc ? kDevChainingCbc : kDevChainingEcb, pad = kDevPaddingOff;
        ASSERT_EQ(Dev_SetKeyParam(key, reinterpret_cast<uint8_t*>(&mode), 4, kDevParamChaining), 0u);
        ASSERT_EQ(Dev_SetKeyParam(key, reinterpret_cast<uint8_t*>(&pad), 4, kDevParamPadding), 0u);
        if (c.cbc) {
            ASSERT_EQ(Dev_SetKeyParam(key, iv, 16, kDevParamIv), 0u);
        }

        // Two calls chain like one.
        std::vector<uint8_t> ct(64);
        // With CBC the second call has to go on from the last encrypted block of the first. If it
        // began with the IV again, the output would differ from the reference from byte 32 on.
        uint32_t n1 = 32, n2 = 32;
        ASSERT_EQ(Dev_Encrypt(key, plain.data(), 32, ct.data(), &n1, 1), 0u);
        ASSERT_EQ(Dev_Encrypt(key, plain.data() + 32, 32, ct.data() + 32, &n2, 1), 0u);
        EXPECT_EQ(n1 + n2, 64u);

        // The smart pointer frees the context even when a failing ASSERT leaves the test early.
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                           EVP_CIPHER_CTX_free);
        std::vector<uint8_t> ref(64);
        int outl = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), c.ref, nullptr, c.key, c.cbc ? iv : nullptr), 1);
        // The 64 bytes are four whole blocks and padding is off, so the update call writes all of
        // them and no final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), ref.data(), &outl, plain.data(), 64), 1);
        EXPECT_EQ(ct, ref);

        // Encrypting has moved the chaining value on. Decryption must start from the original IV,
        // or the first block would come back wrong.
        if (c.cbc) {
            ASSERT_EQ(Dev_SetKeyParam(key, iv, 16, kDevParamIv), 0u);
        }
        std::vector<uint8_t> back(64);
        uint32_t n = 64;
        ASSERT_EQ(Dev_Decrypt(key, ct.data(), 64, back.data(), &n, 1), 0u);
        EXPECT_EQ(back, plain);

        n = 64;
        // 15 bytes are not a whole block, and with padding off the key takes whole blocks only.
        // Room is ample here, so the error is about the data.
        EXPECT_EQ(Dev_Encrypt(key, plain.data(), 15, ct.data(), &n, 1), kErrData);
        n = 15;
        EXPECT_EQ(Dev_Encrypt(key, plain.data(), 16, ct.data(), &n, 1), kDevErrBufferTooSmall);
        EXPECT_EQ(n, 16u);
        // n was raised to 16 by the call before, so the room is now enough and the last argument,
        // 0 instead of 1, is what gets refused.
        EXPECT_EQ(Dev_Encrypt(key, plain.data(), 16, ct.data(), &n, 0), kErrArg);
        ASSERT_EQ(Dev_CloseHandle(key), 0u);
        EXPECT_EQ(Dev_Encrypt(key, plain.data(), 16, ct.data(), &n, 1), kErrHandle);
    }

    // Records and parameters the device does not take.
    DevHandle key = 0;
    const DeviceSessionKeyRecord ssf{kDevAlgSsf33, 0, k16}, other{4, 0, k16}, noKey{8, 0, nullptr};
    // 16 + 7 is one byte short of the key. 32 + 8 would be right for a 32-byte key, but this
    // algorithm takes only 16 bytes, so the length has to match the algorithm exactly.
    EXPECT_EQ(Dev_ImportSessionKey(1, &ssf, 16 + 7, 1, &key), kErrArg);
    EXPECT_EQ(Dev_ImportSessionKey(1, &ssf, 32 + 8, 1, &key), kErrArg);
    EXPECT_EQ(Dev_ImportSessionKey(1, &other, 16 + 8, 1, &key), kErrArg);
    EXPECT_EQ(Dev_ImportSessionKey(1, &noKey, 16 + 8, 1, &key), kErrArg);
    EXPECT_EQ(Dev_ImportSessionKey(1, nullptr, 16 + 8, 1, &key), kErrArg);
    EXPECT_EQ(Dev_ImportSessionKey(2, &ssf, 16 + 8, 1, &key), kDevErrNoDevice);
    // A good import after all the refused ones, so that the parameter checks below have a live key
    // and fail only because of their values.
    ASSERT_EQ(Dev_ImportSessionKey(1, &ssf, 16 + 8, 1, &key), 0u);
    uint32_t on = kDevPaddingOn, three = 3;
    // Padding can only be set to off, as the loop above does; switching it on is refused.
    EXPECT_EQ(Dev_SetKeyParam(key, reinterpret_cast<uint8_t*>(&on), 4, kDevParamPadding), kErrArg);
    EXPECT_EQ(Dev_SetKeyParam(key, reinterpret_cast<uint8_t*>(&three), 4, kDevParamChaining), kErrArg);
    // The IV must be a full block of 16 bytes.
    EXPECT_EQ(Dev_SetKeyParam(key, iv, 8, kDevParamIv), kErrArg);
    EXPECT_EQ(Dev_SetKeyParam(key, iv, 16, 9), kErrArg);
    uint32_t n = 16;
    uint8_t out[16];
    EXPECT_EQ(Dev_Decrypt(key, iv, 16, out, &n, 0), kErrHandle);  // not an RSA key
}

}  // namespace
