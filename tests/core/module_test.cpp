// The built module as an application sees it: loaded with dlopen, driven
// through C_GetFunctionList, against simulated tokens in a private directory.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "newpkcs11/source/abi/abi_functions.h"

namespace {

namespace fs = std::filesystem;

// Tests of the built TalvoPkcs.so from outside: its exports, its argument checks at the 32-bit
// boundary, token removal, and the text it traces. ModuleEnvironment sets up one private token
// directory with tokens in slots 1 and 2 and loads the module once per process; ModuleFixture then
// initialises the library before each test and finalises it afterwards. The tests share the two
// tokens, so a test that removes one has to insert it again. Tool and module are looked up in
// TALVO_BUILD_DIR, or in the current directory when that is unset.
std::string BuildDir()
{
    const char* dir = std::getenv("TALVO_BUILD_DIR");
    return dir != nullptr ? dir : ".";
}

// Returns what the command prints and drops its exit status. A command that could not run gives an
// empty string, so a caller that looks for the absence of something must first show that there was
// output at all.
std::string RunCommand(const std::string& command)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return out;
    std::array<char, 512> buf{};
    // A line longer than the buffer arrives in pieces of up to 511 characters, and appending them
    // restores it.
    while (fgets(buf.data(), buf.size(), pipe.get()) != nullptr)
        out += buf.data();
    return out;
}

// One private token directory and one load of the module for the process.
// A failed set-up fails every test that needs it.
class ModuleEnvironment {
public:
    static bool Ready()
    {
        // A function-local static is initialised once, even with several threads, so the set-up
        // runs at most once and a failure is remembered instead of being tried again.
        static const bool ready = Load();
        return ready;
    }
    static int Sim(const std::string& args)
    {
        // system gives 0 only when the tool ran and exited with 0, so callers compare with 0 and
        // need not decode the wait status. The tool inherits TALVO_SIM_DIR from this process and
        // so works on the private tokens.
        return std::system((BuildDir() + "/talvo-sim " + args + " >/dev/null").c_str());
    }

    static inline void* s_handle = nullptr;
    static inline CK_FUNCTION_LIST* s_list = nullptr;
    static inline std::string s_simDir;

private:
    static bool Load()
    {
        // A writable array, since mkdtemp replaces the X characters in place; afterwards tmpl
        // holds the real directory name.
        char tmpl[] = "/tmp/talvo-core-module-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return false;
        s_simDir = tmpl;
        // Registered before the steps that can still fail, so the directory goes in those cases
        // too. atexit takes a plain function pointer, so the lambda captures nothing and reaches
        // the path through the static member.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(s_simDir, ec);
        });
        // Has to precede the first Sim call: without it the tool would create its tokens in the
        // user's own state directory.
        setenv("TALVO_SIM_DIR", tmpl, 1);
        if (Sim("create 1 --label one") != 0 || Sim("create 2 --label two") != 0)
            return false;
        // RTLD_NOW makes an unresolved function fail here instead of in the middle of a test.
        // RTLD_LOCAL keeps the module's symbols out of the global scope, so the test reaches them
        // through the handle. The handle is not closed, which keeps s_list valid for the whole
        // run.
        s_handle = dlopen((BuildDir() + "/TalvoPkcs.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (s_handle == nullptr)
            return false;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(s_handle, "C_GetFunctionList"));
        return get != nullptr && get(&s_list) == CKR_OK;
    }
};

class ModuleFixture : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so the bodies can use f without
        // testing it.
        ASSERT_TRUE(ModuleEnvironment::Ready());
        f = ModuleEnvironment::s_list;
        // With no arguments the library gets no mutex callbacks and no locking flags from the
        // application.
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override { f->C_Finalize(nullptr); }
    CK_FUNCTION_LIST* f = nullptr;
};

// Uses no fixture, so the calls at the end are made without a C_Initialize of this test.
TEST(ModuleExports, FunctionListAndExportsAreTheSameSixtyEight)
{
    ASSERT_TRUE(ModuleEnvironment::Ready());
    CK_FUNCTION_LIST* list = ModuleEnvironment::s_list;
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 1);
    // Behind the version the list consists of function pointers alone, so they can be walked as an
    // array that starts at C_Initialize.
    const void* const* slots = reinterpret_cast<const void* const*>(&list->C_Initialize);
    int i = 0;
