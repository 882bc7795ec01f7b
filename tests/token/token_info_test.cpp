// Token information, initialisation, random numbers and the mechanism
// entry points over a fresh simulated token.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "newpkcs11/source/crypto/crypto_mech_table.h"
#include "newpkcs11/source/interface/p11_token.h"
#include "tests/token/token_fixture.h"

namespace {

// Token info fields have a fixed width and no terminator, so the length is explicit and zero bytes
// are kept.
std::string Field(const CK_UTF8CHAR* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Pads with blanks on the right, as PKCS#11 text fields are: "SN42" to 16 gets 12 blanks. text
// must not be longer than n, or the unsigned subtraction wraps.
std::string Padded(const std::string& text, size_t n) { return text + std::string(n - text.size(), ' '); }

CK_UTF8CHAR* Text(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text));
}

// Calls the conversion directly with a handmade record, so it needs neither a token nor an
// initialised library.
TEST(FillTokenInfo, FieldsFromTheRecord) {
    PklibTokenInfo record{};
    // Token initialised 0x400, user PIN set 0x8, login required 0x4 and random generator 0x1.
    record.flags = 0x40D;
    std::memcpy(record.label, Padded("Label", 32).data(), 32);
    std::memcpy(record.manufacturer, Padded("A Manufacturer Name", 32).data(), 32);
    std::memcpy(record.serial, Padded("SN42", 16).data(), 16);
    record.maxPinLen = 32;
    record.minPinLen = 1;
    // Odd amounts show the rounding when memory is split in two: 1001 becomes 500 public and 501
    // private, 7 becomes 3 and 4. The public half rounds down and the private half takes the rest,
    // so the sum is kept.
    record.totalMemory = 1001;
    record.freeMemory = 7;
    record.hardwareVersion = 0x0001;
    // The high byte is the major version and the low byte the minor, so this reads as 2.3.
    record.firmwareVersion = 0x0203;
    std::tm when{};
    // std::tm counts years from 1900 and months from 0, so month 11 must come out as 12 in
    // utcTime.
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 26;
    when.tm_hour = 7;
    when.tm_min = 5;
    when.tm_sec = 9;
    CK_TOKEN_INFO32 info;
    P11_FillTokenInfo(record, 3, 1, when, &info);
    EXPECT_EQ(Padded("Label", 32), Field(info.label, 32));
    EXPECT_EQ(Padded("A Manufacturer Name", 32), Field(info.manufacturerID, 32));
    // The model is taken from the manufacturer text, cut at the field's 16 bytes.
    EXPECT_EQ("A Manufacturer N", Field(info.model, 16));
    EXPECT_EQ(Padded("SN42", 16), Field(info.serialNumber, 16));
    EXPECT_EQ(0x40Du, info.flags);
    EXPECT_EQ(0xFFFFu, info.ulMaxSessionCount);
    EXPECT_EQ(3u, info.ulSessionCount);
    EXPECT_EQ(0xFFFFu, info.ulMaxRwSessionCount);
    EXPECT_EQ(1u, info.ulRwSessionCount);
    EXPECT_EQ(32u, info.ulMaxPinLen);
    EXPECT_EQ(1u, info.ulMinPinLen);
    EXPECT_EQ(500u, info.ulTotalPublicMemory);
    EXPECT_EQ(501u, info.ulTotalPrivateMemory);
    EXPECT_EQ(3u, info.ulFreePublicMemory);
    EXPECT_EQ(4u, info.ulFreePrivateMemory);
    EXPECT_EQ(0, info.hardwareVersion.major);
    EXPECT_EQ(1, info.hardwareVersion.minor);
    EXPECT_EQ(2, info.firmwareVersion.major);
    EXPECT_EQ(3, info.firmwareVersion.minor);
    // Fourteen digits, year to second, then two zero bytes. The explicit length keeps those zeros
    // in the expected string.
    EXPECT_EQ(std::string("20261226070509\0\0", 16), Field(info.utcTime, 16));
}

// Plain TEST without the fixture, so the library isn't initialised here. The results fix the order
// of the checks: a null info pointer and session handle 0 are refused before the initialised state
// is looked at, while a valid pointer or a nonzero handle gets as far as that state.
TEST(TokenEntryPoints, NullInfoBeforeInitialize) {
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_GetTokenInfo(1, nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_GetMechanismInfo(1, CKM_RSA_PKCS, nullptr));
    CK_TOKEN_INFO32 info;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11::C_GetTokenInfo(1, &info));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11::C_SeedRandom(0, nullptr, 0));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11::C_SeedRandom(0x10001, nullptr, 0));
}

using TokenInfoTest = TokenTest;

