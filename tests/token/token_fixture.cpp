/*
 * Runs each test against a simulated token and records what the library asks of the device. SetUp
 * recreates token 1 with the talvo-sim tool, installs RecordingGetter and initialises the library;
 * TearDown finalises it and takes the getter out again. The getter loads the simulated device
 * library, keeps its function table in g_real and puts recorders in place of six entries, each of
 * which logs the call and forwards it. Tests read the log through RecordedCalls. The state
 * directory and the loaded library last for the whole process, while the token is made anew for
 * each test.
 */
#include "tests/token/token_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "pklib/source/pklib_device.h"
#include "pklib/source/pklib_new.h"
#include "platform/platform.h"

namespace {

// The fallback is a relative path, so without the variable the tests must be started from the
// directory that holds build.
std::string BuildDir() {
    const char* dir = std::getenv("TALVO_BUILD_DIR");
    return dir != nullptr ? dir : "build";
}

// One state root per test process, removed at exit.
const std::string& SimRoot() {
    static std::string root;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "talvo-token-XXXXXX");
        // mkdtemp writes the final name into pattern. If it fails, root stays empty, and SetUp
        // stops the test on that.
        if (mkdtemp(pattern.data()) != nullptr) {
            root = pattern;
            // Set in the environment so that the talvo-sim processes started by Sim inherit the
            // directory.
            setenv("TALVO_SIM_DIR", root.c_str(), 1);
            // Registered after root was constructed, so the handler runs before root is destroyed
            // and can still read the path.
            std::atexit([] { std::filesystem::remove_all(root); });
        }
    });
    return root;
}

// The simulated token's own table, with the session-key calls (and the PIN
// unblock) passed through recorders. The event thread may close handles
// while a test runs, so the record has a lock of its own.
DeviceFunctionList g_real{};
std::mutex g_recordLock;
std::vector<DevCall> g_calls;  // under g_recordLock

void Record(DevCall c) {
    std::lock_guard<std::mutex> lock(g_recordLock);
    g_calls.push_back(std::move(c));
}

// Forwards first, because the handle to record exists only after the call. A failed import is
// logged too, with handle 0.
uint32_t RecImport(uint32_t slot, const DeviceSessionKeyRecord* record, uint32_t length,
                   uint32_t flags, DevHandle* key) {
    const uint32_t rv = g_real.ImportSessionKey(slot, record, length, flags, key);
    DevCall c{"Import", rv == 0 && key != nullptr ? *key : 0, record != nullptr ? record->algorithm : 0,
              {}, length};
    // The length test keeps the unsigned subtraction from wrapping; a 24-byte record with its
    // 8-byte header leaves 16 key bytes.
    if (record != nullptr && record->key != nullptr && length >= kDevSessionKeyRecordHeader) {
        c.value.assign(record->key, record->key + (length - kDevSessionKeyRecordHeader));
    }
    Record(c);
    return rv;
}

// Logged before forwarding, so a setting the device refuses still appears. The bytes are copied,
// as the caller's buffer may not outlive the call.
uint32_t RecSetKeyParam(DevHandle key, const uint8_t* value, uint32_t length, uint32_t param) {
    Record(
        {"SetKeyParam", key, param, std::vector<uint8_t>(value, value + length), length});
    return g_real.SetKeyParam(key, value, length, param);
}

uint32_t RecEncrypt(DevHandle key, const uint8_t* in, uint32_t length, uint8_t* out,
                    uint32_t* outLength, uint32_t flag) {
    Record({"Encrypt", key, flag, {}, length});
    return g_real.Encrypt(key, in, length, out, outLength, flag);
}

uint32_t RecDecrypt(DevHandle key, const uint8_t* in, uint32_t length, uint8_t* out,
                    uint32_t* outLength, uint32_t flag) {
    Record({"Decrypt", key, flag, {}, length});
    return g_real.Decrypt(key, in, length, out, outLength, flag);
}

