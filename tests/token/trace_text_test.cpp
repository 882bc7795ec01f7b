// Trace texts and levels of the token entry points, read back from this
// process's private ring; no record carries a PIN.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "logger/source/TraceReader.h"
#include "logger/source/WinLogger.h"
#include "tests/token/token_fixture.h"

namespace {

using Line = std::pair<uint32_t, std::string>;

// Each test starts from an emptied trace ring: SetUp attaches the reader to the ring named by
// GlobalLoggerRingNames() and discards what is there, the body makes its token calls, and a later
// Read() hands their records to ExpectLines as level and text pairs.
class TraceTextTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        // Existing mode attaches to a ring that is already there and creates none. If that fails,
        // the skip also keeps the test body from running, so no test sees an unopened reader.
        if (m_reader.Open(CTraceReader::OpenMode::Existing) != 0) {
            GTEST_SKIP() << "no private trace ring";
        }
        // The result is dropped on purpose: this takes out the records left by the fixture's own
        // set-up, so the test body reads back just what its own calls traced.
        Read();
    }
    std::vector<Line> Read() {
        std::vector<LogRecord> records;
        m_reader.Drain(records);
        std::vector<Line> lines;
        for (const LogRecord& r : records) {
            lines.emplace_back(r.level, r.text);
        }
        return lines;
    }
    CTraceReader m_reader{GlobalLoggerRingNames()};
};

// The entry points take non-const pointers, hence the const_cast. Callers pass string literals, so
// this is only for input parameters that the callee does not write to.
CK_UTF8CHAR* Text(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text));
}

// The wanted lines appear in this order (other records may come between);
// the unwanted ones do not appear at all.
void ExpectLines(const std::vector<Line>& got, const std::vector<Line>& want,
                 const std::vector<std::string>& absent) {
    // The position carries over from one wanted line to the next, which is what enforces the
    // order. Level and whole text must both match. Once a line is not found, the position stays at
    // the end and the lines after it fail too, so look at the first failure reported.
    size_t at = 0;
    for (const Line& w : want) {
        while (at < got.size() && got[at] != w) {
            ++at;
        }
        EXPECT_LT(at, got.size()) << "missing or out of order: L" << w.first << " " << w.second;
    }
    for (const Line& g : got) {
        // Unlike the wanted lines, these are searched for as substrings, so a fragment such as a
        // PIN is caught anywhere in a record.
        for (const std::string& a : absent) {
            EXPECT_EQ(std::string::npos, g.second.find(a)) << g.second;
        }
    }
}

TEST_F(TraceTextTest, EarlyRefusalsAndTheirTexts) {
    const CK_U32 ro = Open(false);
    const std::string pin33(33, '7');
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    // The PIN is the right one here, so the user type 2 is what gets the call refused.
    EXPECT_EQ(CKR_USER_TYPE_INVALID, Login(ro, 2, kUserPin));
    EXPECT_EQ(CKR_PIN_INVALID, Login(ro, CKU_USER, pin33));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_InitToken(1, Text(pin33.c_str()), 33, label));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_GetTokenInfo(1, nullptr));
    // Left uninitialised, since the call is expected to fail and nothing reads it.
    CK_MECHANISM_INFO32 info;
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_GetMechanismInfo(1, CKM_SHA256, &info));
    EXPECT_EQ(CKR_SESSION_READ_ONLY, p11::C_SetPIN(ro, Text(kUserPin), 8, Text("11112222"), 8));
    // Handles are traced as eight upper-case hex digits, so handle 1 reads 0x00000001; the buffer
    // holds those eight and the terminator.
    const std::string h = "0x" + [&] {
        char b[9];
        std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(ro));
        return std::string(b);
    }();
    // The mechanism type is traced in decimal: 592 is 0x250, CKM_SHA256. The return values are in
    // hex, for example 0x000000B5 for CKR_SESSION_READ_ONLY.
    ExpectLines(Read(),
                {
                    {1, "C_Login()->begin, [in]hSession: " + h + ", [in]userType: 2, [in]ulPinLen: 8"},
                    {3, "User type error"},
                    {1, "C_Login()->begin, [in]hSession: " + h + ", [in]userType: 1, [in]ulPinLen: 33"},
                    {3, "Pin len error"},
                    {1, "C_InitToken()->begin, [in]slotID: 1"},
                    {1, "C_GetTokenInfo()->begin, [in]slotID: 1"},
                    {3, "pInfo being null"},
                    {3, "C_GetTokenInfo()->end, [ret]rv: 0x00000007"},
                    {1, "C_GetMechanismInfo()->begin, [in]slotID: 1, [in]type: 592"},
                    {3, "Mechanism invalid"},
                    {3, "C_GetMechanismInfo()->end, [ret]rv: 0x00000070"},
                    {1, "C_SetPIN()->begin, [in]hSession: " + h},
                    {3, "Session read only"},
                    {3, "C_SetPIN()->end, [ret]rv: 0x000000B5"},
                },
                // Returned at once, without their end traces.
                {"C_Login()->end", "C_InitToken()->end"});
}

