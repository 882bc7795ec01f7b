// Several processes on one simulated token: the bracket excludes across
// processes, state written by one is read by another, and a writer killed
// at any moment leaves a loadable token.
#include "tests/simtoken/simtoken_fixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr uint32_t kErrNotLockedHere = 0xC0450026u;
constexpr uint32_t kErrNotFound = 0xC0450020u;

// Waits up to ms for a byte on fd; true when one came.
bool ByteWithin(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

int WaitChild(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(SimTokenTest, BracketExcludesAnotherProcessAndItsWritesAreSeen)
{
    ASSERT_EQ(Dev_CreateFile(m_app, "shared", 4, 0, 0, 0), 0u);
    std::vector<uint8_t> made;
    ASSERT_EQ(ReadWhole(m_app, "shared", &made), 0u);
    uint8_t locked = 0;
    ASSERT_EQ(Dev_LockDevice(1, &locked), 0u);

    int toParent[2];
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child inherits the loaded library and its open lock file; it
        // must still wait for the parent's bracket.
        uint8_t l = 0;
        if (Dev_LockDevice(1, &l) != 0)
            _exit(1);
        const char b = 'L';
        if (write(toParent[1], &b, 1) != 1)
            _exit(2);
        DevHandle app = 0, f = 0;
        const uint8_t data[4] = {'c', 'h', 'l', 'd'};
        if (Dev_OpenApplication(1, simtest::kApp, &app) != 0 ||
            Dev_OpenFile(app, "shared", &f) != 0 || Dev_WriteFile(f, data, 0, 4) != 0)
            _exit(3);
        Dev_UnlockDevice(1, 1);
        _exit(0);
    }
    close(toParent[1]);
    EXPECT_FALSE(ByteWithin(toParent[0], 200));  // held here: the child waits
    // While the parent holds the bracket its cached view is current.
    std::vector<uint8_t> got;
    ASSERT_EQ(ReadWhole(m_app, "shared", &got), 0u);
    EXPECT_EQ(got, made);
    ASSERT_EQ(Dev_UnlockDevice(1, 1), 0u);
    EXPECT_TRUE(ByteWithin(toParent[0], 10000));
    EXPECT_EQ(WaitChild(pid), 0);
    close(toParent[0]);

    ASSERT_EQ(ReadWhole(m_app, "shared", &got), 0u);
    EXPECT_EQ(std::string(got.begin(), got.end()), "chld");
}

// A process killed while it holds the bracket, right after it stored a
// change: the next process gets the bracket at once and reads that change.
TEST_F(SimTokenTest, HolderKilledInsideTheBracketBlocksNobody)
{
    ASSERT_EQ(Dev_CreateFile(m_app, "shared", 4, 0, 0, 0), 0u);
    int toParent[2];
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        uint8_t l = 0;
        DevHandle app = 0, f = 0;
        const uint8_t data[4] = {'d', 'e', 'a', 'd'};
        if (Dev_LockDevice(1, &l) != 0 || Dev_OpenApplication(1, simtest::kApp, &app) != 0 ||
            Dev_OpenFile(app, "shared", &f) != 0 || Dev_WriteFile(f, data, 0, 4) != 0)
            _exit(1);
        const char b = 'H';
        if (write(toParent[1], &b, 1) != 1)
            _exit(2);
        for (;;)
            pause();
    }
    close(toParent[1]);
    ASSERT_TRUE(ByteWithin(toParent[0], 10000));
    close(toParent[0]);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(WaitChild(pid), 128 + SIGKILL);

    alarm(30);  // a bracket left taken would hang here
    uint8_t locked = 0;
    ASSERT_EQ(Dev_LockDevice(1, &locked), 0u);
    std::vector<uint8_t> got;
    EXPECT_EQ(ReadWhole(m_app, "shared", &got), 0u);
    EXPECT_EQ(std::string(got.begin(), got.end()), "dead");
    EXPECT_EQ(Dev_UnlockDevice(1, 1), 0u);
    alarm(0);

    // The lock file holds only the shared block, private to the user.
    struct stat st{};
    ASSERT_EQ(stat((m_dir.Path() + "/slot-01/lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 128);
}

// A process that holds the bracket and then unloads the device library, or
// runs its exit handlers and the library's destructors, without unlocking:
// the next process and the control tool get the bracket at once and read
// what the holder stored.
TEST_F(SimTokenTest, HolderThatUnloadsTheLibraryOrExitsBlocksNobody)
{
    ASSERT_EQ(Dev_CreateFile(m_app, "shared", 4, 0, 0, 0), 0u);
    enum class End { UnloadThenExit, ExitHandlers };
    for (const End end : {End::UnloadThenExit, End::ExitHandlers}) {
        SCOPED_TRACE(static_cast<int>(end));
        const std::string mark = end == End::UnloadThenExit ? "unld" : "exit";
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            uint8_t l = 0;
            DevHandle app = 0, f = 0;
            if (Dev_LockDevice(1, &l) != 0 || Dev_OpenApplication(1, simtest::kApp, &app) != 0 ||
                Dev_OpenFile(app, "shared", &f) != 0 ||
                Dev_WriteFile(f, reinterpret_cast<const uint8_t*>(mark.data()), 0, 4) != 0)
                _exit(1);
            if (end == End::UnloadThenExit) {
                Dev_Unbind();  // the library's destructors run with the bracket held
                _exit(0);
            }
            std::exit(0);
        }
        EXPECT_EQ(WaitChild(pid), 0);

        alarm(30);  // a bracket left taken would hang here
        uint8_t locked = 0;
        ASSERT_EQ(Dev_LockDevice(1, &locked), 0u);
        std::vector<uint8_t> got;
        EXPECT_EQ(ReadWhole(m_app, "shared", &got), 0u);
        EXPECT_EQ(std::string(got.begin(), got.end()), mark);
        EXPECT_EQ(Dev_UnlockDevice(1, 1), 0u);
        alarm(0);
        EXPECT_EQ(simtest::RunSim({"fail", "1", "GenRandom", "0"}), 0);  // the tool takes it too
    }
}

// A thread that ends while it holds bracket levels blocks neither the other
// threads of its process nor other processes.
TEST_F(SimTokenTest, ThreadThatEndsHoldingTheBracketBlocksNobody)
{
    ASSERT_EQ(Dev_CreateFile(m_app, "shared", 4, 0, 0, 0), 0u);
    std::thread holder([&] {
        uint8_t l = 0;
        DevHandle f = 0;
        const uint8_t data[4] = {'g', 'o', 'n', 'e'};
        if (Dev_LockDevice(1, &l) == 0 && Dev_LockDevice(1, &l) == 0 &&
            Dev_OpenFile(m_app, "shared", &f) == 0)
            Dev_WriteFile(f, data, 0, 4);
        // Returns with two levels held.
    });
    holder.join();

    alarm(30);  // a bracket left taken would hang here
    EXPECT_EQ(Dev_UnlockDevice(1, 1), kErrNotLockedHere);  // this thread holds none
    uint8_t locked = 0;
    ASSERT_EQ(Dev_LockDevice(1, &locked), 0u);
    std::vector<uint8_t> got;
    EXPECT_EQ(ReadWhole(m_app, "shared", &got), 0u);
    EXPECT_EQ(std::string(got.begin(), got.end()), "gone");
    EXPECT_EQ(Dev_UnlockDevice(1, 1), 0u);
    EXPECT_EQ(simtest::RunSim({"remove", "1"}), 0);
    EXPECT_EQ(simtest::RunSim({"insert", "1"}), 0);
    alarm(0);
}

TEST_F(SimTokenTest, KilledWriterLeavesALoadableToken)
{
    ASSERT_EQ(simtest::Verify(m_app, simtest::kUserPin, kDevPinUser), 0u);
    ASSERT_EQ(Dev_CreateFile(m_app, "data", 512, 0, 0, 0), 0u);
    for (const int delayMs : {30, 70, 130}) {
        SCOPED_TRACE(delayMs);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Rewrites the file with one repeated byte, and makes and deletes
            // a file of changing size, until killed.
            DevHandle app = 0;
            if (Dev_OpenApplication(1, simtest::kApp, &app) != 0)
                _exit(1);
            for (uint8_t v = 1;; ++v) {
                DevHandle f = 0;
                const std::vector<uint8_t> block(512, v);
                const std::string name = "tmp" + std::to_string(v % 3);
                Dev_CreateFile(app, name.c_str(), 100u + v, 0, 0, 0);
                if (Dev_OpenFile(app, "data", &f) != 0 || Dev_WriteFile(f, block.data(), 0, 512) != 0)
                    _exit(2);
                Dev_CloseHandle(f);
                Dev_DeleteFile(app, ("tmp" + std::to_string((v + 1) % 3)).c_str());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        EXPECT_EQ(WaitChild(pid), 128 + SIGKILL);

        std::string out;
        ASSERT_EQ(simtest::RunSim({"list"}, &out), 0);
        EXPECT_EQ(out.rfind("1\tpresent\t", 0), 0u) << out;
        std::vector<uint8_t> got;
        ASSERT_EQ(ReadWhole(m_app, "data", &got), 0u);
        ASSERT_EQ(got.size(), 512u);
        EXPECT_EQ(std::count(got.begin(), got.end(), got[0]), 512);  // one whole write
    }
}

// A fault armed by the tool, counted in one process and taken in another:
// its count, kind and torn length travel in the state file.
TEST_F(SimTokenTest, FaultArmedInOneProcessIsTakenInAnother)
{
    constexpr uint32_t kTornCode = 0xC0450077u, kActedCode = 0xC0450078u;
    ASSERT_EQ(Dev_CreateFile(m_app, "shared", 8, 0, 0, 0), 0u);
    ASSERT_EQ(Dev_CreateFile(m_app, "gone", 1, 0, 0, 0), 0u);
    ASSERT_EQ(simtest::RunSim({"fail", "1", "WriteFile", "--after", "1", "--torn", "3", "--code",
                               "0xC0450077"}),
              0);
    ASSERT_EQ(simtest::RunSim({"fail", "1", "DeleteFile", "--acted", "--code", "0xC0450078"}), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The one write --after spares, then the acted delete.
        DevHandle app = 0, f = 0;
        if (Dev_OpenApplication(1, simtest::kApp, &app) != 0 ||
            Dev_OpenFile(app, "shared", &f) != 0)
            _exit(1);
        if (Dev_WriteFile(f, reinterpret_cast<const uint8_t*>("childchi"), 0, 8) != 0)
            _exit(2);
        if (Dev_DeleteFile(app, "gone") != kActedCode)
            _exit(3);
        _exit(0);
    }
    EXPECT_EQ(WaitChild(pid), 0);

    DevHandle f = 0;
    EXPECT_EQ(Dev_OpenFile(m_app, "gone", &f), kErrNotFound);
    ASSERT_EQ(Dev_OpenFile(m_app, "shared", &f), 0u);
    EXPECT_EQ(Dev_WriteFile(f, reinterpret_cast<const uint8_t*>("parentpa"), 0, 8), kTornCode);
    std::vector<uint8_t> got;
    ASSERT_EQ(ReadWhole(m_app, "shared", &got), 0u);
    EXPECT_EQ(std::string(got.begin(), got.end()), "parldchi");
    EXPECT_EQ(Dev_WriteFile(f, reinterpret_cast<const uint8_t*>("parentpa"), 0, 8), 0u);
    Dev_CloseHandle(f);
}

TEST_F(SimTokenTest, ControlToolCommands)
{
    struct Case {
        std::vector<std::string> args;
        int expect;
    };
    const Case cases[] = {
        {{"create", "1"}, 1},                       // slot taken
        {{"create", "0"}, 2},                       // slot out of range
        {{"create", "2", "--label", std::string(33, 'L')}, 1},
        {{"create", "2", "--serial", "0123456789ABCDEFX"}, 1},
        {{"create", "2", "--bogus", "x"}, 2},
        {{"create", "2", "--label", "Two", "--so-pin", "1111", "--user-pin", "2222"}, 0},
        {{"create", "4", "--blank", "--serial", "BLANK"}, 0},
        {{"remove", "4"}, 0},
        {{"insert", "9"}, 1},                       // no device
        {{"fail", "2", "NoSuchOperation"}, 2},
        {{"fail", "2", "ReadFile", "0"}, 0},
        {{"frobnicate", "1"}, 2},
        {{}, 2},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(simtest::RunSim(c.args), c.expect);
    }
    std::string out;
    ASSERT_EQ(simtest::RunSim({"list"}, &out), 0);
    EXPECT_EQ(out,
              "1\tpresent\tSERIAL0001\tLab\tinitialised\n"
              "2\tpresent\t" + out.substr(out.find("2\tpresent\t") + 10, 16) + "\tTwo\tinitialised\n"
              "4\tabsent\tBLANK\t\tblank\n");

    DevHandle app2 = 0;
    ASSERT_EQ(Dev_OpenApplication(2, simtest::kApp, &app2), 0u);
    EXPECT_EQ(simtest::Verify(app2, "2222", kDevPinUser), 0u);
    EXPECT_EQ(simtest::Verify(app2, "1111", kDevPinSo), 0u);
    Dev_CloseHandle(app2);
    ASSERT_EQ(simtest::RunSim({"delete", "2"}), 0);
    EXPECT_EQ(simtest::RunSim({"delete", "2"}), 1);
    DeviceInfo info{};
    EXPECT_EQ(Dev_GetDeviceInfo(2, &info), kDevErrNoDevice);
}

}  // namespace
