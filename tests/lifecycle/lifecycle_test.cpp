// The module's life in a process as applications meet it: forks, a
// finalize racing a call, calls before initialisation, token
// re-initialisation with open sessions, and injected device failures, all
// through the built module against simulated tokens.
#include "tests/lifecycle/module_env.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace lifecycle;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

CK_UTF8CHAR* Pin(const char* pin) { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)); }

std::string LabelOf(const CK_TOKEN_INFO& info)
{
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    label.erase(label.find_last_not_of(' ') + 1);
    return label;
}

void Label32(const char* text, CK_UTF8CHAR (&out)[32])
{
    std::memset(out, ' ', sizeof out);
    std::memcpy(out, text, std::strlen(text));
}

// Waits for a child; a child that has not ended within the time is killed
// and counts as hung.
int WaitChild(pid_t pid, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

class Lifecycle : public testing::Test {
protected:
    void SetUp() override
    {
        f = LoadModule();
        ASSERT_NE(f, nullptr);
        FreshTokens();
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override { f->C_Finalize(nullptr); }

    static void FreshTokens()
    {
        Sim("delete 1");
        Sim("delete 2");
        ASSERT_EQ(Sim("create 1 --label one"), 0);
        ASSERT_EQ(Sim("create 2 --label two"), 0);
    }

    CK_SESSION_HANDLE Open(CK_SLOT_ID slot = 1)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
                  CKR_OK);
        return h;
    }

    // What a child process checks after a fork: it starts uninitialised,
    // initialises afresh and reaches the token. Its exit code names the
    // first step that failed.
    static int ChildWork(CK_FUNCTION_LIST* f)
    {
        alarm(20);
        CK_ULONG count = 0;
        if (f->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED)
            return 1;
        if (f->C_Initialize(nullptr) != CKR_OK)
            return 2;
        CK_TOKEN_INFO info{};
        if (f->C_GetTokenInfo(1, &info) != CKR_OK || LabelOf(info) != "one")
            return 3;
        CK_SESSION_HANDLE h = 0;
        if (f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK)
            return 4;
        CK_BYTE random[16];
        if (f->C_GenerateRandom(h, random, sizeof random) != CKR_OK)
            return 5;
        if (f->C_Finalize(nullptr) != CKR_OK)
            return 6;
        return 0;
    }

    CK_FUNCTION_LIST* f = nullptr;
};

TEST_F(Lifecycle, ForkedChildStartsAfreshAndTheParentGoesOn)
{
    // AddressSanitizer's allocator is not fork-safe: a child that starts a
    // thread can hang inside it. The normal build runs this test.
    if (kSanitized)
        GTEST_SKIP() << "forked children hang in the sanitizer's allocator";
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(f->C_Login(h, CKU_USER, Pin(kUserPin), 8), CKR_OK);

    // Another thread keeps the library busy, so forks meet it inside calls
    // (and the event thread inside its passes). It pauses between calls:
    // its trace records go to the user's ring, which tests running beside
    // this one read.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        CK_SLOT_INFO info{};
        while (!stop.load()) {
            f->C_GetSlotInfo(2, &info);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    for (int i = 0; i < 30; ++i) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(ChildWork(f));
        ASSERT_GT(pid, 0);
        EXPECT_EQ(WaitChild(pid, 30), 0) << "fork " << i;
    }
    stop.store(true);
    if (busy.joinable())
        busy.join();

    CK_SESSION_INFO info{};
    ASSERT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
    CK_BYTE random[16];
    EXPECT_EQ(f->C_GenerateRandom(h, random, sizeof random), CKR_OK);
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

// A finalize while another thread is inside a call must not leave the
// device's lock held: afterwards another process reaches every slot.
TEST_F(Lifecycle, FinalizeRacingACallLeavesEverySlotUsable)
{
    for (int round = 0; round < 20; ++round) {
        const CK_SESSION_HANDLE h = Open(1 + round % 2);
        std::atomic<bool> started{false};
        std::thread caller([&] {
            CK_BYTE random[256];
            while (f->C_GenerateRandom(h, random, sizeof random) == CKR_OK)
                started.store(true);
            started.store(true);
        });
        while (!started.load())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 7)));
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        caller.join();
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    }
    f->C_Finalize(nullptr);

    EXPECT_EQ(std::system(("timeout 20 " + BuildDir() + "/talvo-sim list >/dev/null").c_str()), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        if (f->C_Initialize(nullptr) != CKR_OK)
            _exit(1);
        for (CK_SLOT_ID slot : {1, 2}) {
            CK_SESSION_HANDLE s = 0;
            CK_BYTE random[16];
            if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK ||
                f->C_GenerateRandom(s, random, sizeof random) != CKR_OK)
                _exit(2);
        }
        _exit(f->C_Finalize(nullptr) == CKR_OK ? 0 : 3);
    }
    EXPECT_EQ(WaitChild(pid, 30), 0);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
}