// Run once per name in P11_FUNCTION_LIST, in order: slot i must hold the address exported under
// the i-th name, so two swapped entries fail under their own names. The null test is separate
// because a missing export and an empty slot would compare equal.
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
        // Without a final newline `end` is npos; the count passed to substr is then huge and is
        // cut to the rest of the string, and the step below ends the loop.
        const size_t end = symbols.find('\n', start);
        const std::string name = symbols.substr(start, end - start);
        if (!name.empty())
            names.insert(name);
        start = end == std::string::npos ? symbols.size() : end + 1;
    }
    // The 68 functions of the list plus C_SetTokenInfo. The prefix test below keeps a stray symbol
    // from hiding within the right total.
    EXPECT_EQ(names.size(), 69u);
    for (const std::string& name : names)
        EXPECT_EQ(name.rfind("C_", 0), 0u) << name;
    EXPECT_TRUE(names.count("C_SetTokenInfo"));

    // The module reads no environment variable: it imports nothing that
    // could read one.
    const std::string imports =
        RunCommand("nm -D --undefined-only '" + BuildDir() + "/TalvoPkcs.so' | awk '{print $2}'");
    // Shows that nm really listed the imports; on empty output the searches below would find
    // nothing and pass.
    EXPECT_NE(imports.find("pthread"), std::string::npos) << "no imports listed:\n" << imports;
    for (const char* reader :
         {"getenv", "secure_getenv", "__libc_secure_getenv", "environ", "__environ", "_environ"}) {
        // The newline in front anchors the match to a whole name, so "getenv" is not found inside
        // "secure_getenv". The name may end in a newline or, when the symbol carries a version, in
        // "@"; both are searched for.
        const std::string line = std::string("\n") + reader;
        EXPECT_EQ(("\n" + imports).find(line + "\n"), std::string::npos) << reader;
        EXPECT_EQ(("\n" + imports).find(line + "@"), std::string::npos) << reader;
    }

    CK_C_GetFunctionList get = list->C_GetFunctionList;
    EXPECT_EQ(get(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(list->C_CancelFunction(1), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(list->C_GetFunctionStatus(1), CKR_FUNCTION_NOT_PARALLEL);
}

TEST_F(ModuleFixture, InfoThroughTheBoundary)
{
    CK_INFO info;
    // Filled with a pattern so that a field the module leaves unwritten cannot pass for the
    // expected zero or blank.
    std::memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 1);
    // These fields are 32 bytes padded with blanks and have no terminating zero, hence the
    // explicit length: 16 characters of name and 16 blanks here, 20 and 12 for the description
    // below.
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
    // Cut to 32 bits the extra bit would vanish and leave plain CKF_SERIAL_SESSION, a valid
    // request. The refusal shows that the upper half is looked at.
    EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | (CK_ULONG{1} << 40), nullptr, nullptr,
                               &h),
              CKR_ARGUMENTS_BAD);
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    // The handle must be 1 for the next checks to mean anything: `wide` cut to 32 bits is then the
    // handle of this open session, and accepting it would query or close that session.
    EXPECT_EQ(h, 1u);
    CK_SESSION_INFO info{};
    EXPECT_EQ(f->C_GetSessionInfo(wide, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_CloseSession(wide), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_GenerateRandom(h, nullptr, wide), CKR_ARGUMENTS_BAD);
    // Templates pass the attribute conversion first: a CK_ULONG value that is
    // not a native CK_ULONG never reaches the entry point.
    CK_ULONG objectClass = CKO_DATA;
    // Four bytes are half of a 64-bit CK_ULONG. The value itself is a valid class, so the length
    // is the only thing to refuse.
    CK_ATTRIBUTE shortClass{CKA_CLASS, &objectClass, 4};
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(f->C_CreateObject(h, &shortClass, 1, &object), CKR_ATTRIBUTE_VALUE_INVALID);
    // Only the length is wide; CKM_SHA_1 itself is a mechanism that a later test starts without
    // trouble.
    CK_MECHANISM wideParam{CKM_SHA_1, nullptr, wide};
    EXPECT_EQ(f->C_DigestInit(h, &wideParam), CKR_ARGUMENTS_BAD);

    // Lengths and IDs come back as full CK_ULONGs.
    CK_ULONG count = ~CK_ULONG{0};
    // All bits are set beforehand, so a module that stored just the low 32 bits would leave
    // 0xFFFFFFFF00000002 and not 2.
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
    // A failed call leaves the caller's length exactly as it was.
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    count = wide;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, ids, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(count, wide);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // C_Finalize ended the earlier session, so the handle has to be opened afresh before it is
    // used again.
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    ASSERT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 1u);
    // Read-only because CKF_RW_SESSION was not given, and public because nobody has logged in.
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(info.ulDeviceError, 0u);
}