// Two read-only sessions and one read-write must give a total of 3, of which 1 is read-write.
TEST_F(TokenInfoTest, InitialisedTokenAndSessionCounts) {
    Open(false);
    Open(false);
    Open(true);
    CK_TOKEN_INFO32 info;
    ASSERT_EQ(CKR_OK, p11::C_GetTokenInfo(1, &info));
    EXPECT_EQ(Padded("Unit", 32), Field(info.label, 32));
    EXPECT_EQ(Padded("Talvo Tech", 32), Field(info.manufacturerID, 32));
    EXPECT_EQ(Padded("SN0001", 16), Field(info.serialNumber, 16));
    EXPECT_EQ(static_cast<CK_U32>(CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED |
                                  CKF_USER_PIN_INITIALIZED | CKF_RNG),
              info.flags);
    EXPECT_EQ(3u, info.ulSessionCount);
    EXPECT_EQ(1u, info.ulRwSessionCount);
    EXPECT_EQ(1, info.hardwareVersion.minor);
    // The byte right after the fourteen time digits.
    EXPECT_EQ(0, info.utcTime[14]);
    // Slot ids start at 1, so 0 is refused as well as 33.
    EXPECT_EQ(CKR_SLOT_ID_INVALID, p11::C_GetTokenInfo(0, &info));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, p11::C_GetTokenInfo(33, &info));
}

// The new label differs from the old one, so a token wiped before the PIN was checked would show
// it. The login with the old user PIN then tests that the application survived, not just its
// label.
TEST_F(TokenInfoTest, WrongSoPinLeavesTheTokenIntact) {
    CK_UTF8CHAR label[32];
    std::memcpy(label, Padded("Wiped", 32).data(), 32);
    EXPECT_EQ(CKR_PIN_INCORRECT, p11::C_InitToken(1, Text("00000000"), 8, label));
    CK_TOKEN_INFO32 info;
    ASSERT_EQ(CKR_OK, p11::C_GetTokenInfo(1, &info));
    EXPECT_EQ(Padded("Unit", 32), Field(info.label, 32));
    const CK_U32 rw = Open(true);
    EXPECT_EQ(CKR_OK, Login(rw, CKU_USER, kUserPin)) << "the old application is still there";
}

// Each round initialises the same token again over the result of the round before, and logs in
// with the PIN that initialisation itself must have set, since the test never sets one.
TEST_F(TokenInfoTest, InitTokenLabelsAndDefaultUserPin) {
    struct Case {
        const char* what;
        std::string label;     // 32 bytes as given
        std::string reported;  // as C_GetTokenInfo gives it back
    };
    const std::string full(32, 'L');
    const Case cases[] = {
        {"short label", Padded("Demo Token", 32), Padded("Demo Token", 32)},
        {"32 blanks", std::string(32, ' '), std::string(32, ' ')},
        {"32 characters", full, full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CK_UTF8CHAR label[32];
        // The label argument is exactly 32 bytes without a terminator, hence memcpy and not a
        // string copy.
        std::memcpy(label, c.label.data(), 32);
        ASSERT_EQ(CKR_OK, p11::C_InitToken(1, Text(kSoPin), 8, label));
        CK_TOKEN_INFO32 info;
        ASSERT_EQ(CKR_OK, p11::C_GetTokenInfo(1, &info));
        EXPECT_EQ(c.reported, Field(info.label, 32));
        const CK_U32 rw = Open(true);
        EXPECT_EQ(CKR_OK, Login(rw, CKU_USER, kUserPin)) << "the default user PIN is set";
        // PKCS#11 doesn't allow C_InitToken while a session is open on the token, so the next
        // round needs this one closed. Closing the last session also ends the login.
        ASSERT_EQ(CKR_OK, p11::C_CloseAllSessions(1));
    }
    CK_UTF8CHAR label[32] = {};
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_InitToken(1, Text(kSoPin), 8, nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_InitToken(1, nullptr, 8, label));
    // 33 is one more than the longest PIN of 32, and the text behind the pointer is shorter still,
    // so the length has to be refused before the PIN is read.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_InitToken(1, Text(kSoPin), 33, label));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, p11::C_InitToken(0, Text(kSoPin), 8, label));
}

// The fixture's SetUp picks up this override and creates a token that hasn't been initialised yet.
class BlankTokenTest : public TokenTest {
protected:
    std::string CreateArgs() const override { return "--serial SN0002 --blank"; }
};

TEST_F(BlankTokenTest, ReportedAndInitialised) {
    CK_TOKEN_INFO32 info;
    ASSERT_EQ(CKR_OK, p11::C_GetTokenInfo(1, &info));
    EXPECT_EQ(static_cast<CK_U32>(CKF_RNG), info.flags);
    EXPECT_EQ(std::string(32, ' '), Field(info.label, 32));
    CK_UTF8CHAR label[32];
    std::memcpy(label, Padded("Fresh", 32).data(), 32);
    // A blank token has no SO PIN to check against, so the one given here becomes the token's own.
    // The SO login at the end confirms that, on a read-write session because PKCS#11 allows the SO
    // no other.
    ASSERT_EQ(CKR_OK, p11::C_InitToken(1, Text("11223344"), 8, label));
    ASSERT_EQ(CKR_OK, p11::C_GetTokenInfo(1, &info));
    EXPECT_EQ(Padded("Fresh", 32), Field(info.label, 32));
    EXPECT_NE(0u, info.flags & CKF_TOKEN_INITIALIZED);
    const CK_U32 rw = Open(true);
    EXPECT_EQ(CKR_OK, Login(rw, CKU_SO, "11223344"));
}

// The slot is checked before the general refusal: slot 0 gets its own error, while on slot 1
// neither the second argument nor a null text changes the result.
TEST_F(TokenInfoTest, SetTokenInfoAlwaysFails) {
    char label[] = "New";
    EXPECT_EQ(CKR_FUNCTION_FAILED, p11::C_SetTokenInfo(1, 1, label, 32));
    EXPECT_EQ(CKR_FUNCTION_FAILED, p11::C_SetTokenInfo(1, 2, label, 32));
    EXPECT_EQ(CKR_FUNCTION_FAILED, p11::C_SetTokenInfo(1, 1, nullptr, 32));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, p11::C_SetTokenInfo(0, 1, label, 32));
}