TEST_F(Lifecycle, DontBlockBitNeverBlocks)
{
    CK_SLOT_ID slot = 0;
    // Events of the start are reported first; then there are none.
    while (f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
    }
    std::atomic<CK_RV> rv{0xFFFFFFFF};
    std::thread waiter([&] { rv.store(f->C_WaitForSlotEvent(CKF_DONT_BLOCK | 0x100, &slot, nullptr)); });
    for (int i = 0; i < 300 && rv.load() == 0xFFFFFFFF; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const CK_RV seen = rv.load();
    if (seen == 0xFFFFFFFF)
        f->C_Finalize(nullptr);  // ends a blocked wait
    waiter.join();
    EXPECT_EQ(seen, static_cast<CK_RV>(CKR_NO_EVENT));
}

// A 64-bit length is refused only once the library is known to be
// initialised; before that every call answers as uninitialised.
TEST_F(Lifecycle, LengthsThatDoNotFitComeAfterTheInitialisationTest)
{
    const CK_SESSION_HANDLE h = Open();
    constexpr CK_ULONG kHuge = CK_ULONG{1} << 40;
    CK_BYTE buf[8] = {};
    EXPECT_EQ(f->C_Login(h, CKU_USER, Pin(kUserPin), kHuge), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
    EXPECT_EQ(f->C_GenerateRandom(h, buf, kHuge), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_Login(h, CKU_USER, Pin(kUserPin), kHuge),
              static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED));
    EXPECT_EQ(f->C_GenerateRandom(h, buf, kHuge), static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED));
    EXPECT_EQ(f->C_SetPIN(h, Pin(kUserPin), kHuge, Pin(kUserPin), 8),
              static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED));
    EXPECT_EQ(f->C_WaitForSlotEvent(kHuge, nullptr, nullptr),
              static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED));
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
}

