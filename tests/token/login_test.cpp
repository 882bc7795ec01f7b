// Login state, PIN changes and the PIN cache through the internal entry
// points, over a fresh simulated token.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "newpkcs11/source/session/sess_pin.h"
#include "newpkcs11/source/session/sess_slot.h"
#include "pklib/source/pklib_new.h"
#include "tests/token/token_fixture.h"

namespace {

// Drives the PKCS#11 login calls on slot 1 and checks their effect in up to three places: the
// state a session reports, the PIN held in the cache, and the application handle on which the
// token verified the PIN. These must change together, since a logout that left one behind would
// leave the slot half logged in. Tests open a session first, then log in, and some count tries, so
// the order of calls within a test matters. Pin only adapts a literal to the non-const parameter
// type; callees must not write through it.
CK_UTF8CHAR* Pin(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text));
}

// Slot ids start at 1 and the table at 0, hence index 0. With nothing cached the length is 0 and
// the result is an empty string.
std::string CachedPinOfSlot1() {
    uint8_t out[PIN_CACHE_BLOCK];
    uint32_t n = 0;
    P11_GetCachedPin(&g_slotTable[0], out, &n);
    return std::string(reinterpret_cast<const char*>(out), n);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value.
CK_U32 StateOf(CK_U32 session) {
    CK_SESSION_INFO32 info{};
    EXPECT_EQ(CKR_OK, p11::C_GetSessionInfo(session, &info));
    return info.state;
}

using LoginTest = TokenTest;

// Who may log in beside whom: sessions open on the slot, a first login,
// then the second login and its result.
TEST_F(LoginTest, ConflictMatrix) {
    struct Case {
        const char* what;
        bool readOnlyOpen;  // besides the read-write session
        int first;          // -1 none, else the user type of a first login
        CK_U32 second;
        CK_RV32 expected;
    };
    const Case cases[] = {
        {"user twice", false, CKU_USER, CKU_USER, CKR_USER_ALREADY_LOGGED_IN},
        {"SO twice", false, CKU_SO, CKU_SO, CKR_USER_ALREADY_LOGGED_IN},
        {"SO while the user is in", false, CKU_USER, CKU_SO, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {"user while the SO is in", false, CKU_SO, CKU_USER, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {"SO with a read-only session open", true, -1, CKU_SO, CKR_SESSION_READ_ONLY_EXISTS},
        {"user with a read-only session open", true, -1, CKU_USER, CKR_OK},
        {"SO alone", false, -1, CKU_SO, CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CK_U32 rw = Open(true);
        if (c.readOnlyOpen) {
            Open(false);
        }
        if (c.first >= 0) {
            ASSERT_EQ(CKR_OK, Login(rw, c.first, c.first == CKU_SO ? kSoPin : kUserPin));
        }
        // Taken after the first login, so a refused second login must leave the first user's PIN
        // in place, not merely avoid storing its own.
        const std::string cachedBefore = CachedPinOfSlot1();
        EXPECT_EQ(c.expected, Login(rw, c.second, c.second == CKU_SO ? kSoPin : kUserPin));
        if (c.expected != CKR_OK) {
            EXPECT_EQ(cachedBefore, CachedPinOfSlot1()) << "a refused login keeps the cache";
        }
        // Closing all sessions also ends the login, so the next row starts with nobody logged in.
        ASSERT_EQ(CKR_OK, p11::C_CloseAllSessions(1));
    }
}

TEST_F(LoginTest, GoodLoginMovesEverySessionAndCachesThePin) {
    const CK_U32 ro = Open(false);
    const CK_U32 rw = Open(true);
    // Login belongs to the token, not to one session: logging in through the read-only session
    // also moves the read-write one.
    ASSERT_EQ(CKR_OK, Login(ro, CKU_USER, kUserPin));
    EXPECT_EQ(static_cast<CK_U32>(CKS_RO_USER_FUNCTIONS), StateOf(ro));
    EXPECT_EQ(static_cast<CK_U32>(CKS_RW_USER_FUNCTIONS), StateOf(rw));
    EXPECT_EQ(kUserPin, CachedPinOfSlot1());
}

TEST_F(LoginTest, WrongPinCountsDownThenLocks) {
    const CK_U32 rw = Open(true);
    // The first wrong PIN reports 5 tries left and the fifth reports 1; the sixth reports the lock
    // instead of a count. The count sits in the low digit of the device error, so 5 left reads
    // 0x80C163C5.
    for (int tries = 5; tries >= 1; --tries) {
        SCOPED_TRACE(tries);
        EXPECT_EQ(CKR_PIN_INCORRECT, Login(rw, CKU_USER, "00000000"));
        CK_SESSION_INFO32 info{};
        ASSERT_EQ(CKR_OK, p11::C_GetSessionInfo(rw, &info));
        EXPECT_EQ(0x80C163C0u | static_cast<CK_U32>(tries), info.ulDeviceError);
        EXPECT_EQ(static_cast<CK_U32>(CKS_RW_PUBLIC_SESSION), info.state);
        EXPECT_EQ("", CachedPinOfSlot1()) << "a failed login leaves no cached PIN";
    }
    EXPECT_EQ(CKR_PIN_LOCKED, Login(rw, CKU_USER, "00000000"));
    // Once locked, even the right PIN is refused.
    EXPECT_EQ(CKR_PIN_LOCKED, Login(rw, CKU_USER, kUserPin));
}

// The PIN with a zero byte appended, and the PIN one byte short, are wrong
// PINs: each costs one try and neither logs in.
TEST_F(LoginTest, PinWithATrailingZeroByteOrOneByteFewerIsRefused) {
    const CK_U32 rw = Open(true);
    const std::string pin = kUserPin;
    struct Case {
        std::string pin;
        CK_U32 triesLeft;
    };
    // The rows depend on their order: the second expects 4 tries because the first has used one.
    const Case cases[] = {
        {pin + std::string(1, '\0'), 5},
        {pin.substr(0, pin.size() - 1), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin.size());
        EXPECT_EQ(CKR_PIN_INCORRECT, Login(rw, CKU_USER, c.pin));
        CK_SESSION_INFO32 info{};
        ASSERT_EQ(CKR_OK, p11::C_GetSessionInfo(rw, &info));
        EXPECT_EQ(0x80C163C0u | c.triesLeft, info.ulDeviceError);
        EXPECT_EQ(static_cast<CK_U32>(CKS_RW_PUBLIC_SESSION), info.state);
    }
    EXPECT_EQ(CKR_OK, Login(rw, CKU_USER, pin));
}

TEST_F(LoginTest, BadArguments) {
    const CK_U32 rw = Open(true);
    const std::string pin33(33, '1');
    EXPECT_EQ(CKR_USER_TYPE_INVALID, Login(rw, CKU_CONTEXT_SPECIFIC, kUserPin));
    EXPECT_EQ(CKR_PIN_INVALID, Login(rw, CKU_USER, pin33));
    EXPECT_EQ(CKR_PIN_INVALID, p11::C_Login(rw, CKU_USER, nullptr, 8));
    // Only one session is open, so the next handle value belongs to none.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, Login(rw + 1, CKU_USER, kUserPin));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11::C_Logout(0));
}

TEST_F(LoginTest, LogoutEndsTheLoginHereAndOnTheToken) {
    const CK_U32 rw = Open(true);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11::C_Logout(rw));
    ASSERT_EQ(CKR_OK, Login(rw, CKU_USER, kUserPin));
    ASSERT_NE(0u, g_pblkPklibSlot[0].m_hApp) << "the PIN was verified on the cached handle";
    EXPECT_EQ(CKR_OK, p11::C_Logout(rw));
    EXPECT_EQ(static_cast<CK_U32>(CKS_RW_PUBLIC_SESSION), StateOf(rw));
    EXPECT_EQ("", CachedPinOfSlot1());
    EXPECT_EQ(0u, g_pblkPklibSlot[0].m_hApp) << "the verified handle is closed";
    // The second logout finds no login, so the first one must have cleared the state and not just
    // the cache.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11::C_Logout(rw));
    EXPECT_EQ(CKR_OK, Login(rw, CKU_USER, kUserPin)) << "a fresh handle verifies again";
}

TEST_F(LoginTest, ClosingTheLastSessionEndsTheLoginOnTheToken) {
    const CK_U32 first = Open(true);
    const CK_U32 second = Open(false);
    ASSERT_EQ(CKR_OK, Login(first, CKU_USER, kUserPin));
    // The session that logged in closes first; the login must outlive it as long as another
    // session is open.
    ASSERT_EQ(CKR_OK, p11::C_CloseSession(first));
    EXPECT_EQ(kUserPin, CachedPinOfSlot1()) << "one session is still open";
    EXPECT_NE(0u, g_pblkPklibSlot[0].m_hApp);
    ASSERT_EQ(CKR_OK, p11::C_CloseSession(second));
    EXPECT_EQ("", CachedPinOfSlot1());
    EXPECT_EQ(0u, g_pblkPklibSlot[0].m_hApp) << "the verified handle is closed";
    // A session opened afterwards starts public, so nothing of the old login is carried over.
    const CK_U32 again = Open(true);
    EXPECT_EQ(static_cast<CK_U32>(CKS_RW_PUBLIC_SESSION), StateOf(again));
    ASSERT_EQ(CKR_OK, Login(again, CKU_USER, kUserPin));
    ASSERT_EQ(CKR_OK, p11::C_CloseAllSessions(1));
    EXPECT_EQ(0u, g_pblkPklibSlot[0].m_hApp);
}

TEST_F(LoginTest, InitPinUsesTheCachedSoPin) {
    const CK_U32 rw = Open(true);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11::C_InitPIN(rw, Pin("24682468"), 8));
    // C_InitPIN receives only the new user PIN; the SO PIN the token needs comes from the cache
    // this login fills.
    ASSERT_EQ(CKR_OK, Login(rw, CKU_SO, kSoPin));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_InitPIN(rw, nullptr, 8));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_InitPIN(rw, Pin("1"), 33));
    EXPECT_EQ(CKR_OK, p11::C_InitPIN(rw, Pin("24682468"), 8));
    // The SO must log out first, or the user login would be refused because another user is
    // already in.
    ASSERT_EQ(CKR_OK, p11::C_Logout(rw));
    EXPECT_EQ(CKR_OK, Login(rw, CKU_USER, "24682468"));
    // A logged-in user is not enough: without the SO the answer is the same as with nobody logged
    // in.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11::C_InitPIN(rw, Pin("13571357"), 8));
}

