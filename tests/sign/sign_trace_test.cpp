// Trace texts of the digest and signature entry points, read back from
// this process's private ring: lengths and handles, never the data, the
// signatures or the MACs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "newpkcs11/source/interface/p11_entry.h"
#include "tests/support/own_traces.h"
#include "tests/sign/sign_fixture.h"

namespace {

using owntrace::ExpectLines;
using owntrace::Hex;
using owntrace::Line;

// Adds a reader of the process's own traces to the logged-in session. Where the ring cannot be
// opened the tests are skipped, not failed.
class SignTraceTest : public SignTest {
protected:
    void SetUp() override
    {
        SignTest::SetUp();
        if (!m_traces.Open())
            GTEST_SKIP() << "no private trace ring";
    }
    std::vector<Line> Read() { return m_traces.Read(); }
    owntrace::OwnTraces m_traces;
};

std::string HexText(const Bytes& bytes)
{
    // Two uppercase digits a byte, so 0x0A becomes "0A"; the leading zero keeps the text
    // comparable with a hex dump.
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X", v);
        out += b;
    }
    return out;
}

TEST_F(SignTraceTest, LengthsNotPayloads)
{
    const std::string hs = Hex(m_session);
    // Data and key each repeat one byte, so that a leak would show as an easily found run such as
    // A7A7A7A7 or 3C3C3C3C.
    const Bytes data(24, 0xA7);
    const CK_U32 key = SecretKey(Bytes(20, 0x3C));
    // The result is dropped on purpose: this takes away the lines of setup and key creation before
    // the calls under test.
    Read();
    const Output mac = Sign(CKM_SHA_1_HMAC, key, data);
    ASSERT_EQ(CKR_OK, mac.rv);
    EXPECT_EQ(CKR_OK, Verify(CKM_SHA_1_HMAC, key, data, mac.bytes));
    ASSERT_EQ(CKR_OK, Digest(CKM_SHA_1, data).rv);
    // 545 is CKM_SHA_1_HMAC (0x221) in decimal, and 20 is the SHA-1 length in bytes. The last list
    // holds texts that must not appear: the data, the first six bytes of the MAC, and the key
    // value.
    ExpectLines(Read(),
                {
                    {1, "C_SignInit()->begin, [in]hSession: " + hs + ", [in]hKey: " + Hex(key)},
                    {1, "C_SignInit(), mechanism: 545, pMechanism->ulParameterLen: 0"},
                    {1, "C_SignInit()->end, [ret]rv: 0x00000000"},
                    {1, "C_Sign()->begin, [in]hSession: " + hs + ", [in]ulDataLen: 24"},
                    {1, "C_Sign()->[out]*pulSignatureLen: 20"},
                    {1, "C_Sign()->end, [ret]rv: 0x00000000"},
                    {1, "C_Verify()->begin, [in]hSession: " + hs + ", [in]ulDataLen: 24"},
                    {1, "C_Verify()->[in]ulSignatureLen: 20"},
                    {1, "C_Verify()->end, [ret]rv: 0x00000000"},
                    {1, "C_Digest()->[out]*pulDigestLen: 20"},
                },
                {"A7A7A7A7", HexText(mac.bytes).substr(0, 12), "3C3C3C3C"});
}

TEST_F(SignTraceTest, ErrorTexts)
{
    const std::string hs = Hex(m_session);
    CK_MECHANISM32 hmac{CKM_SHA_1_HMAC, nullptr, 0};
    // A real signing mechanism despite the variable's name; what is expected is that sign-recover
    // refuses it.
    CK_MECHANISM32 unknown{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_DigestInit(m_session, &hmac));
    // No key is made in this test, yet the mechanism error is expected for handle 5. A null
    // mechanism and a refused one return the same code and differ only in their trace text.
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_SignRecoverInit(m_session, nullptr, 5));
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_SignRecoverInit(m_session, &unknown, 5));
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_VerifyInit(m_session, nullptr, 5));
    CK_U32 n = 0;
    // No recover operation was started, but the null data with length 4 must be reported first, as
    // bad arguments.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_SignRecover(m_session, nullptr, 4, nullptr, &n));
    // Code 0x70 is CKR_MECHANISM_INVALID and 0x07 is CKR_ARGUMENTS_BAD. The begin lines carry 1,
    // the error lines and failing ends 3. Odd spelling and spacing belong to the expected texts,
    // so do not tidy them here alone.
    ExpectLines(Read(),
                {
                    {1, "C_DigestInit()->begin, [in]hSession: " + hs},
                    {3, "Digeset Init fail error"},
                    {3, "C_DigestInit()->end, [ret]rv: 0x00000070"},
                    {1, "C_SignRecoverInit()->begin, [in]hSession: " + hs + ", [in]hKey: 0x00000005"},
                    {3, "input Param error !"},
                    {3, "C_SignRecoverInit()->end, [ret]rv: 0x00000070"},
                    {3, "Mechanism error  !"},
                    {3, "C_SignRecoverInit()->end, [ret]rv: 0x00000070"},
                    {1, "C_VerifyInit()->begin, [in]hSession: " + hs + ", [in]hKey: 0x00000005"},
                    {3, "input Param error !"},
                    {3, "C_VerifyInit()->end, [ret]rv: 0x00000070"},
                    {1, "C_SignRecover()->begin, [in]hSession: " + hs + ", [in]ulDataLen: 4"},
                    {3, "input Param error !"},
                    {3, "C_SignRecover()->end, [ret]rv: 0x00000007"},
                },
                {});
}

}  // namespace
