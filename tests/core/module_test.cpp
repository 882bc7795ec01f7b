// The built module as an application sees it: loaded with dlopen, driven
// through C_GetFunctionList, against simulated tokens in a private directory.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "newpkcs11/source/abi/abi_functions.h"

namespace {

namespace fs = std::filesystem;

std::string BuildDir()
{
    const char* dir = std::getenv("TALVO_BUILD_DIR");
    return dir != nullptr ? dir : ".";
}

std::string RunCommand(const std::string& command)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return out;
    std::array<char, 512> buf{};
    while (fgets(buf.data(), buf.size(), pipe.get()) != nullptr)
        out += buf.data();
    return out;
}

// One private token directory and one load of the module for the process.
class ModuleEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/talvo-core-module-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_simDir = tmpl;
        setenv("TALVO_SIM_DIR", tmpl, 1);
        ASSERT_EQ(Sim("create 1 --label one"), 0);
        ASSERT_EQ(Sim("create 2 --label two"), 0);
        s_handle = dlopen((BuildDir() + "/TalvoPkcs.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(s_handle, nullptr) << dlerror();
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(s_handle, "C_GetFunctionList"));
        ASSERT_NE(get, nullptr);
        ASSERT_EQ(get(&s_list), CKR_OK);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(s_simDir, ec);
    }
    static int Sim(const std::string& args)
    {
        return std::system((BuildDir() + "/talvo-sim " + args + " >/dev/null").c_str());
    }

    static inline void* s_handle = nullptr;
    static inline CK_FUNCTION_LIST* s_list = nullptr;
    static inline std::string s_simDir;
};

testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new ModuleEnvironment);

class ModuleFixture : public testing::Test {
protected:
    void SetUp() override
    {
        f = ModuleEnvironment::s_list;
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override { f->C_Finalize(nullptr); }
    CK_FUNCTION_LIST* f = nullptr;
};

TEST(ModuleExports, FunctionListAndExportsAreTheSameSixtyEight)
{
    CK_FUNCTION_LIST* list = ModuleEnvironment::s_list;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 1);
    const void* const* slots = reinterpret_cast<const void* const*>(&list->C_Initialize);
    int i = 0;
#define CHECK_SLOT(name)                                                   \
    EXPECT_EQ(slots[i], dlsym(ModuleEnvironment::s_handle, #name)) << #name; \
    EXPECT_NE(slots[i], nullptr) << #name;                                 \
    ++i;
    P11_FUNCTION_LIST(CHECK_SLOT)
#undef CHECK_SLOT
    EXPECT_EQ(i, 68);

    // Nothing but the 68 and C_SetTokenInfo is exported.
    const std::string symbols =
        RunCommand("nm -D --defined-only '" + BuildDir() + "/TalvoPkcs.so' | awk '{print $3}'");
    std::set<std::string> names;
    size_t start = 0;
    while (start < symbols.size()) {
        const size_t end = symbols.find('\n', start);
        const std::string name = symbols.substr(start, end - start);
        if (!name.empty())
            names.insert(name);
        start = end == std::string::npos ? symbols.size() : end + 1;
    }
    EXPECT_EQ(names.size(), 69u);
    for (const std::string& name : names)
        EXPECT_EQ(name.rfind("C_", 0), 0u) << name;
    EXPECT_TRUE(names.count("C_SetTokenInfo"));

    CK_C_GetFunctionList get = list->C_GetFunctionList;
    EXPECT_EQ(get(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(list->C_CancelFunction(1), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(list->C_GetFunctionStatus(1), CKR_FUNCTION_NOT_PARALLEL);
}

TEST_F(ModuleFixture, InfoThroughTheBoundary)
{
    CK_INFO info;
    std::memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
              "Talvo Technology" + std::string(16, ' '));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
              "Talvo PKCS#11 Module" + std::string(12, ' '));
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 0);
}

TEST_F(ModuleFixture, WideValuesAreRefusedOrNameNothing)
{
    const CK_ULONG wide = (CK_ULONG{1} << 32) | 1;  // would be 1 if cut to 32 bits
    CK_SLOT_INFO slotInfo{};
    EXPECT_EQ(f->C_GetSlotInfo(wide, &slotInfo), CKR_SLOT_ID_INVALID);
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_OpenSession(wide, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
              CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | (CK_ULONG{1} << 40), nullptr, nullptr,
                               &h),
              CKR_ARGUMENTS_BAD);
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    EXPECT_EQ(h, 1u);
    CK_SESSION_INFO info{};
    EXPECT_EQ(f->C_GetSessionInfo(wide, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_CloseSession(wide), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_GenerateRandom(h, nullptr, wide), CKR_ARGUMENTS_BAD);

    // Lengths and IDs come back as full CK_ULONGs.
    CK_ULONG count = ~CK_ULONG{0};
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    CK_SLOT_ID ids[4];
    std::memset(ids, 0xFF, sizeof(ids));
    count = 4;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 2u);
    EXPECT_EQ(ids[2], ~CK_SLOT_ID{0});  // nothing written past the count
    count = wide;  // room above 32 bits is just a large room
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 1u);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(info.ulDeviceError, 0u);
}

TEST_F(ModuleFixture, SlotsAndPresentTokens)
{
    CK_ULONG count = 0;
    ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_GE(count, 2u);
    CK_SLOT_INFO info{};
    ASSERT_EQ(f->C_GetSlotInfo(1, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 11), "Talvo slot ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 6), "Talvo ");
    EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    EXPECT_EQ(f->C_GetSlotInfo(0, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f->C_GetSlotInfo(33, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f->C_GetSlotInfo(5, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_GetOperationState(1, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(ModuleFixture, RemovalAndInsertionReachTheApplication)
{
    CK_SLOT_ID slot = 0;
    // Events of the start are the initial insertions; take them first.
    while (f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
    }
    CK_SESSION_HANDLE h1 = 0;
    CK_SESSION_HANDLE h2 = 0;
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h1), CKR_OK);
    ASSERT_EQ(f->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h2), CKR_OK);

    ASSERT_EQ(ModuleEnvironment::Sim("remove 1"), 0);
    ASSERT_EQ(f->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);
    CK_SESSION_INFO info{};
    EXPECT_EQ(f->C_GetSessionInfo(h1, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_GetSessionInfo(h2, &info), CKR_OK);
    CK_SLOT_INFO slotInfo{};
    ASSERT_EQ(f->C_GetSlotInfo(1, &slotInfo), CKR_OK);
    EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);

    ASSERT_EQ(ModuleEnvironment::Sim("insert 1"), 0);
    ASSERT_EQ(f->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);
    ASSERT_EQ(f->C_GetSlotInfo(1, &slotInfo), CKR_OK);
    EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
}

}  // namespace