TEST_F(Lifecycle, InitTokenIsRefusedWhileTheSlotHasASession)
{
    CK_UTF8CHAR label[32];
    Label32("new", label);
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(f->C_Login(h, CKU_USER, Pin(kUserPin), 8), CKR_OK);
    EXPECT_EQ(f->C_InitToken(1, Pin(kSoPin), 8, label), static_cast<CK_RV>(CKR_SESSION_EXISTS));
    CK_SESSION_INFO session{};
    ASSERT_EQ(f->C_GetSessionInfo(h, &session), CKR_OK);
    EXPECT_EQ(session.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
    CK_TOKEN_INFO info{};
    ASSERT_EQ(f->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(LabelOf(info), "one");

    // A session on another slot does not count.
    const CK_SESSION_HANDLE other = Open(2);
    ASSERT_EQ(f->C_CloseSession(h), CKR_OK);
    EXPECT_EQ(f->C_InitToken(1, Pin(kSoPin), 8, label), CKR_OK);
    ASSERT_EQ(f->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(LabelOf(info), "new");
    EXPECT_EQ(f->C_CloseSession(other), CKR_OK);
}

// An initialisation that stopped after the application was made anew
// leaves it without its label file: the token reads as initialised with an
// empty label and can be initialised again.
TEST_F(Lifecycle, HalfInitialisedTokenCanBeInitialisedAgain)
{
    CK_UTF8CHAR label[32];
    Label32("again", label);
    ASSERT_EQ(Sim("fail 1 CreateFile 1"), 0);
    EXPECT_EQ(f->C_InitToken(1, Pin(kSoPin), 8, label), static_cast<CK_RV>(CKR_FUNCTION_FAILED));
    CK_TOKEN_INFO info{};
    ASSERT_EQ(f->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(LabelOf(info), "");
    EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
    ASSERT_EQ(f->C_InitToken(1, Pin(kSoPin), 8, label), CKR_OK);
    ASSERT_EQ(f->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(LabelOf(info), "again");
}

// One device failure at a time, through the entry points that reach the
// operation: the application always gets a CK_RV (the device's general
// failure is CKR_FUNCTION_FAILED), and the next call sees the token as it
// is.
TEST_F(Lifecycle, DeviceFailuresBecomeCkrCodesAndDoNotStick)
{
    struct Ctx {
        CK_FUNCTION_LIST* f;
        CK_SESSION_HANDLE h;
    };
    struct Case {
        const char* operation;
        bool soLogin;  // the session is logged in as SO first (else as user)
        std::function<CK_RV(Ctx&)> call;
    };
    CK_UTF8CHAR label[32];
    Label32("one", label);
    const std::vector<Case> cases = {
        {"LockDevice", false, [](Ctx& c) { CK_SESSION_INFO i; return c.f->C_GetSessionInfo(c.h, &i); }},
        {"LockDevice", false, [](Ctx& c) { return c.f->C_Logout(c.h); }},
        {"LockDevice", false, [](Ctx& c) { CK_BYTE b[8]; return c.f->C_GenerateRandom(c.h, b, 8); }},
        {"LockDevice", false, [](Ctx& c) { return c.f->C_SetPIN(c.h, Pin(kUserPin), 8, Pin(kUserPin), 8); }},
        {"LockDevice", true, [](Ctx& c) { return c.f->C_InitPIN(c.h, Pin(kUserPin), 8); }},
        {"GenRandom", false, [](Ctx& c) { CK_BYTE b[8]; return c.f->C_GenerateRandom(c.h, b, 8); }},
        {"ChangePIN", false, [](Ctx& c) { return c.f->C_SetPIN(c.h, Pin(kUserPin), 8, Pin(kUserPin), 8); }},
        {"UnblockPIN", true, [](Ctx& c) { return c.f->C_InitPIN(c.h, Pin(kUserPin), 8); }},
        {"VerifyPIN", false, [](Ctx& c) {
             c.f->C_Logout(c.h);
             return c.f->C_Login(c.h, CKU_USER, Pin(kUserPin), 8);
         }},
        {"LockDevice", false, [](Ctx& c) { CK_TOKEN_INFO i; return c.f->C_GetTokenInfo(1, &i); }},
        {"GetDeviceInfo", false, [](Ctx& c) { CK_TOKEN_INFO i; return c.f->C_GetTokenInfo(1, &i); }},
        {"OpenApplication", false, [](Ctx& c) { CK_TOKEN_INFO i; return c.f->C_GetTokenInfo(1, &i); }},
        {"OpenFile", false, [](Ctx& c) { CK_TOKEN_INFO i; return c.f->C_GetTokenInfo(1, &i); }},
        {"ReadFile", false, [](Ctx& c) { CK_TOKEN_INFO i; return c.f->C_GetTokenInfo(1, &i); }},
        {"LockDevice", false, [](Ctx& c) { CK_SLOT_INFO i; return c.f->C_GetSlotInfo(1, &i); }},
    };
    // Token initialisation needs the slot without sessions.
    const std::vector<const char*> initCases = {"LockDevice", "GetDeviceInfo", "OpenApplication",
                                               "DeleteApplication", "CreateApplication",
                                               "VerifyPIN", "CreateFile", "WriteFile"};
    const auto checkToken = [&](const char* what) {
        SCOPED_TRACE(what);
        CK_TOKEN_INFO info{};
        ASSERT_EQ(f->C_GetTokenInfo(1, &info), CKR_OK);
        EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
        CK_SLOT_INFO slot{};
        ASSERT_EQ(f->C_GetSlotInfo(1, &slot), CKR_OK);
        EXPECT_NE(slot.flags & CKF_TOKEN_PRESENT, 0u);
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        Ctx ctx{f, Open()};
        ASSERT_EQ(f->C_Login(ctx.h, c.soLogin ? CKU_SO : CKU_USER, Pin(c.soLogin ? kSoPin : kUserPin), 8),
                  CKR_OK);
        ASSERT_EQ(Sim(std::string("fail 1 ") + c.operation + " 1"), 0);
        EXPECT_EQ(c.call(ctx), static_cast<CK_RV>(CKR_FUNCTION_FAILED));
        EXPECT_EQ(c.call(ctx), CKR_OK) << "the failure stuck";
        checkToken(c.operation);
        EXPECT_EQ(f->C_CloseSession(ctx.h), CKR_OK);
    }
    for (const char* operation : initCases) {
        SCOPED_TRACE(operation);
        ASSERT_EQ(Sim(std::string("fail 1 ") + operation + " 1"), 0);
        const CK_RV rv = f->C_InitToken(1, Pin(kSoPin), 8, label);
        EXPECT_EQ(rv, static_cast<CK_RV>(CKR_FUNCTION_FAILED));
        EXPECT_EQ(f->C_InitToken(1, Pin(kSoPin), 8, label), CKR_OK) << "the failure stuck";
        checkToken(operation);
    }
}

// A failed read of the device information when the token is first seen is
// not taken for "no token": the next call asks the device again.
TEST_F(Lifecycle, FailedDeviceInformationAtStartIsReadAgain)
{
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(Sim("fail 1 GetDeviceInfo 1"), 0);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_INFO slot{};
    ASSERT_EQ(f->C_GetSlotInfo(1, &slot), CKR_OK);
    EXPECT_NE(slot.flags & CKF_TOKEN_PRESENT, 0u);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(f->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(LabelOf(info), "one");

    // While the failure lasts, the call reports it; then it recovers.
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(Sim("fail 1 GetDeviceInfo 3"), 0);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_RV rv = CKR_GENERAL_ERROR;
    for (int i = 0; i < 4 && rv != CKR_OK; ++i) {
        rv = f->C_GetSlotInfo(1, &slot);
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_FUNCTION_FAILED) << std::hex << rv;
    }
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_NE(slot.flags & CKF_TOKEN_PRESENT, 0u);
}

// Runs the exit-handler program; its output, and its status through *status.
std::string RunExitProgram(const std::string& mode, int* status)
{
    const std::string command =
        BuildDir() + "/tests/lifecycle_exit_calls " + BuildDir() + " " + mode + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr)
        out += line;
    *status = pclose(pipe);
    return out;
}

// Calls made after the module's exit work (here by an exit handler that the
// application registered before it loaded the module) get an error code,
// never a crash.
TEST(LifecycleExit, CallsAfterExitWorkFailCleanly)
{
    ASSERT_NE(LoadModule(), nullptr);  // the private token directory
    Sim("delete 1");
    ASSERT_EQ(Sim("create 1"), 0);
    const std::string late =
        "C_CloseSession 0x190\nC_CloseAllSessions 0x190\nC_Logout 0x190\n"
        "C_GetTokenInfo 0x190\nC_GetSlotList 0x190\nC_GenerateRandom 0x190\n"
        "C_Initialize 0x6\nC_Finalize 0x190\n";
    for (const std::string mode : {"", "finalize"}) {
        SCOPED_TRACE(mode);
        int status = -1;
        const std::string out = RunExitProgram(mode, &status);
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 0) << out;
        EXPECT_EQ(out, "C_SetTokenInfo 0xa\nmain done\n" + late);
    }
}

}  // namespace
