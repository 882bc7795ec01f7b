// Injected faults that let the call act (--acted) or tear a write (--torn),
// the fill of new files, and the state format that stores them: what the
// token holds afterwards, and what the caller is answered.
#include "tests/simtoken/simtoken_fixture.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

using simtest::RunSim;
using simtest::Verify;

constexpr uint32_t kCode = 0xC0450077u;  // answered by no call of its own
constexpr uint32_t kErrHandle = 0xC0450006u;
constexpr uint32_t kErrNotFound = 0xC0450020u;
constexpr uint32_t kErrExists = 0xC0450021u;
constexpr uint32_t kErrNoKey = 0xC0450022u;
constexpr uint32_t kErrNotLocked = 0xC0450026u;

const std::string kCodeText = "0xC0450077";

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
const uint8_t* Pin(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

// The library's own table, for an out-argument the binder's wrappers do not
// pass on (Dev_CreateContainer gives the device no handle pointer).
const DeviceFunctionList& Table()
{
    static const DeviceFunctionList table = [] {
        DeviceFunctionList t{};
        t.word1 = 1;
        t.word2 = 2;
        void* lib = dlopen(simtest::SimLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
        auto getter = lib != nullptr
            ? reinterpret_cast<PFN_DevGetFunctionList>(dlsym(lib, kDevGetterName))
            : nullptr;
        if (getter == nullptr || getter(&t) != 0)
            t = DeviceFunctionList{};
        return t;
    }();
    return table;
}

// A token with the user logged in on m_app, the 8-byte file "f" holding
// "ABCDEFGH" and the empty container "K", open as m_c.
class SimFaultTest : public SimLoggedInTest {
protected:
    void SetUp() override
    {
        SimLoggedInTest::SetUp();
        ASSERT_EQ(Dev_CreateFile(m_app, "f", 8, 0, 0, 0), 0u);
        ASSERT_EQ(WriteWhole(m_app, "f", Bytes("ABCDEFGH")), 0u);
        ASSERT_EQ(Dev_CreateContainer(m_app, "K"), 0u);
        ASSERT_EQ(Dev_OpenContainer(m_app, "K", &m_c), 0u);
    }

    // Slot 1 made afresh, as SetUp leaves it.
    void Fresh()
    {
        Dev_CloseHandle(m_app);
        m_app = 0;
        ASSERT_EQ(RunSim({"delete", "1"}), 0);
        SetUp();
    }

    // Arms a fault of slot 1 with kCode and the further arguments.
    static int Arm(const std::string& op, const std::vector<std::string>& more)
    {
        std::vector<std::string> args = {"fail", "1", op, "--code", kCodeText};
        args.insert(args.end(), more.begin(), more.end());
        return RunSim(args);
    }

    // The tool stores the state it read from the file, which moves the
    // device's generation: the library reads the file again. What a check
    // then sees is what the call stored, not only what it kept in memory.
    static void ReloadFromDisk() { ASSERT_EQ(RunSim({"fail", "1", "DeviceControl", "0"}), 0); }

    uint32_t WriteAt(const char* name, uint32_t offset, const std::string& data)
    {
        DevHandle f = 0;
        uint32_t rc = Dev_OpenFile(m_app, name, &f);
        if (rc == 0)
            rc = Dev_WriteFile(f, reinterpret_cast<const uint8_t*>(data.data()), offset,
                               static_cast<uint32_t>(data.size()));
        Dev_CloseHandle(f);
        return rc;
    }
    std::string Content(const char* name)
    {
        std::vector<uint8_t> got;
        const uint32_t rc = ReadWhole(m_app, name, &got);
        return rc == 0 ? std::string(got.begin(), got.end()) : "read failed " + std::to_string(rc);
    }
    std::vector<uint8_t> Cert(uint32_t spec)
    {
        uint8_t buf[1024];
        uint32_t len = sizeof(buf);
        if (Dev_ExportCertificate(m_c, spec, buf, &len) != 0)
            return {};
        return {buf, buf + len};
    }
    uint8_t KeyBits(uint32_t spec)
    {
        DeviceContainerInfo ci{};
        return Dev_GetContainerInfo(m_c, &ci) == 0 ? ContainerInfo_KeyBits(ci, spec) : 0xFF;
    }

    DevHandle m_c = 0;
};

// --acted on a call that stores a change: the change is made and stored as
// on success, and the answer is the code, also when the work failed.
TEST_F(SimFaultTest, ActedChangesAreStoredAndAnsweredWithTheCode)
{
    const std::vector<uint8_t> cert(300, 0x30);
    simtest::Pkey key = simtest::GenerateRsaKey(1024);
    const std::vector<uint8_t> pri = simtest::PrivateBlob(key.get());
    const std::vector<uint8_t> pub(pri.begin(), pri.begin() + 140);
    ASSERT_EQ(pri.size(), 588u);
    DevHandle other = 0;    // an application handle without a verified PIN
    DevHandle madeC = 0;    // the handle CreateContainer filled in
    const auto openOther = [&] { return Dev_OpenApplication(1, simtest::kApp, &other); };

    struct Case {
        const char* what;
        const char* op;
        std::function<void()> setup;  // before the fault is armed
        std::function<uint32_t()> call;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"CreateFile", "CreateFile", nullptr,
         [&] { return Dev_CreateFile(m_app, "new", 16, 0, 0, 0); },
         [&] {
             EXPECT_EQ(Content("new").size(), 16u);
             EXPECT_EQ(Dev_CreateFile(m_app, "new", 16, 0, 0, 0), kErrExists);
         }},
        // The call's own failure is not what the caller is told.
        {"CreateFile of a name in use", "CreateFile", nullptr,
         [&] { return Dev_CreateFile(m_app, "f", 3, 0, 0, 0); },
         [&] { EXPECT_EQ(Content("f"), "ABCDEFGH"); }},
        {"WriteFile", "WriteFile", nullptr, [&] { return WriteAt("f", 2, "wxyz"); },
         [&] { EXPECT_EQ(Content("f"), "ABwxyzGH"); }},
        {"DeleteFile", "DeleteFile", nullptr, [&] { return Dev_DeleteFile(m_app, "f"); },
         [&] {
             DevHandle f = 0;
             EXPECT_EQ(Dev_OpenFile(m_app, "f", &f), kErrNotFound);
         }},
        // The container is made, but the handle given out is closed again:
        // a caller told of a failure closes nothing.
        {"CreateContainer", "CreateContainer", nullptr,
         [&] { return Table().CreateContainer(m_app, "C2", &madeC); },
         [&] {
             DevHandle c = 0;
             EXPECT_EQ(Dev_OpenContainer(m_app, "C2", &c), 0u);
             DeviceContainerInfo ci{};
             EXPECT_EQ(Dev_GetContainerInfo(madeC, &ci), kErrHandle);
         }},
        {"DeleteContainer", "DeleteContainer", nullptr,
         [&] { return Dev_DeleteContainer(m_app, "K"); },
         [&] {
             DevHandle c = 0;
             EXPECT_EQ(Dev_OpenContainer(m_app, "K", &c), kErrNotFound);
         }},
        {"ImportCertificate", "ImportCertificate", nullptr,
         [&] { return Dev_ImportCertificate(m_c, 2, cert.data(), 300); },
         [&] { EXPECT_EQ(Cert(2), cert); }},
        {"DeleteCertificate", "DeleteCertificate",
         [&] { ASSERT_EQ(Dev_ImportCertificate(m_c, 1, cert.data(), 300), 0u); },
         [&] { return Dev_DeleteCertificate(m_c, 1); }, [&] { EXPECT_TRUE(Cert(1).empty()); }},
        {"ImportPublicKey", "ImportPublicKey", nullptr,
         [&] { return Dev_ImportPublicKey(m_c, 1, pub.data(), 140); },
         [&] { EXPECT_EQ(KeyBits(1), kContainerKeyPublic); }},
        {"ImportPrivateKey", "ImportPrivateKey", nullptr,
         [&] { return Dev_ImportPrivateKey(m_c, 2, pri.data(), 588); },
         [&] { EXPECT_EQ(KeyBits(2), kContainerKeyPublic | kContainerKeyPrivate); }},
        {"DeleteKey", "DeleteKey",
         [&] { ASSERT_EQ(Dev_ImportPrivateKey(m_c, 1, pri.data(), 588), 0u); },
         [&] { return Dev_DeleteKey(m_c, 1, true); },
         [&] { EXPECT_EQ(KeyBits(1), kContainerKeyPrivate); }},
        {"GenRsaKeyPair", "GenRsaKeyPair", nullptr,
         [&] { return Dev_GenRsaKeyPair(m_c, nullptr, nullptr, kDevAlgRsa1024, 2); },
         [&] { EXPECT_EQ(KeyBits(2), kContainerKeyPublic | kContainerKeyPrivate); }},
        // The token did verify: the handle has the user's rights.
        {"VerifyPIN", "VerifyPIN",
         [&] {
             ASSERT_EQ(Dev_CreateFile(m_app, "private", 2, 1, 1, 1), 0u);
             ASSERT_EQ(openOther(), 0u);
         },
         [&] { return Verify(other, simtest::kUserPin, kDevPinUser); },
         [&] {
             std::vector<uint8_t> got;
             EXPECT_EQ(ReadWhole(other, "private", &got), 0u);
         }},
        {"ChangePIN", "ChangePIN", nullptr,
         [&] { return Dev_ChangePIN(m_app, Pin(simtest::kUserPin), 8, Pin("4711"), 4, kDevPinUser); },
         [&] {
             ASSERT_EQ(openOther(), 0u);
             EXPECT_EQ(Verify(other, "4711", kDevPinUser), 0u);
         }},
        {"UnblockPIN", "UnblockPIN", nullptr,
         [&] { return Dev_UnblockPIN(m_app, Pin(simtest::kSoPin), 8, Pin("4711"), 4); },
         [&] {
             ASSERT_EQ(openOther(), 0u);
             EXPECT_EQ(Verify(other, "4711", kDevPinUser), 0u);
         }},
        {"DeleteApplication", "DeleteApplication",
         [&] { ASSERT_EQ(Verify(m_app, simtest::kSoPin, kDevPinSo), 0u); },
         [&] { return Dev_DeleteApplication(1, simtest::kApp); },
         [&] { EXPECT_EQ(openOther(), kDevErrNoApplication); }},
        {"CreateApplication", "CreateApplication",
         [&] {
             ASSERT_EQ(Verify(m_app, simtest::kSoPin, kDevPinSo), 0u);
             ASSERT_EQ(Dev_DeleteApplication(1, simtest::kApp), 0u);
         },
         [&] { return Dev_CreateApplication(1, simtest::kApp, Pin("so-pin"), 6, 6, Pin("user"), 4, 6, 3); },
         [&] {
             ASSERT_EQ(openOther(), 0u);
             EXPECT_EQ(Verify(other, "user", kDevPinUser), 0u);
         }},
    };
    ASSERT_NE(Table().CreateContainer, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        if (c.setup)
            c.setup();
        ASSERT_EQ(Arm(c.op, {"--acted"}), 0);
        EXPECT_EQ(c.call(), kCode);
        ReloadFromDisk();
        c.check();
        Dev_CloseHandle(other);
        other = 0;
    }
}

// --acted on a call that stores nothing is the plain failure: nothing is
// given back, no handle is made, and the next call works.
TEST_F(SimFaultTest, ActedOnCallsThatStoreNothingIsThePlainFailure)
{
    const std::vector<uint8_t> cert(300, 0x30);
    ASSERT_EQ(Dev_ImportCertificate(m_c, 1, cert.data(), 300), 0u);
    ASSERT_EQ(Dev_GenRsaKeyPair(m_c, nullptr, nullptr, kDevAlgRsa1024, 1), 0u);
    uint8_t buf[300];
    uint32_t len = 0;
    DevHandle h = 0;
    DeviceFileInfo fi{};
    DeviceContainerInfo ci{};
    uint8_t locked = 0;
    const uint8_t sessionKey[16] = {1};
    const DeviceSessionKeyRecord rec{kDevAlgSsf33, 0, sessionKey};

    struct Case {
        const char* op;
        std::function<uint32_t()> call;
        std::function<bool()> untouched;  // what the call would have given back
    };
    const auto noHandle = [&] { return h == 0; };
    const auto bufUntouched = [&] { return std::all_of(buf, buf + 300, [](uint8_t b) { return b == 0xEE; }); };
    const auto lenUntouched = [&] { return len == 300; };
    const Case cases[] = {
        {"OpenApplication", [&] { return Dev_OpenApplication(1, simtest::kApp, &h); }, noHandle},
        {"OpenFile", [&] { return Dev_OpenFile(m_app, "f", &h); }, noHandle},
        {"ReadFile",
         [&] {
             DevHandle f = 0;
             EXPECT_EQ(Dev_OpenFile(m_app, "f", &f), 0u);
             const uint32_t rc = Dev_ReadFile(f, buf, 0, 8);
             Dev_CloseHandle(f);
             return rc;
         },
         bufUntouched},
        {"GetFileInfo",
         [&] {
             DevHandle f = 0;
             EXPECT_EQ(Dev_OpenFile(m_app, "f", &f), 0u);
             const uint32_t rc = Dev_GetFileInfo(f, &fi);
             Dev_CloseHandle(f);
             return rc;
         },
         [&] { return FileInfo_Size(fi) == 0; }},
        {"EnumFiles", [&] { return Dev_EnumFiles(m_app, reinterpret_cast<char*>(buf), &len); },
         [&] { return lenUntouched() && bufUntouched(); }},
        {"OpenContainer", [&] { return Dev_OpenContainer(m_app, "K", &h); }, noHandle},
        {"GetContainerInfo", [&] { return Dev_GetContainerInfo(m_c, &ci); },
         [&] { return ContainerInfo_Name(ci).empty(); }},
        {"ExportCertificate", [&] { return Dev_ExportCertificate(m_c, 1, buf, &len); },
         [&] { return lenUntouched() && bufUntouched(); }},
        {"ExportPublicKey", [&] { return Dev_ExportPublicKey(m_c, 1, buf, &len); },
         [&] { return lenUntouched() && bufUntouched(); }},
        {"GetKeyHandle", [&] { return Dev_GetKeyHandle(m_c, 1, false, &h); }, noHandle},
        {"ImportSessionKey", [&] { return Dev_ImportSessionKey(1, &rec, 24, 1, &h); }, noHandle},
        {"GenRandom", [&] { return Dev_GenRandom(1, buf, 16); }, bufUntouched},
        // A failed lock holds nothing.
        {"LockDevice", [&] { return Dev_LockDevice(1, &locked); },
         [&] { return locked == 0 && Dev_UnlockDevice(1, 1) == kErrNotLocked; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        std::memset(buf, 0xEE, sizeof(buf));
        len = sizeof(buf);
        h = 0;
        fi = DeviceFileInfo{};
        ci = DeviceContainerInfo{};
        ASSERT_EQ(Arm(c.op, {"--acted"}), 0);
        EXPECT_EQ(c.call(), kCode);
        EXPECT_TRUE(c.untouched());
        len = sizeof(buf);
        EXPECT_EQ(c.call(), 0u);  // the fault is used up
        // Key handles are never closed by callers; the lock taken is let go.
        if (h != 0 && std::string(c.op) != "GetKeyHandle")
            Dev_CloseHandle(h);
        if (std::string(c.op) == "LockDevice") {
            EXPECT_EQ(Dev_UnlockDevice(1, 1), 0u);
        }
    }
}

// --torn BYTES: exactly the first BYTES bytes of the write reach the file,
// at the write's offset; the rest of the file is as it was.
TEST_F(SimFaultTest, TornWritesStoreTheirFirstBytesOnly)
{
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t offset;
        std::string data;
        std::string expect;
    };
    const Case cases[] = {
        {"none of it", "0", 2, "wxyz", "ABCDEFGH"},
        {"one byte", "1", 0, "12345678", "1BCDEFGH"},
        {"inside, at an offset", "2", 2, "wxyz", "ABwxEFGH"},
        {"up to the end of the file", "3", 5, "xyz", "ABCDExyz"},
        {"exactly the write", "4", 2, "wxyz", "ABwxyzGH"},
        {"past the write", "5", 2, "wxyz", "ABwxyzGH"},
        {"far past the write", "1000000", 0, "12345678", "12345678"},
        // A write the device refuses stores nothing, torn or not.
        {"past the end of the file", "1", 6, "wxyz", "ABCDEFGH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(WriteWhole(m_app, "f", Bytes("ABCDEFGH")), 0u);
        ASSERT_EQ(Arm("WriteFile", {"--torn", c.bytes}), 0);
        EXPECT_EQ(WriteAt("f", c.offset, c.data), kCode);
        ReloadFromDisk();
        EXPECT_EQ(Content("f"), c.expect);
    }
    // The next write is whole again.
    EXPECT_EQ(WriteAt("f", 0, "abcdefgh"), 0u);
    EXPECT_EQ(Content("f"), "abcdefgh");
}

// --after N lets N calls through before the new kinds fail, and COUNT
// calls fail each in the same way.
TEST_F(SimFaultTest, AfterAndCountWithTheNewKinds)
{
    ASSERT_EQ(Arm("WriteFile", {"2", "--after", "1", "--torn", "2"}), 0);
    ASSERT_EQ(Arm("CreateFile", {"2", "--after", "2", "--acted"}), 0);
    struct Step {
        std::function<uint32_t()> call;
        uint32_t expect;
        std::string content;  // of "f" afterwards
    };
    const Step steps[] = {
        {[&] { return WriteAt("f", 0, "11111111"); }, 0, "11111111"},
        {[&] { return WriteAt("f", 0, "22222222"); }, kCode, "22111111"},
        {[&] { return WriteAt("f", 4, "3333"); }, kCode, "22113311"},
        {[&] { return WriteAt("f", 0, "44444444"); }, 0, "44444444"},
        {[&] { return Dev_CreateFile(m_app, "a", 1, 0, 0, 0); }, 0, "44444444"},
        {[&] { return Dev_CreateFile(m_app, "b", 1, 0, 0, 0); }, 0, "44444444"},
        {[&] { return Dev_CreateFile(m_app, "c", 1, 0, 0, 0); }, kCode, "44444444"},
        {[&] { return Dev_CreateFile(m_app, "d", 1, 0, 0, 0); }, kCode, "44444444"},
        {[&] { return Dev_CreateFile(m_app, "e", 1, 0, 0, 0); }, 0, "44444444"},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(n++);
        EXPECT_EQ(s.call(), s.expect);
        EXPECT_EQ(Content("f"), s.content);
    }
    ReloadFromDisk();
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Content(name).size(), 1u);
    }
}

// Bad combinations are usage errors and arm nothing.
TEST_F(SimFaultTest, BadCombinationsAreRefused)
{
    struct Case {
        std::vector<std::string> args;
        int expect;
    };
    ASSERT_EQ(RunSim({"fill", "1", "off"}), 0);
    const Case cases[] = {
        {{"fail", "1", "ReadFile", "--torn", "3"}, 2},   // torn is for writes only
        {{"fail", "1", "CreateFile", "--torn", "0"}, 2},
        {{"fail", "1", "WriteFile", "--torn", "3", "--acted"}, 2},
        {{"fail", "1", "WriteFile", "--acted", "--torn", "3"}, 2},
        {{"fail", "1", "WriteFile", "--torn"}, 2},        // no BYTES
        {{"fail", "1", "WriteFile", "--torn", "-1"}, 2},
        {{"fail", "1", "WriteFile", "--torn", "1000001"}, 2},
        {{"fail", "1", "WriteFile", "--torn", "3x"}, 2},
        {{"fail", "1", "WriteFile", "--acted", "1000001"}, 2},  // COUNT out of range
        {{"fill", "1"}, 2},
        {{"fill", "1", "yes"}, 2},
        {{"fill", "1", "on", "off"}, 2},
        {{"fill", "9", "on"}, 1},                          // no device
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(RunSim(c.args), c.expect);
    }
    EXPECT_EQ(WriteAt("f", 0, "12345678"), 0u);
    EXPECT_EQ(Content("f"), "12345678");
    EXPECT_EQ(Dev_CreateFile(m_app, "n", 4, 0, 0, 0), 0u);
    EXPECT_EQ(Content("n"), std::string(4, '\0'));  // the fill stayed off
}

// With the fill on, a new file holds random non-zero bytes until written,
// and keeps them: they are stored, not drawn again at each read.
TEST_F(SimFaultTest, FilledNewFilesHoldNoZeroBytes)
{
    ASSERT_EQ(RunSim({"fill", "1", "on"}), 0);
    ASSERT_EQ(Dev_CreateFile(m_app, "n1", 64, 0, 0, 0), 0u);
    ASSERT_EQ(Dev_CreateFile(m_app, "n2", 64, 0, 0, 0), 0u);
    const std::string n1 = Content("n1"), n2 = Content("n2");
    ASSERT_EQ(n1.size(), 64u);
    EXPECT_EQ(n1.find('\0'), std::string::npos) << "zero byte in a new file";
    EXPECT_EQ(n2.find('\0'), std::string::npos) << "zero byte in a new file";
    EXPECT_NE(n1, n2);
    EXPECT_EQ(Content("f"), "ABCDEFGH");  // files that existed are untouched

    // A torn write into a new file: its first bytes, then the fill as it was.
    ASSERT_EQ(Arm("WriteFile", {"--torn", "3"}), 0);
    EXPECT_EQ(WriteAt("n1", 10, "xyz12345"), kCode);
    ReloadFromDisk();
    EXPECT_EQ(Content("n1"), n1.substr(0, 10) + "xyz" + n1.substr(13));
    EXPECT_EQ(Content("n2"), n2);

    ASSERT_EQ(RunSim({"fill", "1", "off"}), 0);
    ASSERT_EQ(Dev_CreateFile(m_app, "z", 16, 0, 0, 0), 0u);
    EXPECT_EQ(Content("z"), std::string(16, '\0'));
}

// ---------------------------------------------------------------- the state file

constexpr size_t kHeaderLen = 48;  // magic, version, body length, SHA-256

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Puts a body back under the version, with its length and digest, and
// renames it over the state file as the library does.
void WriteState(const std::string& path, uint32_t version, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> file(kHeaderLen);
    std::memcpy(file.data(), "TALVOSIM", 8);
    PutLe32(file, 8, version);
    PutLe32(file, 12, static_cast<uint32_t>(body.size()));
    unsigned int n = 32;
    ASSERT_EQ(EVP_Digest(body.data(), body.size(), file.data() + 16, &n, EVP_sha256(), nullptr), 1);
    file.insert(file.end(), body.begin(), body.end());
    std::ofstream(path + ".new", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

// Where a body's fill flag sits (format 3): after present (1 byte), epoch,
// generation and next object id (8 each), the serial (4-byte length, bytes)
// and the memory size (4). The fault count and the faults follow it; a
// fault is op, count, after, code (4 each), then kind (1) and torn length (4).
size_t FillAt(const std::vector<uint8_t>& body) { return 25 + 4 + DevLoadLe32(body.data() + 25) + 4; }
constexpr size_t kFaultLen = 21;

std::string ListLine(uint32_t slot)
{
    std::string out;
    EXPECT_EQ(RunSim({"list"}, &out), 0);
    const std::string key = std::to_string(slot) + "\t";
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        if (line.rfind(key, 0) == 0)
            return line;
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return "";
}

// A state file of format 2 (no fill flag, plain faults) is read, its faults
// hold, and the library writes it back in format 3.
TEST_F(SimFaultTest, StateOfTheSecondFormatIsReadAndWrittenBackInTheThird)
{
    ASSERT_EQ(RunSim({"create", "2", "--serial", "OLDFORMAT"}), 0);
    ASSERT_EQ(RunSim({"fail", "2", "GenRandom", "2", "--code", kCodeText}), 0);
    const std::string path = m_dir.StateFile(2);
    std::vector<uint8_t> file = ReadFileBytes(path);
    ASSERT_GT(file.size(), kHeaderLen);
    ASSERT_EQ(DevLoadLe32(file.data() + 8), 3u);
    std::vector<uint8_t> body(file.begin() + kHeaderLen, file.end());
    const size_t fill = FillAt(body);
    ASSERT_EQ(DevLoadLe32(body.data() + fill + 1), 1u);  // one fault
    const size_t kindAt = fill + 1 + 4 + 16;
    body.erase(body.begin() + kindAt, body.begin() + kindAt + 5);
    body.erase(body.begin() + fill);
    WriteState(path, 2, body);

    EXPECT_EQ(ListLine(2).rfind("2\tpresent\tOLDFORMAT\t", 0), 0u) << ListLine(2);
    uint8_t buf[4];
    EXPECT_EQ(Dev_GenRandom(2, buf, 4), kCode);
    EXPECT_EQ(DevLoadLe32(ReadFileBytes(path).data() + 8), 3u);
    EXPECT_EQ(Dev_GenRandom(2, buf, 4), kCode);
    EXPECT_EQ(Dev_GenRandom(2, buf, 4), 0u);
}

// The reader takes the new fields only in range: a state file with any of
// them out of range makes the device absent, with the reason.
TEST_F(SimFaultTest, NewFieldsOutOfRangeMakeTheStateCorrupt)
{
    ASSERT_EQ(RunSim({"create", "2", "--serial", "STRICT"}), 0);
    ASSERT_EQ(RunSim({"fail", "2", "WriteFile", "--torn", "5"}), 0);
    const std::string path = m_dir.StateFile(2);
    const std::vector<uint8_t> file = ReadFileBytes(path);
    ASSERT_GT(file.size(), kHeaderLen);
    const std::vector<uint8_t> body(file.begin() + kHeaderLen, file.end());
    const size_t fill = FillAt(body);
    const size_t fault = fill + 1 + 4;
    ASSERT_EQ(DevLoadLe32(body.data() + fault), 15u);  // WriteFile
    ASSERT_EQ(body[fault + 16], 2);                     // torn
    ASSERT_EQ(DevLoadLe32(body.data() + fault + 17), 5u);

    struct Case {
        const char* what;
        uint32_t version;
        std::function<void(std::vector<uint8_t>&)> change;
        const char* expect;  // the list line's end
    };
    const Case cases[] = {
        {"as written", 3, [](std::vector<uint8_t>&) {}, nullptr},
        {"fill flag 2", 3, [&](std::vector<uint8_t>& b) { b[fill] = 2; }, "corrupt: bad fill flag"},
        {"unknown kind", 3, [&](std::vector<uint8_t>& b) { b[fault + 16] = 3; },
         "corrupt: bad fault entry"},
        {"torn fault of ReadFile", 3, [&](std::vector<uint8_t>& b) { PutLe32(b, fault, 14); },
         "corrupt: bad fault entry"},
        {"torn length on a plain fault", 3, [&](std::vector<uint8_t>& b) { b[fault + 16] = 0; },
         "corrupt: bad fault entry"},
        {"torn length past the limit", 3,
         [&](std::vector<uint8_t>& b) { PutLe32(b, fault + 17, 1000001); }, "corrupt: bad fault entry"},
        {"count 0", 3, [&](std::vector<uint8_t>& b) { PutLe32(b, fault + 4, 0); },
         "corrupt: bad fault entry"},
        {"after past the limit", 3, [&](std::vector<uint8_t>& b) { PutLe32(b, fault + 8, 1000001); },
         "corrupt: bad fault entry"},
        {"one operation twice", 3,
         [&](std::vector<uint8_t>& b) {
             PutLe32(b, fill + 1, 2);
             const std::vector<uint8_t> entry(b.begin() + fault, b.begin() + fault + kFaultLen);
             b.insert(b.begin() + fault, entry.begin(), entry.end());
         },
         "corrupt: duplicate fault"},
        {"format 4", 4, [](std::vector<uint8_t>&) {}, "corrupt: unknown format version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = body;
        c.change(b);
        WriteState(path, c.version, b);
        const std::string line = ListLine(2);
        if (c.expect == nullptr) {
            EXPECT_EQ(line.rfind("2\tpresent\tSTRICT\t", 0), 0u) << line;
        } else {
            EXPECT_EQ(line, std::string("2\tabsent\t-\t-\t") + c.expect);
        }
    }
}

}  // namespace