// What GnuTLS programs see: a caller that cannot let the library create
// threads is refused with CKR_NEED_TO_CREATE_THREADS and a level-3 text.
TEST_F(TraceTextTest, InitializeWithoutOsThreadsIsRefused) {
    // The fixture has already initialised the library, and a second C_Initialize would be refused
    // for that reason before the thread flag could matter.
    ASSERT_EQ(CKR_OK, p11::C_Finalize(nullptr));
    CK_C_INITIALIZE_ARGS32 args{};
    args.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
    EXPECT_EQ(CKR_NEED_TO_CREATE_THREADS, p11::C_Initialize(&args));
    ExpectLines(Read(),
                {
                    {1, "C_Initialize()->begin"},
                    {3, "Can't create OS threads.... This is OK"},
                    {3, "C_Initialize()->end, [ret]rv: 0x00000009"},
                },
                {});
    ASSERT_EQ(CKR_OK, p11::C_Initialize(nullptr));  // for the fixture's C_Finalize
}

TEST_F(TraceTextTest, InitTokenAndLoginTraceNoPin) {
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "Traced", 6);
    // This comes before Open because PKCS#11 refuses to initialise a token that has a session
    // open.
    ASSERT_EQ(CKR_OK, p11::C_InitToken(1, Text(kSoPin), 8, label));
    const CK_U32 rw = Open(true);
    ASSERT_EQ(CKR_OK, Login(rw, CKU_USER, kUserPin));
    EXPECT_EQ(CKR_OK, p11::C_SetPIN(rw, Text(kUserPin), 8, Text("97531864"), 8));
    // A wrong old PIN, to get the error path traced as well: 0x000000A0 is CKR_PIN_INCORRECT.
    EXPECT_EQ(CKR_PIN_INCORRECT, p11::C_SetPIN(rw, Text("00000000"), 8, Text("11112222"), 8));
    ASSERT_EQ(CKR_OK, p11::C_Logout(rw));
    // The wrong PIN "00000000" cannot join the unwanted texts: it is also part of every "rv:
    // 0x00000000" line wanted here.
    ExpectLines(Read(),
                {
                    {1, "C_InitToken()->begin, [in]slotID: 1"},
                    {1, "PKLib_InitToken()->begin, [in]lSlotID: 1"},
                    {1, "PKLib_InitToken()->end, ConvertCryptLibErr(lResult):0x00000000"},
                    {1, "C_InitToken()->end, [ret]rv: 0x00000000"},
                    {1, "C_Login()->end, [ret]rv: 0x00000000"},
                    {1, "C_SetPIN()->end, [ret]rv: 0x00000000"},
                    {3, "Update pin error"},
                    {3, "C_SetPIN()->end, [ret]rv: 0x000000A0"},
                    {1, "C_Logout()->end, [ret]rv: 0x00000000"},
                },
                {kSoPin, kUserPin, "97531864", "11112222"});
}

}  // namespace