// A failed C_SetPIN empties the cache; C_InitPIN then refuses without
// sending an empty SO PIN, which would cost the SO a try.
TEST_F(LoginTest, InitPinWithoutCachedSoPinNeverReachesTheToken) {
    const CK_U32 rw = Open(true);
    ASSERT_EQ(CKR_OK, Login(rw, CKU_SO, kSoPin));
    EXPECT_EQ(CKR_PIN_INCORRECT, p11::C_SetPIN(rw, Pin("99999999"), 8, Pin("11111111"), 8));
    // Drops the calls made by the login and the failed change, so the loop sees only what
    // C_InitPIN sent. The SO is still logged in, which is why the error is not
    // CKR_USER_NOT_LOGGED_IN.
    ClearRecordedCalls();
    EXPECT_EQ(CKR_FUNCTION_FAILED, p11::C_InitPIN(rw, Pin("24682468"), 8));
    for (const DevCall& c : RecordedCalls()) {
        EXPECT_NE("Unblock", c.op);
    }
}

TEST_F(LoginTest, SetPin) {
    const CK_U32 ro = Open(false);
    EXPECT_EQ(CKR_SESSION_READ_ONLY, p11::C_SetPIN(ro, Pin(kUserPin), 8, Pin("11112222"), 8));
    const CK_U32 rw = Open(true);
    const std::string pin33(33, '1');
    // The 32-byte limit answers CKR_ARGUMENTS_BAD here and in C_InitPIN, but CKR_PIN_INVALID in
    // C_Login.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_SetPIN(rw, Pin(pin33.c_str()), 33, Pin("1"), 1));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_SetPIN(rw, Pin(kUserPin), 8, Pin(pin33.c_str()), 33));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_SetPIN(rw, nullptr, 8, Pin("11112222"), 8));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_SetPIN(rw, Pin(kUserPin), 8, nullptr, 8));
    // A public read-write session changes the user PIN and caches the new one.
    EXPECT_EQ(CKR_OK, p11::C_SetPIN(rw, Pin(kUserPin), 8, Pin("11112222"), 8));
    EXPECT_EQ("11112222", CachedPinOfSlot1());
    // This login succeeds instead of reporting one already present, so changing the PIN did not
    // log the user in.
    EXPECT_EQ(CKR_OK, Login(rw, CKU_USER, "11112222"));
    // The SO's session changes the SO PIN.
    ASSERT_EQ(CKR_OK, p11::C_Logout(rw));
    // The read-only session has to go first, because the SO cannot log in while one is open.
    ASSERT_EQ(CKR_OK, p11::C_CloseSession(ro));
    ASSERT_EQ(CKR_OK, Login(rw, CKU_SO, kSoPin));
    EXPECT_EQ(CKR_OK, p11::C_SetPIN(rw, Pin(kSoPin), 8, Pin("87654321"), 8));
    ASSERT_EQ(CKR_OK, p11::C_Logout(rw));
    // The old PIN must fail as well, which shows that the change reached the token and not only
    // the cache.
    EXPECT_EQ(CKR_PIN_INCORRECT, Login(rw, CKU_SO, kSoPin));
    EXPECT_EQ(CKR_OK, Login(rw, CKU_SO, "87654321"));
}

}  // namespace