TEST_F(TokenInfoTest, GenerateRandom) {
    const CK_U32 ro = Open(false);
    uint8_t buf[64] = {};
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11::C_GenerateRandom(0, buf, 64));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_GenerateRandom(ro, nullptr, 64));
    // The handle after the only open one, so it is nonzero but belongs to no session.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11::C_GenerateRandom(ro + 1, buf, 64));
    // Zero bytes is a valid request and not an argument error.
    EXPECT_EQ(CKR_OK, p11::C_GenerateRandom(ro, buf, 0));
    ASSERT_EQ(CKR_OK, p11::C_GenerateRandom(ro, buf, 64));
    uint8_t second[64] = {};
    ASSERT_EQ(CKR_OK, p11::C_GenerateRandom(ro, second, 64));
    // Two draws of 64 random bytes could match only with a chance of 1 in 2^512, so equality means
    // a fixed or repeated output.
    EXPECT_NE(0, std::memcmp(buf, second, 64));
    // The seed is accepted and ignored, on a session that exists.
    EXPECT_EQ(CKR_OK, p11::C_SeedRandom(ro, buf, 8));
    EXPECT_EQ(CKR_OK, p11::C_SeedRandom(ro, nullptr, 0));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11::C_SeedRandom(0x7777, buf, 8));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11::C_SeedRandom(0, buf, 8));
    // A null seed is accepted with length 0, as above, but not with a length that promises bytes.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_SeedRandom(ro, nullptr, 8));
}

// The usual two-step exchange: a null list asks for the count, and a second call with enough room
// fetches the entries. On input count is the capacity, on output the number of mechanisms.
TEST_F(TokenInfoTest, MechanismListProtocol) {
    CK_U32 count = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_GetMechanismList(1, nullptr, nullptr));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, p11::C_GetMechanismList(0, nullptr, &count));
    ASSERT_EQ(CKR_OK, p11::C_GetMechanismList(1, nullptr, &count));
    EXPECT_EQ(39u, count);
    CK_U32 list[40] = {};
    // One entry too few. The call must fail and still put the needed 39 in count, so that the
    // caller can allocate and retry.
    count = 38;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11::C_GetMechanismList(1, list, &count));
    EXPECT_EQ(39u, count);
    EXPECT_EQ(0u, list[0]) << "nothing copied into a short list";
    // More room than needed: count must come back as 39, not stay at the capacity.
    count = 40;
    ASSERT_EQ(CKR_OK, p11::C_GetMechanismList(1, list, &count));
    EXPECT_EQ(39u, count);
    for (CK_U32 i = 0; i < 39; ++i) {
        // Compared with the module's own table, so this checks the copying and the order, not
        // whether the table's values are right.
        EXPECT_EQ(g_mechanismTable[i].type, list[i]);
    }
    EXPECT_EQ(static_cast<CK_U32>(CKM_SSF33_ECB_PAD), list[38]);
    // A slot without a token answers alike.
    count = 0;
    EXPECT_EQ(CKR_OK, p11::C_GetMechanismList(5, nullptr, &count));
    EXPECT_EQ(39u, count);
}

// A few spot checks: an RSA entry with its sizes in bits, a vendor cipher with its size in bytes,
// then one wrong argument at a time, first the mechanism and then the slot.
TEST_F(TokenInfoTest, MechanismInfo) {
    CK_MECHANISM_INFO32 info{};
    ASSERT_EQ(CKR_OK, p11::C_GetMechanismInfo(1, CKM_RSA_PKCS, &info));
    EXPECT_EQ(1024u, info.ulMinKeySize);
    EXPECT_EQ(2048u, info.ulMaxKeySize);
    EXPECT_EQ(0x67B01u, info.flags);
    ASSERT_EQ(CKR_OK, p11::C_GetMechanismInfo(1, CKM_SCB2_CBC, &info));
    EXPECT_EQ(32u, info.ulMinKeySize);
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_GetMechanismInfo(1, CKM_SHA256, &info));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, p11::C_GetMechanismInfo(0, CKM_RSA_PKCS, &info));
}

}  // namespace