// A length or count the module cannot narrow to 32 bits is refused at the
// boundary before the entry point runs; the refusal still ends the
// operation the call was meant for, as the entry point's own refusal of a
// NULL argument does, so the next call of that operation finds none. Each
// case shows too that the following call is one the running operation
// takes, and that the refusal ends an operation after any update as well.
TEST_F(ModuleFixture, WideLengthsEndTheOperationTheyWereFor)
{
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    // `type` and `value` are the lambda's own copies; the template points into them, and they live
    // until C_CreateObject has returned. CKA_PRIVATE is false, which lets the key be made and used
    // without a login.
    auto makeKey = [&](CK_KEY_TYPE type, std::vector<CK_BYTE> value) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_PRIVATE, &no, sizeof no},
                            {CKA_ENCRYPT, &yes, sizeof yes},
                            {CKA_DECRYPT, &yes, sizeof yes},
                            {CKA_SIGN, &yes, sizeof yes},
                            {CKA_VERIFY, &yes, sizeof yes},
                            {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(f->C_CreateObject(h, t, std::size(t), &key), CKR_OK);
        return key;
    };
    // The bytes are hexadecimal 01 23 45 67 89 AB CD EF, each with the odd parity of a DES key.
    const CK_OBJECT_HANDLE desKey = makeKey(CKK_DES, {1, 35, 69, 103, 137, 171, 205, 239});
    const CK_OBJECT_HANDLE macKey = makeKey(CKK_GENERIC_SECRET, std::vector<CK_BYTE>(20, 0x0B));
    // ECB without padding takes whole blocks of 8 bytes, which is why the encrypt and decrypt
    // cases below use length 8 while the digest and MAC cases can use 3.
    CK_MECHANISM desEcb{CKM_DES_ECB, nullptr, 0};
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    CK_MECHANISM hmac{CKM_SHA_1_HMAC, nullptr, 0};

    // The low 32 bits of both values are zero, so a module that merely cut them would see an empty
    // input and might accept it.
    const CK_ULONG k32 = CK_ULONG{1} << 32;
    const CK_ULONG k40 = CK_ULONG{1} << 40;
    CK_BYTE in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CK_BYTE sig[20] = {};  // no MAC of anything
    CK_BYTE out[64];
    CK_ULONG outLen = 0;
    using DataFn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
    using PartFn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
    // These helpers build a call to be made later, so what describes the call is copied into the
    // returned lambda, while the handle and the buffers are shared by reference and outlive the
    // table. outLen is set again on each call because the call before may have changed it.
    auto data = [&](DataFn fn, CK_ULONG length) {
        return [&, fn, length] {
            outLen = sizeof out;
            return fn(h, in, length, out, &outLen);
        };
    };
    auto part = [&](PartFn fn, CK_BYTE* buffer, CK_ULONG length) {
        return [&, fn, buffer, length] { return fn(h, buffer, length); };
    };
    auto verify = [&](CK_ULONG dataLength, CK_ULONG sigLength) {
        return [&, dataLength, sigLength] {
            return f->C_Verify(h, in, dataLength, sig, sigLength);
        };
    };
    auto recover = [&](CK_ULONG sigLength) {
        return [&, sigLength] {
            outLen = sizeof out;
            return f->C_VerifyRecover(h, sig, sigLength, out, &outLen);
        };
    };
    const std::function<CK_RV()> encrypt = [&] { return f->C_EncryptInit(h, &desEcb, desKey); };
    const std::function<CK_RV()> decrypt = [&] { return f->C_DecryptInit(h, &desEcb, desKey); };
    const std::function<CK_RV()> digest = [&] { return f->C_DigestInit(h, &sha1); };
    const std::function<CK_RV()> sign = [&] { return f->C_SignInit(h, &hmac, macKey); };
    const std::function<CK_RV()> check = [&] { return f->C_VerifyInit(h, &hmac, macKey); };
    const std::function<CK_RV()> signRecover = [&] {
        return f->C_SignRecoverInit(h, &hmac, macKey);
    };
    const std::function<CK_RV()> verifyRecover = [&] {
        return f->C_VerifyRecoverInit(h, &hmac, macKey);
    };

    // One row per entry point. `start` begins an operation, `wide` is the refused call, and `next`
    // is an ordinary call that reveals whether the operation is still running: nextWhenRunning if
    // so, CKR_OPERATION_NOT_INITIALIZED if not.
    struct Case {
        const char* name;
        std::function<CK_RV()> start;
        std::function<CK_RV()> wide;  // refused: CKR_ARGUMENTS_BAD unless said
        std::function<CK_RV()> next;  // the call the operation would have taken
        // Need not be a success. For C_Verify it is CKR_SIGNATURE_INVALID, since the all-zero
        // signature does not match, but that answer can come only from a verification that was
        // running.
        CK_RV nextWhenRunning;
        CK_RV wideResult = CKR_ARGUMENTS_BAD;
    };
    // In each row the wide call and the following one belong to the same operation and, apart from
    // C_DigestKey, differ only in a length.
    const Case cases[] = {
        {"C_Encrypt", encrypt, data(f->C_Encrypt, k32), data(f->C_Encrypt, 8), CKR_OK},
        {"C_EncryptUpdate", encrypt, data(f->C_EncryptUpdate, k40), data(f->C_EncryptUpdate, 8),
         CKR_OK},
        {"C_Decrypt", decrypt, data(f->C_Decrypt, k32), data(f->C_Decrypt, 8), CKR_OK},
        {"C_DecryptUpdate", decrypt, data(f->C_DecryptUpdate, k32), data(f->C_DecryptUpdate, 8),
         CKR_OK},
        {"C_Digest", digest, data(f->C_Digest, k32), data(f->C_Digest, 3), CKR_OK},
        {"C_DigestUpdate", digest, part(f->C_DigestUpdate, in, k32),
         part(f->C_DigestUpdate, in, 3), CKR_OK},
        // A handle above 32 bits names nothing (cut to 32 bits it would be
        // the MAC key): the entry point refuses it and ends the digest.
        {"C_DigestKey", digest, [&] { return f->C_DigestKey(h, k32 | macKey); },
         part(f->C_DigestUpdate, in, 3), CKR_OK, CKR_KEY_HANDLE_INVALID},
        {"C_Sign", sign, data(f->C_Sign, k32), data(f->C_Sign, 3), CKR_OK},
        {"C_SignUpdate", sign, part(f->C_SignUpdate, in, k32), part(f->C_SignUpdate, in, 3),
         CKR_OK},
        {"C_Verify signature length", check, verify(3, k32), verify(3, sizeof sig),
         CKR_SIGNATURE_INVALID},
        {"C_Verify data length", check, verify(k32, sizeof sig), verify(3, sizeof sig),
         CKR_SIGNATURE_INVALID},
        {"C_VerifyUpdate", check, part(f->C_VerifyUpdate, in, k32),
         part(f->C_VerifyUpdate, in, 3), CKR_OK},
        {"C_VerifyFinal", check, part(f->C_VerifyFinal, sig, k32),
         part(f->C_VerifyFinal, sig, sizeof sig), CKR_SIGNATURE_INVALID},
        // The MAC family recovers nothing: its answer still shows that the
        // operation was running.
        {"C_SignRecover", signRecover, data(f->C_SignRecover, k32), data(f->C_SignRecover, 3),
         CKR_MECHANISM_INVALID},
        {"C_VerifyRecover", verifyRecover, recover(k32), recover(sizeof sig),
         CKR_MECHANISM_INVALID},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, as the checks below are the same lines for all rows.
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.start(), CKR_OK);
        EXPECT_EQ(c.wide(), c.wideResult);
        // The refusal straight after the start must have ended the operation.
        EXPECT_EQ(c.next(), CKR_OPERATION_NOT_INITIALIZED);
        // Started again to prove that `next` is acceptable in itself; otherwise the check above
        // could pass for a call that fails in any state.
        ASSERT_EQ(c.start(), CKR_OK);
        EXPECT_EQ(c.next(), c.nextWhenRunning);
        // After an update that kept the operation, or after its end.
        EXPECT_EQ(c.wide(), c.wideResult);
        // Holds for both kinds of row. After C_EncryptUpdate the operation was still running and
        // the wide call ended it; after C_Encrypt it was already over, and the wide call was
        // refused for its argument all the same.
        EXPECT_EQ(c.next(), CKR_OPERATION_NOT_INITIALIZED);
    }
    // Only the operation of the call: a digest runs on past a wide C_Sign.
    ASSERT_EQ(digest(), CKR_OK);
    EXPECT_EQ(data(f->C_Sign, k32)(), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(data(f->C_Digest, 3)(), CKR_OK);
}

