// Trace texts of the cipher and key entry points, read back from this
// process's private ring: lengths and handles, never data or key values.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "newpkcs11/source/interface/p11_entry.h"
#include "tests/support/own_traces.h"
#include "tests/keys/keys_support.h"

namespace {

using owntrace::ExpectLines;
using owntrace::Hex;
using owntrace::Line;

// Adds a trace reader to the key fixture. Each test reads once after making its keys, to drop the
// lines of the setup, and once at the end, to get just the lines of the calls under test.
class KeysTraceTest : public KeysTest {
protected:
    void SetUp() override
    {
        KeysTest::SetUp();
        // A skip inside SetUp also keeps the test body from running, so no test reads a ring that
        // did not open.
        if (!m_traces.Open())
            GTEST_SKIP() << "no private trace ring";
    }
    std::vector<Line> Read() { return m_traces.Read(); }
    owntrace::OwnTraces m_traces;
};

TEST_F(KeysTraceTest, CipherCalls)
{
    const std::string hs = Hex(m_session);
    const CK_U32 key = CipherKey(CKK_DES3, Bytes(24, 0x5D));
    // Throws away what the key's creation traced; the list below starts at C_DecryptInit.
    Read();
    Mech m(CKM_DES3_CBC_PAD, Bytes(8, 0x11));
    ASSERT_EQ(CKR_OK, p11::C_DecryptInit(m_session, m.Ptr(), key));
    Bytes in(24, 0xA7);
    Bytes out(24);
    // Three blocks go in, but with padding the last is held back until the final call, so 16 bytes
    // come out. A room of 3 is too small for them, and the refused update leaves the operation as
    // it was: the same input is given again.
    CK_U32 length = 3;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11::C_DecryptUpdate(m_session, in.data(), 24, out.data(), &length));
    length = 24;
    EXPECT_EQ(CKR_OK, p11::C_DecryptUpdate(m_session, in.data(), 24, out.data(), &length));
    // A null buffer asks for the length only. The answer is the whole held-back block, 8, as the
    // padding has not been taken off yet.
    length = 0;
    EXPECT_EQ(CKR_OK, p11::C_DecryptFinal(m_session, nullptr, &length));
    // Mechanisms are traced in decimal (310 is 0x136) and return codes in hex. The successful
    // update has no end line, while the refused one has. The last list holds the data and key
    // bytes in hex, which the trace must not show.
    ExpectLines(Read(),
                {
                    {1, "C_DecryptInit()->begin, [in]hSession: " + hs + ", [in]hKey: " + Hex(key)},
                    {1, "C_DecryptInit(), mechanism: 310, pMechanism->ulParameterLen: 8"},
                    {1, "C_DecryptUpdate()->begin, [in]hSession: " + hs + ", [in]ulEncryptedPartLen: 24"},
                    {3, "MechDecryptUpdate error!"},
                    {3, "C_DecryptUpdate()->end, [ret]rv: 0x00000150"},
                    {1, "C_DecryptUpdate()->[out]*pulPartLen: 16"},
                    {1, "C_DecryptFinal()->begin, [in]hSession: " + hs},
                    {1, "C_DecryptFinal()->[out]*pulLastPartLen: 8"},
                    {1, "C_DecryptFinal()->end, [ret]rv: 0x00000000"},
                },
                {"A7A7A7A7", "5D5D5D5D"});
}

TEST_F(KeysTraceTest, KeyCalls)
{
    const std::string hs = Hex(m_session);
    const CK_U32 wrapping = CipherKey(CKK_DES3, Bytes(24, 0x5D));
    const CK_U32 des = CipherKey(CKK_DES, Bytes(8, 0x3C));
    // Drops the lines of the two key creations.
    Read();
    Mech ecb(CKM_DES3_ECB);
    CK_U32 length = 0;
    // A length query is traced like a full call: the 8-byte DES key needs 8 bytes in ECB.
    ASSERT_EQ(CKR_OK, p11::C_WrapKey(m_session, ecb.Ptr(), wrapping, des, nullptr, &length));
    // With no length pointer the call is refused before its begin line, so the list has just the
    // two error lines for it.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_WrapKey(m_session, ecb.Ptr(), wrapping, des, nullptr, nullptr));
    // The class alone does not say which kind of secret key to make, so the unwrap ends with 0xD0,
    // the incomplete template.
    Attrs t = Attrs().ULong(CKA_CLASS, CKO_SECRET_KEY);
    Bytes w(8, 0x42);
    CK_U32 key = 0;
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE,
              p11::C_UnwrapKey(m_session, ecb.Ptr(), wrapping, w.data(), 8, t.Data(), t.Count(), &key));
    Mech gen(CKM_DES3_KEY_GEN);
    // A triple DES key needs no template. The handle lands in the variable that the failed unwrap
    // was given, and the expected line below is built from it afterwards.
    ASSERT_EQ(CKR_OK, p11::C_GenerateKey(m_session, gen.Ptr(), nullptr, 0, &key));
    Mech pair(CKM_RSA_PKCS_KEY_PAIR_GEN);
    CK_U32 hPub = 0;
    CK_U32 hPri = 0;
    // Without templates no modulus length is given. The two template headings are traced all the
    // same, with no attribute under them.
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE,
              p11::C_GenerateKeyPair(m_session, pair.Ptr(), nullptr, 0, nullptr, 0, &hPub, &hPri));
    // The session and key handles differ from run to run, so they are put into the expected texts
    // with Hex rather than written out.
    ExpectLines(Read(),
                {
                    {1, "C_WrapKey()->begin, [in]hSession: " + hs + ", [in]hWrappingKey: " + Hex(wrapping) +
                            ", [in]hKey: " + Hex(des)},
                    {1, "C_WrapKey()->[out]*pulWrappedKeyLen: 8"},
                    {1, "C_WrapKey()->end, [ret]rv: 0x00000000"},
                    {3, "Param is not invalid error ! IN C_WarpKey()"},
                    {3, "C_WrapKey()->end, [ret]rv: 0x00000007"},
                    {1, "C_UnwrapKey()->begin, [in]hSession: " + hs + ", [in]hUnwrappingKey: " + Hex(wrapping)},
                    {1, "Unwrap Key  error !"},
                    {3, "C_UnwrapKey()->end, [ret]rv: 0x000000D0"},
                    {1, "C_GenerateKey()->begin, [in]hSession: " + hs},
                    {1, "C_GenerateKey()->[out]*phKey: " + Hex(key)},
                    {1, "C_GenerateKeyPair()->begin, [in]hSession: " + hs},
                    {1, "pPublicKeyTemplate:"},
                    {1, "pPrivateKeyTemplate:"},
                    {3, "C_GenerateKeyPair()->end, [ret]rv: 0x000000D0"},
                },
                {"5D5D5D5D", "3C3C3C3C"});
}

}  // namespace
