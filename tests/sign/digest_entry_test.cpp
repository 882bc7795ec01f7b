// The digest entry points: known answers one-shot and split at every
// boundary, the length rules, the state and termination rules, and
// C_DigestKey.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/session/sess_session.h"
#include "tests/sign/sign_fixture.h"

namespace {

// Drives the digest entry points on the fixture's session and looks into the session record to see
// whether a digest is still running. Return codes alone would not show that, since some errors
// keep the operation and others end it.
class DigestTest : public SignTest {
protected:
    CK_RV32 Init(CK_U32 mechanism)
    {
        CK_MECHANISM32 m{mechanism, nullptr, 0};
        return p11::C_DigestInit(m_session, &m);
    }
    CK_RV32 Update(const Bytes& part)
    {
        // The copy gives the call a writable buffer. An empty part goes in as NULL with length 0,
        // which the entry point accepts.
        Bytes p = part;
        return p11::C_DigestUpdate(m_session, p.empty() ? nullptr : p.data(),
                                   static_cast<CK_U32>(p.size()));
    }
    Output Final()
    {
        // 64 bytes leave room for the 16-byte and 20-byte digests used here, so Final does not
        // meet the short-buffer rule.
        Output out{0, Bytes(64)};
        CK_U32 length = 64;
        out.rv = p11::C_DigestFinal(m_session, out.bytes.data(), &length);
        // After an error the bytes are empty, so a caller that compares only the bytes still
        // notices the failure.
        out.bytes.resize(out.rv == CKR_OK ? length : 0);
        return out;
    }
    bool Active() { return SessionOf(m_session)->digest.active != 0; }
    static SessionRecord* SessionOf(CK_U32 handle)
    {
        SessionRecord* s = nullptr;
        EXPECT_EQ(CKR_OK, Session_FromHandle(handle, nullptr, nullptr, &s));
        return s;
    }
};

// The digest is written in hex and turned into bytes by HexBytes before it is compared.
struct KnownAnswer {
    CK_U32 mechanism;
    const char* message;
    const char* digest;
};

const KnownAnswer kAnswers[] = {
    {CKM_MD2, "", "8350e5a3e24c153df2275c9f80692773"},
    {CKM_MD2, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {CKM_MD2, "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
    {CKM_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {CKM_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {CKM_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {CKM_SHA_1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {CKM_SHA_1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {CKM_SHA_1, "message digest", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
};

// The same answer must come from one call and from two updates, whatever the cut.
TEST_F(DigestTest, KnownAnswersWholeAndSplit)
{
    for (const KnownAnswer& k : kAnswers) {
        SCOPED_TRACE(std::to_string(k.mechanism) + " \"" + k.message + "\"");
        const Bytes message = TextBytes(k.message);
        const Output whole = Digest(k.mechanism, message);
        ASSERT_EQ(CKR_OK, whole.rv);
        EXPECT_EQ(HexBytes(k.digest), whole.bytes);
        // A finished one-shot digest has to leave the session free, or the Init in the loop below
        // would be refused.
        EXPECT_FALSE(Active());
        // Both ends are included: "abc" is cut four ways, from nothing and "abc" to "abc" and
        // nothing. The empty message still gets one round, with two empty updates.
        for (size_t cut = 0; cut <= message.size(); ++cut) {
            // This also shows that the Final of the round before ended its digest, because Init
            // refuses while one is running.
            ASSERT_EQ(CKR_OK, Init(k.mechanism));
            EXPECT_EQ(CKR_OK, Update(Bytes(message.begin(), message.begin() + cut)));
            EXPECT_EQ(CKR_OK, Update(Bytes(message.begin() + cut, message.end())));
            EXPECT_EQ(HexBytes(k.digest), Final().bytes) << "cut at " << cut;
        }
    }
}

TEST_F(DigestTest, LengthRulesKeepTheOperation)
{
    const Bytes abc = TextBytes("abc");
    Bytes in = abc;
    ASSERT_EQ(CKR_OK, Init(CKM_MD5));
    CK_U32 length = 0;
    // A NULL output buffer asks for the length and leaves the digest running.
    EXPECT_EQ(CKR_OK, p11::C_Digest(m_session, in.data(), 3, nullptr, &length));
    EXPECT_EQ(16u, length);
    Bytes out(8);
    // length is both input and output: it goes in as the room available, 8, and comes back as the
    // 16 bytes needed.
    length = 8;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11::C_Digest(m_session, in.data(), 3, out.data(), &length));
    EXPECT_EQ(16u, length);
    EXPECT_TRUE(Active());
    out.resize(16);
    // length still holds the 16 written by the failed call, which is now the true size of out. The
    // data is passed in full again, so the two calls before must not have hashed it; otherwise the
    // result would not be that of a single "abc".
    ASSERT_EQ(CKR_OK, p11::C_Digest(m_session, in.data(), 3, out.data(), &length));
    EXPECT_EQ(HexBytes("900150983cd24fb0d6963f7d28e17f72"), out);
    EXPECT_FALSE(Active());

    ASSERT_EQ(CKR_OK, Init(CKM_SHA_1));
    EXPECT_EQ(CKR_OK, p11::C_DigestFinal(m_session, nullptr, &length));
    EXPECT_EQ(20u, length);
    length = 19;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11::C_DigestFinal(m_session, out.data(), &length));
    // Neither the length query nor the short buffer used up the state, so this is still the SHA-1
    // of the empty message.
    EXPECT_EQ(HexBytes("da39a3ee5e6b4b0d3255bfef95601890afd80709"), Final().bytes);
}

TEST_F(DigestTest, StateAndTermination)
{
    Bytes abc = TextBytes("abc");
    CK_U32 length = 20;
    Bytes out(20);
    ASSERT_EQ(CKR_OK, Init(CKM_SHA_1));
    // The refused Init must not replace or end what is running, unlike the refused C_Digest
    // further down.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, Init(CKM_MD5));  // the running digest is untouched
    EXPECT_TRUE(Active());
    EXPECT_EQ(CKR_OK, p11::C_DigestUpdate(m_session, nullptr, 0));  // an empty part may be NULL
    // C_Digest after an update: refused, and the digest ends.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, p11::C_Digest(m_session, abc.data(), 3, out.data(), &length));
    EXPECT_FALSE(Active());
    // The refused C_Digest has cleared the state, so a final finds nothing to finish.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_DigestFinal(m_session, out.data(), &length));

    // Errors before the lock end the digest too.
    const std::vector<std::pair<const char*, std::function<CK_RV32()>>> early = {
        {"C_Digest NULL data", [&] { return p11::C_Digest(m_session, nullptr, 3, out.data(), &length); }},
        {"C_Digest NULL length", [&] { return p11::C_Digest(m_session, abc.data(), 3, out.data(), nullptr); }},
        {"C_DigestUpdate NULL part", [&] { return p11::C_DigestUpdate(m_session, nullptr, 3); }},
        {"C_DigestFinal NULL length", [&] { return p11::C_DigestFinal(m_session, out.data(), nullptr); }},
        {"C_DigestKey key 0", [&] { return p11::C_DigestKey(m_session, 0); }},
    };
    // A fresh digest is started for every call, because the call before is expected to have ended
    // its own. One left running would make the next Init fail and stop the test.
    for (const auto& [name, call] : early) {
        SCOPED_TRACE(name);
        ASSERT_EQ(CKR_OK, Init(CKM_MD5));
        EXPECT_NE(CKR_OK, call());
        EXPECT_FALSE(Active());
    }
    // With no digest running the answer is still the argument error, so the arguments are looked
    // at before the state. The same holds for key handle 0 in the next check.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_DigestFinal(m_session, out.data(), nullptr));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, p11::C_DigestKey(m_session, 0));

    // No session-handle test of their own: the lock answers.
    ASSERT_EQ(CKR_OK, Init(CKM_SHA_1));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11::C_DigestUpdate(0, abc.data(), 3));
    // The failing call named session 0, so the digest of m_session must be left alone.
    EXPECT_TRUE(Active());  // a handle of no session ends nothing here
    CK_MECHANISM32 sha1{CKM_SHA_1, nullptr, 0};
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11::C_DigestInit(0, &sha1));
    // The SHA-1 digest is still running here, yet the answer is not CKR_OPERATION_ACTIVE: the
    // missing mechanism is noticed first.
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_DigestInit(m_session, nullptr));
}

TEST_F(DigestTest, OnlyPlainDigestsDigest)
{
    // Mechanisms that merely contain a digest, a cipher, and a digest that the mechanism table
    // lacks are all turned down when the operation starts.
    for (CK_U32 mechanism : {CKM_SHA_1_HMAC, CKM_MD5_HMAC, CKM_SHA1_RSA_PKCS, CKM_DES_ECB,
                             CKM_SHA256}) {
        SCOPED_TRACE(mechanism);
        EXPECT_EQ(CKR_MECHANISM_INVALID, Init(mechanism));
        EXPECT_FALSE(Active());
    }
    // The parameter of a digest is copied, not read; one that claims bytes
    // it has not got is refused.
    CK_MECHANISM32 bad{CKM_SHA_1, nullptr, 4};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, p11::C_DigestInit(m_session, &bad));
    EXPECT_FALSE(Active());
}

TEST_F(DigestTest, DigestKey)
{
    const Bytes value = HexBytes("00112233445566778899aabbccddeeff");
    // The key's value is known here, so the expected digest can be computed from plain data.
    const CK_U32 secret = SecretKey(value);
    ASSERT_EQ(CKR_OK, Init(CKM_SHA_1));
    EXPECT_EQ(CKR_OK, Update(TextBytes("ab")));
    EXPECT_EQ(CKR_OK, p11::C_DigestKey(m_session, secret));
    EXPECT_EQ(CKR_OK, Update(TextBytes("cd")));
    Bytes all = TextBytes("ab");
    all.insert(all.end(), value.begin(), value.end());
    all.push_back('c');
    all.push_back('d');
    const Bytes got = Final().bytes;
    // The key's 16 bytes must count exactly as an update between "ab" and "cd" would: the
    // comparison hashes the same 20 bytes in one go.
    EXPECT_EQ(Digest(CKM_SHA_1, all).bytes, got);

    // A public key is indigestible and ends the digest; without a digest a
    // good key answers that nothing runs, a bad one that it is indigestible.
    ASSERT_EQ(CKR_OK, Init(CKM_SHA_1));
    EXPECT_EQ(CKR_KEY_INDIGESTIBLE, p11::C_DigestKey(m_session, PublicKey()));
    EXPECT_FALSE(Active());
    // The secret key is acceptable, so the call gets as far as the state test. The public key in
    // the next check fails before that point and gives the key error instead.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_DigestKey(m_session, secret));
    EXPECT_EQ(CKR_KEY_INDIGESTIBLE, p11::C_DigestKey(m_session, PublicKey()));
    // A handle that names no object is reported as such, before the question whether the key can
    // be digested.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11::C_DigestKey(m_session, 0x8000FFFEu));
}

TEST_F(DigestTest, ClosingASessionEndsItsOperations)
{
    // Every context of a session holds a running state; the close frees them
    // all (the sanitizer build finds what would be left).
    const CK_U32 other = Open(false);
    CK_MECHANISM32 md5{CKM_MD5, nullptr, 0};
    ASSERT_EQ(CKR_OK, p11::C_DigestInit(other, &md5));
    Bytes key = HexBytes("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    const CK_U32 secret = SecretKey(key);
    CK_MECHANISM32 hmac{CKM_SHA_1_HMAC, nullptr, 0};
    // The inits on this session do not get in each other's way: digest, sign, verify and the two
    // recover operations are all started without one being finished.
    ASSERT_EQ(CKR_OK, p11::C_SignInit(other, &hmac, secret));
    ASSERT_EQ(CKR_OK, p11::C_VerifyInit(other, &hmac, secret));
    ASSERT_EQ(CKR_OK, p11::C_SignRecoverInit(other, &hmac, secret));
    Bytes length = MacLength(8);
    // The SSL 3.0 MAC takes its output length as a four-byte parameter, here 8. The buffer has to
    // live until the init call has returned.
    CK_MECHANISM32 ssl{CKM_SSL3_SHA1_MAC, length.data(), 4};
    ASSERT_EQ(CKR_OK, p11::C_VerifyRecoverInit(other, &ssl, secret));
    // The close must succeed although five operations are still open.
    EXPECT_EQ(CKR_OK, p11::C_CloseSession(other));
}

}  // namespace