TEST_F(ModuleFixture, SlotsAndPresentTokens)
{
    CK_ULONG count = 0;
    ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    // CK_FALSE counts slots without a token too, so the number is at least the two that hold one.
    EXPECT_GE(count, 2u);
    CK_SLOT_INFO info{};
    ASSERT_EQ(f->C_GetSlotInfo(1, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 11), "Talvo slot ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 6), "Talvo ");
    EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    // 0 and 33 lie just outside the slots 1 to 32.
    EXPECT_EQ(f->C_GetSlotInfo(0, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f->C_GetSlotInfo(33, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f->C_GetSlotInfo(5, nullptr), CKR_ARGUMENTS_BAD);
    // No session is open here: the function answers that it is not supported without looking at
    // the handle or the null pointers.
    EXPECT_EQ(f->C_GetOperationState(1, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(ModuleFixture, RemovalAndInsertionReachTheApplication)
{
    CK_SLOT_ID slot = 0;
    // Events of the start are the initial insertions; take them first.
    while (f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
    }
    // One session on each token, so that the test can tell the end of the sessions in one slot
    // from the end of them all.
    CK_SESSION_HANDLE h1 = 0;
    CK_SESSION_HANDLE h2 = 0;
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h1), CKR_OK);
    ASSERT_EQ(f->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h2), CKR_OK);

    // The change is made by another process, so the module has to notice it through the device
    // library and not through a call of its own.
    ASSERT_EQ(ModuleEnvironment::Sim("remove 1"), 0);
    // Flags of 0 make this call block until an event comes; that is why the start-up events had to
    // be drained first, or one of them would be taken for the removal.
    ASSERT_EQ(f->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);
    CK_SESSION_INFO info{};
    EXPECT_EQ(f->C_GetSessionInfo(h1, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_GetSessionInfo(h2, &info), CKR_OK);
    CK_SLOT_INFO slotInfo{};
    ASSERT_EQ(f->C_GetSlotInfo(1, &slotInfo), CKR_OK);
    EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);

    // Besides testing the insertion event this puts the shared token back, which later tests in
    // the same process need.
    ASSERT_EQ(ModuleEnvironment::Sim("insert 1"), 0);
    ASSERT_EQ(f->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);
    ASSERT_EQ(f->C_GetSlotInfo(1, &slotInfo), CKR_OK);
    EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
}

}  // namespace

namespace {

// The module reads no setting, so it traces into the user's own ring. This
// follows that ring with talvo-trace, showing only this process's records
// and consuming none, so that other processes using the ring at the same
// time (parallel tests, a viewer of the user's) neither disturb nor notice it.
class OwnRecordsViewer {
public:
    ~OwnRecordsViewer()
    {
        // The viewer has to be gone before its directory is removed, because it is still writing
        // there. After an explicit Stop this call finds m_pid at -1 and only reads the file.
        Stop();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    bool Start()
    {
        char tmpl[] = "/tmp/talvo-core-viewer-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return false;
        m_dir = tmpl;
        const std::string viewer = BuildDir() + "/talvo-trace";
        const std::string pid = std::to_string(getpid());
        const std::string out = m_dir + "/out";
        const std::string err = m_dir + "/err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output and error go to two files, so the wait below can watch for
        // the announcement without mixing it with the records.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT, 0600);
        // The pointers refer to strings that live until posix_spawn returns. The list must end in
        // a null pointer, and the cast is needed because the interface takes char* const[].
        const char* argv[] = {viewer.c_str(), "--follow", "--peek", "--pid", pid.c_str(), nullptr};
        const int rc = posix_spawn(&m_pid, viewer.c_str(), &actions, nullptr,
                                   const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            // After a failed spawn the content of m_pid is unspecified; -1 keeps Stop from
            // signalling some unrelated process.
            m_pid = -1;
            return false;
        }
        // It announces itself once attached; records from then on are its.
        for (int i = 0; i < 400; ++i) {
            if (ReadFile(err).find("reading") != std::string::npos)
                return true;
            // 400 rounds of 25 ms give the viewer about ten seconds to attach.
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // The child may still be running at this point; the destructor stops it.
        return false;
    }
    // Stops the viewer, which first prints what was committed until then.
    std::string Stop()
    {
        // The test for a positive value matters, because kill with -1 addresses every process the
        // user may signal.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            // Waiting until the viewer has exited makes its output file complete before it is
            // read, and leaves no zombie behind.
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        return ReadFile(m_dir + "/out");
    }

private:
    static std::string ReadFile(const std::string& path)
    {
        // A file that does not exist yet reads as an empty string, so the first polls in Start
        // simply find no announcement.
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string m_dir;
    pid_t m_pid = -1;
};

TEST_F(ModuleFixture, TraceTextsAndLevels)
{
    OwnRecordsViewer viewer;
    // Must be attached before the first call below, whose begin line is the first one expected.
    ASSERT_TRUE(viewer.Start());

    CK_INFO info{};
    ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
    CK_SLOT_INFO slotInfo{};
    EXPECT_EQ(f->C_GetSlotInfo(0, &slotInfo), CKR_SLOT_ID_INVALID);
    CK_SESSION_HANDLE h = 0;
    // Without CKF_SERIAL_SESSION the request is for a parallel session, which is refused. The
    // value of CKF_RW_SESSION is the "flags: 2" in the expected trace.
    EXPECT_EQ(f->C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    EXPECT_EQ(f->C_GetOperationState(h, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_Login(h, CKU_USER, nullptr, 0), CKR_PIN_INVALID);

    const std::string out = viewer.Stop();
    // The blanks on both sides keep process 123 from matching a line of process 1234.
    const std::string pid = " pid " + std::to_string(getpid()) + " ";
    // Each expected line: level and text, in order; other lines may come between.
    const char* const expected[] = {
        "L1 newpkcs11/source/interface/p11_general.cpp:* C_GetInfo()->begin",
        "L1 newpkcs11/source/interface/p11_general.cpp:* C_GetInfo()->end, [ret]rv: 0x00000000",
        "L1 newpkcs11/source/interface/p11_slot.cpp:* C_GetSlotInfo()->begin, [in]slotID: 0",
        "L3 newpkcs11/source/interface/p11_slot.cpp:* C_GetSlotInfo()->end, [ret]rv: 0x00000003",
        "L1 newpkcs11/source/interface/p11_session.cpp:* C_OpenSession()->begin, [in]slotID: 1, "
        "[in]flags: 2, [in]pApplication: 0x00000000",
        "L3 newpkcs11/source/interface/p11_session.cpp:* Session parallel not supported",
        "L3 newpkcs11/source/interface/p11_session.cpp:* C_OpenSession()->end, [ret]rv: 0x000000B4",
        "L1 newpkcs11/source/interface/p11_session.cpp:* C_OpenSession()->[out]*phSession: "
        "0x00000001",
        "L1 newpkcs11/source/interface/p11_session.cpp:* C_OpenSession()->end, [ret]rv: 0x00000000",
        "L3 newpkcs11/source/interface/p11_session.cpp:* C_GetOperationState(), [ret]rv: 0x00000054",
        "L1 newpkcs11/source/interface/p11_login.cpp:* C_Login()->begin, [in]hSession: "
        "0x00000001, [in]userType: 1, [in]ulPinLen: 0",
        "L3 newpkcs11/source/interface/p11_login.cpp:* C_Login()->end, [ret]rv: 0x000000A1",
    };
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        if (line.find(pid) != std::string::npos) {
            // "... pid P tid T L1 path:line text" -> "L1 path:* text"
            const size_t level = line.find(" L", line.find(" tid "));
            // A search that starts at npos gives npos again, so a line without one of the marks
            // falls through these steps and is dropped by the test below.
            const size_t colon = line.find(':', level);
            // What stands between the colon and this blank is the line number; it is replaced by
            // "*" so that moving code within the module's sources does not break the test.
            const size_t text = line.find(' ', colon);
            if (level != std::string::npos && colon != std::string::npos &&
                text != std::string::npos)
                lines.push_back(line.substr(level + 1, colon - level) + "*" + line.substr(text));
        }
        start = end == std::string::npos ? out.size() : end + 1;
    }
    size_t at = 0;
    for (const char* want : expected) {
        // Lines that are not expected are passed over, but `at` does not go back, so the expected
        // ones must appear in this order.
        while (at < lines.size() && lines[at] != want)
            ++at;
        EXPECT_LT(at, lines.size()) << "missing or out of order: " << want << "\n" << out;
        // Once the lines are used up every later text would fail as well, so only the first
        // missing one is reported.
        if (at == lines.size())
            break;
        // Steps past the matched line, so one record cannot satisfy two expectations.
        ++at;
    }
}

}  // namespace