// The device closes other kinds of handle through this entry too, so a close is logged only if the
// record holds an import of that handle. After the record is cleared, closing an earlier key goes
// unlogged. The lock is released before the call is forwarded.
uint32_t RecClose(DevHandle handle) {
    {
        std::lock_guard<std::mutex> lock(g_recordLock);
        for (size_t i = 0; i < g_calls.size(); ++i) {
            if (g_calls[i].op == "Import" && g_calls[i].key == handle) {
                g_calls.push_back({"CloseKey", handle, 0, {}, 0});
                break;
            }
        }
    }
    return g_real.CloseHandle(handle);
}

// Logs the application handle and the SO PIN's length, but neither PIN.
uint32_t RecUnblock(DevHandle app, const uint8_t* so, uint32_t soLen, const uint8_t* pin,
                    uint32_t pinLen) {
    Record({"Unblock", app, 0, {}, soLen});
    return g_real.UnblockPIN(app, so, soLen, pin, pinLen);
}

uint32_t RecordingGetter(DeviceFunctionList* table) {
    // Loaded once and kept for later initialisations. After a failed load getter stays null, so
    // the next call tries again.
    static plat::DynLib lib;
    static PFN_DevGetFunctionList getter = nullptr;
    if (getter == nullptr) {
        if (!lib.Load(BuildDir() + "/" + kDevLibraryFileName)) {
            return PKLIB_FAILURE;
        }
        getter = reinterpret_cast<PFN_DevGetFunctionList>(lib.Symbol(kDevGetterName));
        if (getter == nullptr) {
            return PKLIB_FAILURE;
        }
    }
    const uint32_t rv = getter(table);
    if (rv != 0) {
        return rv;
    }
    // The copy must come before the entries are replaced; otherwise g_real would hold the
    // recorders and each would call itself without end.
    g_real = *table;
    table->ImportSessionKey = RecImport;
    table->SetKeyParam = RecSetKeyParam;
    table->Encrypt = RecEncrypt;
    table->Decrypt = RecDecrypt;
    table->CloseHandle = RecClose;
    table->UnblockPIN = RecUnblock;
    return 0;
}

}  // namespace

int Sim(const std::string& args) {
    // Called for its effect: the tool must not start before TALVO_SIM_DIR is set.
    SimRoot();
    const std::string cmd = BuildDir() + "/talvo-sim " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

std::vector<DevCall> RecordedCalls() {
    std::lock_guard<std::mutex> lock(g_recordLock);
    return g_calls;
}

void ClearRecordedCalls() {
    std::lock_guard<std::mutex> lock(g_recordLock);
    g_calls.clear();
}

// The order matters. The delete may find no token, so its result is ignored. The getter must be in
// place before C_Initialize for the recorders to be used, and the record is cleared last so that a
// test doesn't see the calls made during initialisation.
void TokenTest::SetUp() {
    ASSERT_FALSE(SimRoot().empty());
    Sim("delete 1");
    ASSERT_EQ(0, Sim("create 1 " + CreateArgs()));
    PKLib_SetDeviceGetterForTests(RecordingGetter);
    ASSERT_EQ(CKR_OK, p11::C_Initialize(nullptr));
    ClearRecordedCalls();
}

void TokenTest::TearDown() {
    p11::C_Finalize(nullptr);
    PKLib_SetDeviceGetterForTests(nullptr);
}

// A failed open is reported but doesn't end the test; the handle then normally stays 0, which the
// session calls refuse. PKCS#11 requires the serial flag on every open.
CK_U32 TokenTest::Open(bool readWrite) {
    CK_U32 h = 0;
    const CK_U32 flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
    EXPECT_EQ(CKR_OK, p11::C_OpenSession(1, flags, nullptr, nullptr, &h));
    return h;
}

// Returns the code unchecked, so a test can expect a refusal as well as a success.
CK_RV32 TokenTest::Login(CK_U32 session, CK_U32 userType, const std::string& pin) {
    return p11::C_Login(session, userType,
                        reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                        static_cast<CK_U32>(pin.size()));
}
