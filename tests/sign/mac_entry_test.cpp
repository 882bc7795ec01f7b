// HMAC and the SSL 3.0 MACs through the signature entry points: known
// answers one-shot and in parts, the general-length forms, parameter and key
// refusals, and the length and termination rules of MAC operations.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/session/sess_session.h"
#include "tests/sign/sign_fixture.h"

namespace {

// Adds to SignTest what the multi-part tests need: an init that keeps its parameter, a run of
// updates with a final, and a look at the session's signing state. The session holds one signing
// operation at a time, so each test has to finish or lose the one it started before it starts
// another.
class MacTest : public SignTest {
protected:
    // An empty parameter becomes a null pointer with length 0, the form a mechanism without a
    // parameter takes. A null pointer with a non-zero length cannot be expressed here; a test that
    // wants one has to call C_SignInit itself.
    CK_RV32 SignInit(CK_U32 mechanism, CK_U32 key, const Bytes& parameter = {})
    {
        // The mechanism points into the member rather than into the argument, so the parameter
        // bytes are still there after this method returns. The mechanism structure itself lives
        // only for the call.
        m_parameter = parameter;
        CK_MECHANISM32 m{mechanism, m_parameter.empty() ? nullptr : m_parameter.data(),
                         static_cast<CK_U32>(m_parameter.size())};
        return p11::C_SignInit(m_session, &m, key);
    }
    // The MAC of `parts` fed one update each, then C_SignFinal.
    Output SignParts(CK_U32 mechanism, CK_U32 key, const std::vector<Bytes>& parts,
                     const Bytes& parameter = {})
    {
        // The result of the init goes straight into rv. If it is a refusal, the loop below feeds
        // nothing and the caller gets that code.
        Output out{SignInit(mechanism, key, parameter), {}};
        uint8_t nothing = 0;  // an empty part still has a buffer
        // Each part is copied so that p.data() is a writable pointer like &nothing. The test of rv
        // inside the loop keeps a later update from overwriting the first failure.
        for (Bytes p : parts) {
            if (out.rv == CKR_OK)
                out.rv = p11::C_SignUpdate(m_session, p.empty() ? &nothing : p.data(),
                                           static_cast<CK_U32>(p.size()));
        }
        // After a failed init or update C_SignFinal is not called, so the code returned is the
        // first failure and the bytes stay empty.
        if (out.rv != CKR_OK)
            return out;
        // 64 bytes is ample room, as the longest MAC in these tests has 20. The length goes in as
        // the room and comes back as the size of the MAC, to which the buffer is then cut.
        out.bytes.resize(64);
        CK_U32 length = 64;
        out.rv = p11::C_SignFinal(m_session, out.bytes.data(), &length);
        out.bytes.resize(out.rv == CKR_OK ? length : 0);
        return out;
    }
    // Reads the flag in the session record, because asking through C_SignFinal with a buffer would
    // end a running operation and spoil what the test wants to know.
    bool SignActive()
    {
        SessionRecord* s = nullptr;
        EXPECT_EQ(CKR_OK, Session_FromHandle(m_session, nullptr, nullptr, &s));
        return s->sign.active != 0;
    }
    // One buffer serves the whole fixture: the next SignInit replaces it, so it belongs to the
    // operation started last.
    Bytes m_parameter;
};

// One known answer. The MAC is kept as hex text, which serves both as the expected value and as
// the name of the case in a failure message.
struct Rfc2202 {
    CK_U32 mechanism;
    Bytes key;
    Bytes data;
    const char* mac;
};

// The order matters: the MD5 cases are at 0 to 3 and the SHA-1 cases at 4 to 7, and other tests
// pick entries 4 and 5 by index. Add new cases at the end.
std::vector<Rfc2202> Rfc2202Cases()
{
    // Goes with the 80-byte keys. MD5 and SHA-1 work on blocks of 64 bytes, so HMAC has to hash
    // such a key before using it.
    const Bytes larger = TextBytes("Test Using Larger Than Block-Size Key - Hash Key First");
    return {
        {CKM_MD5_HMAC, Bytes(16, 0x0B), TextBytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {CKM_MD5_HMAC, TextBytes("Jefe"), TextBytes("what do ya want for nothing?"),
         "750c783e6ab0b503eaa86e310a5db738"},
        {CKM_MD5_HMAC, Bytes(16, 0xAA), Bytes(50, 0xDD), "56be34521d144c88dbb8c733f0e8b3f6"},
        {CKM_MD5_HMAC, Bytes(80, 0xAA), larger, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {CKM_SHA_1_HMAC, Bytes(20, 0x0B), TextBytes("Hi There"),
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {CKM_SHA_1_HMAC, TextBytes("Jefe"), TextBytes("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {CKM_SHA_1_HMAC, Bytes(20, 0xAA), Bytes(50, 0xDD),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {CKM_SHA_1_HMAC, Bytes(80, 0xAA), larger, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
}

// Each case runs one-shot, then in parts, then through verification, all with the same key object.
// Comparing the parts with the one-shot result shows that the division of the message does not
// matter.
TEST_F(MacTest, HmacKnownAnswersWholeAndInParts)
{
    for (const Rfc2202& c : Rfc2202Cases()) {
        SCOPED_TRACE(c.mac);
        const CK_U32 key = SecretKey(c.key);
        const Output whole = Sign(c.mechanism, key, c.data);
        ASSERT_EQ(CKR_OK, whole.rv);
        EXPECT_EQ(HexBytes(c.mac), whole.bytes);
        // The message is cut in the middle with an empty part between the halves: the 28 bytes of
        // the "Jefe" text go in as 14, 0 and 14. The empty update must leave the hash as it was.
        const size_t half = c.data.size() / 2;
        const Output parts = SignParts(c.mechanism, key,
                                       {Bytes(c.data.begin(), c.data.begin() + half), {},
                                        Bytes(c.data.begin() + half, c.data.end())});
        ASSERT_EQ(CKR_OK, parts.rv);
        EXPECT_EQ(whole.bytes, parts.bytes);
        EXPECT_EQ(CKR_OK, Verify(c.mechanism, key, c.data, whole.bytes));
        Bytes wrong = whole.bytes;
        // Flipping one bit keeps the length right, so the refusal has to come from comparing the
        // MAC and not from a length check.
        wrong.back() ^= 1;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(c.mechanism, key, c.data, wrong));
    }
}

// The expected value comes from the module's own digest, so this shows that HMAC and digest agree
// with each other; it does not test MD2 itself.
TEST_F(MacTest, Md2HmacAgainstItsConstruction)
{
    // HMAC over MD2's 16-byte blocks, built from the module's own MD2.
    const Bytes key = HexBytes("000102030405060708090a0b0c0d0e0f");
    const Bytes data = TextBytes("sample message for the MD2 HMAC");
    Bytes inner, outer;
    // The key fills one block exactly, so it needs neither hashing nor padding with zeros before
    // the XOR. Its last byte 0x0F gives 0x39 for the inner hash and 0x53 for the outer.
    for (uint8_t b : key) {
        inner.push_back(b ^ 0x36);
        outer.push_back(b ^ 0x5C);
    }
    inner.insert(inner.end(), data.begin(), data.end());
    const Bytes innerHash = Digest(CKM_MD2, inner).bytes;
    // The outer message is the 16-byte masked key followed by the 16-byte inner hash, 32 bytes in
    // all.
    outer.insert(outer.end(), innerHash.begin(), innerHash.end());
    const Bytes expected = Digest(CKM_MD2, outer).bytes;
    // Stops here if the digest gave nothing; taking the first 8 bytes below needs a full result.
    ASSERT_EQ(16u, expected.size());
    const CK_U32 handle = SecretKey(key);
    EXPECT_EQ(expected, Sign(CKM_MD2_HMAC, handle, data).bytes);
    const Bytes eight = Sign(CKM_MD2_HMAC_GENERAL, handle, data, MacLength(8)).bytes;
    EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 8), eight);
    EXPECT_EQ(CKR_OK, Verify(CKM_MD2_HMAC_GENERAL, handle, data, eight, MacLength(8)));
}

TEST_F(MacTest, GeneralLengthForms)
{
    // The index relies on the order in Rfc2202Cases.
    const Rfc2202 c = Rfc2202Cases()[5];  // SHA-1, "Jefe"
    const CK_U32 key = SecretKey(c.key);
    const Bytes full = HexBytes(c.mac);
    const Output ten = Sign(CKM_SHA_1_HMAC_GENERAL, key, c.data, MacLength(10));
    ASSERT_EQ(CKR_OK, ten.rv);
    EXPECT_EQ(Bytes(full.begin(), full.begin() + 10), ten.bytes);
    EXPECT_EQ(CKR_OK, Verify(CKM_SHA_1_HMAC_GENERAL, key, c.data, ten.bytes, MacLength(10)));
    // These nine bytes are a correct beginning of the MAC and are still refused: the signature
    // must have exactly the length given in the parameter.
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE,
              Verify(CKM_SHA_1_HMAC_GENERAL, key, c.data,
                     Bytes(ten.bytes.begin(), ten.bytes.begin() + 9), MacLength(10)));
    // The untruncated MAC is refused as well, since its 20 bytes are not the 10 asked for.
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE,
              Verify(CKM_SHA_1_HMAC_GENERAL, key, c.data, full, MacLength(10)));

    // Longer than the HMAC: the length query answers, the MAC cannot be had.
    Bytes data = c.data;
    // An MD5 HMAC has 16 bytes, yet a length of 17 passes the init. The SSL 3.0 MACs differ: they
    // refuse too long a length at the init.
    ASSERT_EQ(CKR_OK, SignInit(CKM_MD5_HMAC_GENERAL, key, MacLength(17)));
    CK_U32 length = 0;
    EXPECT_EQ(CKR_OK, p11::C_Sign(m_session, data.data(), 4, nullptr, &length));
    EXPECT_EQ(17u, length);
    Bytes out(17);
    // The query left 17 in length and the buffer has 17 bytes, so lack of room is not the reason
    // for this failure. It also ends the operation, which the query did not.
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, p11::C_Sign(m_session, data.data(), 4, out.data(), &length));
    EXPECT_FALSE(SignActive());
}

// Each case goes through the same init and is checked twice: for its code, and for whether it left
// an operation running.
TEST_F(MacTest, ParameterAndKeyRefusals)
{
    const CK_U32 key = SecretKey(Bytes(20, 0x0B));
    Attrs des3 = Attrs()
                     .ULong(CKA_CLASS, CKO_SECRET_KEY)
                     .ULong(CKA_KEY_TYPE, CKK_DES3)
                     .Bytes(CKA_VALUE, HexBytes("0123456789abcdeffedcba987654321089abcdef01234567"));
    CK_U32 des3Key = 0;
    ASSERT_EQ(CKR_OK, p11::C_CreateObject(m_session, des3.Data(), des3.Count(), &des3Key));
    struct Case {
        const char* name;
        CK_U32 mechanism;
        CK_U32 key;
        Bytes parameter;
        CK_RV32 expected;
    };
    // The refused SSL 3.0 lengths include those one past the digest, 17 for MD5 and 21 for SHA-1,
    // while the full 20 is accepted. The two-byte parameter {10, 0} is refused for its size,
    // though 10 would be a usable length.
    const Case cases[] = {
        {"fixed length with a parameter", CKM_SHA_1_HMAC, key, MacLength(10), CKR_MECHANISM_PARAM_INVALID},
        {"general length of 2 bytes", CKM_SHA_1_HMAC_GENERAL, key, {10, 0}, CKR_MECHANISM_PARAM_INVALID},
        {"general length without parameter", CKM_MD5_HMAC_GENERAL, key, {}, CKR_MECHANISM_PARAM_INVALID},
        {"HMAC with a DES3 key", CKM_MD5_HMAC, des3Key, {}, CKR_KEY_TYPE_INCONSISTENT},
        {"SSL 3.0 MD5 MAC of 3", CKM_SSL3_MD5_MAC, key, MacLength(3), CKR_MECHANISM_PARAM_INVALID},
        {"SSL 3.0 MD5 MAC of 17", CKM_SSL3_MD5_MAC, key, MacLength(17), CKR_MECHANISM_PARAM_INVALID},
        {"SSL 3.0 SHA-1 MAC of 21", CKM_SSL3_SHA1_MAC, key, MacLength(21), CKR_MECHANISM_PARAM_INVALID},
        {"SSL 3.0 MAC without parameter", CKM_SSL3_SHA1_MAC, key, {}, CKR_MECHANISM_PARAM_INVALID},
        {"SSL 3.0 MAC with a DES3 key", CKM_SSL3_SHA1_MAC, des3Key, MacLength(8), CKR_KEY_TYPE_INCONSISTENT},
        {"SSL 3.0 SHA-1 MAC of 20", CKM_SSL3_SHA1_MAC, key, MacLength(20), CKR_OK},
        {"a cipher mechanism", CKM_DES3_ECB, des3Key, {}, CKR_MECHANISM_INVALID},
        {"a key-generation mechanism", CKM_GENERIC_SECRET_KEY_GEN, key, {}, CKR_MECHANISM_INVALID},
        {"a plain digest", CKM_SHA_1, key, {}, CKR_MECHANISM_INVALID},
        {"a mechanism not offered", CKM_SHA256_HMAC, key, {}, CKR_MECHANISM_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, SignInit(c.mechanism, c.key, c.parameter));
        EXPECT_EQ(c.expected == CKR_OK, SignActive());
        // An accepted case has to be carried through, or the next init in the table would meet an
        // active operation. The message is a single byte because only the ending counts.
        if (SignActive()) {
            Bytes d(1);
            CK_U32 n = 64;
            Bytes out(64);
            EXPECT_EQ(CKR_OK, p11::C_Sign(m_session, d.data(), 1, out.data(), &n));
        }
    }
    // A parameter that claims bytes it has not got is refused before any
    // family looks at it.
    CK_MECHANISM32 bad{CKM_SHA_1_HMAC_GENERAL, nullptr, 4};
    // Called directly, since the SignInit helper gives length 0 whenever the pointer is null.
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, p11::C_SignInit(m_session, &bad, key));
}

TEST_F(MacTest, LengthQueriesAndTermination)
{
    const Rfc2202 c = Rfc2202Cases()[4];  // SHA-1, "Hi There"
    const CK_U32 key = SecretKey(c.key);
    Bytes data = c.data;
    Bytes out(20);
    CK_U32 length = 0;

    // A final length query leaves the MAC running; a short buffer too.
    ASSERT_EQ(CKR_OK, SignInit(CKM_SHA_1_HMAC, key));
    ASSERT_EQ(CKR_OK, p11::C_SignUpdate(m_session, data.data(), static_cast<CK_U32>(data.size())));
    EXPECT_EQ(CKR_OK, p11::C_SignFinal(m_session, nullptr, &length));
    EXPECT_EQ(20u, length);
    // One byte short of the SHA-1 MAC. The refused call writes 20 back into length, and the
    // successful call below uses that as its room.
    length = 19;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11::C_SignFinal(m_session, out.data(), &length));
    EXPECT_EQ(20u, length);
    EXPECT_TRUE(SignActive());
    ASSERT_EQ(CKR_OK, p11::C_SignFinal(m_session, out.data(), &length));
    // The right MAC here also shows that the query and the refused call did not disturb the
    // running hash.
    EXPECT_EQ(HexBytes(c.mac), out);
    EXPECT_FALSE(SignActive());

    // A single-part call after an update is refused and ends the operation.
    ASSERT_EQ(CKR_OK, SignInit(CKM_SHA_1_HMAC, key));
    ASSERT_EQ(CKR_OK, p11::C_SignUpdate(m_session, data.data(), 2));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, p11::C_Sign(m_session, data.data(), 2, out.data(), &length));
    // The refused single-part call took the operation with it, so there is nothing left to finish.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_SignFinal(m_session, out.data(), &length));

    // A NULL part is refused whatever its length, and ends the operation.
    ASSERT_EQ(CKR_OK, SignInit(CKM_SHA_1_HMAC, key));
    // Compare SignParts, where an empty part with a real pointer is accepted: here the null
    // pointer is the fault, not the zero length.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_SignUpdate(m_session, nullptr, 0));
    EXPECT_FALSE(SignActive());

    // Verification always ends: a good MAC, then nothing runs.
    CK_MECHANISM32 m{CKM_SHA_1_HMAC, nullptr, 0};
    Bytes mac = HexBytes(c.mac);
    ASSERT_EQ(CKR_OK, p11::C_VerifyInit(m_session, &m, key));
    EXPECT_EQ(CKR_OK, p11::C_Verify(m_session, data.data(), 8, mac.data(), 20));
    // The same arguments succeeded one call earlier; only the ended operation makes the
    // difference.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_Verify(m_session, data.data(), 8, mac.data(), 20));
    ASSERT_EQ(CKR_OK, p11::C_VerifyInit(m_session, &m, key));
    // A missing signature ends the operation too, so the valid call after it finds nothing to
    // verify.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_Verify(m_session, data.data(), 8, nullptr, 20));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_Verify(m_session, data.data(), 8, mac.data(), 20));
    ASSERT_EQ(CKR_OK, p11::C_VerifyInit(m_session, &m, key));
    ASSERT_EQ(CKR_OK, p11::C_VerifyUpdate(m_session, data.data(), 3));
    // 3 and 5 bytes make up the 8 of "Hi There", so the MAC of the whole message must verify.
    ASSERT_EQ(CKR_OK, p11::C_VerifyUpdate(m_session, data.data() + 3, 5));
    EXPECT_EQ(CKR_OK, p11::C_VerifyFinal(m_session, mac.data(), 20));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_VerifyFinal(m_session, mac.data(), 20));

    // The family has no recovery: the call fails and ends the operation.
    ASSERT_EQ(CKR_OK, p11::C_SignRecoverInit(m_session, &m, key));
    // The init accepted the mechanism, so a caller learns only here that HMAC cannot do this.
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_SignRecover(m_session, data.data(), 8, out.data(), &length));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
              p11::C_SignRecover(m_session, data.data(), 8, out.data(), &length));
}

// MAC = the first L bytes of H(K || pad2 || H(K || pad1 || data)).
Bytes SslMac(const EVP_MD* md, size_t padLength, const Bytes& key, const Bytes& data, size_t L)
{
    // EVP_MAX_MD_SIZE holds the result of any digest the library has; n then tells how many bytes
    // this one wrote.
    auto hash = [md](const Bytes& in) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(in.data(), in.size(), out, &n, md, nullptr);
        return Bytes(out, out + n);
    };
    // Unlike HMAC, the key is not masked: the pad bytes simply follow it. With a 20-byte key and
    // MD5, the outer message is 20 + 48 + 16 = 84 bytes.
    Bytes inner = key;
    inner.insert(inner.end(), padLength, 0x36);
    inner.insert(inner.end(), data.begin(), data.end());
    Bytes outer = key;
    outer.insert(outer.end(), padLength, 0x5C);
    const Bytes innerHash = hash(inner);
    outer.insert(outer.end(), innerHash.begin(), innerHash.end());
    const Bytes mac = hash(outer);
    // L must not exceed the digest length, 16 for MD5 and 20 for SHA-1, or the range would run
    // past the end.
    return Bytes(mac.begin(), mac.begin() + L);
}

// The expected MACs are computed with OpenSSL's digests through SslMac, independently of the
// module, and then compared with one-shot, multi-part and verifying calls.
TEST_F(MacTest, Ssl3MacsAgainstTheirConstruction)
{
    const Bytes key = HexBytes("8f3c2a117b5e90d4c6a1e2f30b4d5c6e7f8091a2");
    const CK_U32 handle = SecretKey(key);
    const Bytes data = TextBytes("record of an SSL 3.0 connection");
    struct Case {
        CK_U32 mechanism;
        const EVP_MD* md;
        size_t pad;
        CK_U32 length;
    };
    // The pad is 48 bytes for MD5 and 40 for SHA-1. Each mechanism is tried with a shortened MAC
    // and with its full digest length.
    const Case cases[] = {
        {CKM_SSL3_MD5_MAC, EVP_md5(), 48, 8},
        {CKM_SSL3_MD5_MAC, EVP_md5(), 48, 16},
        {CKM_SSL3_SHA1_MAC, EVP_sha1(), 40, 4},
        {CKM_SSL3_SHA1_MAC, EVP_sha1(), 40, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mechanism) + " L " + std::to_string(c.length));
        const Bytes expected = SslMac(c.md, c.pad, key, data, c.length);
        const Output whole = Sign(c.mechanism, handle, data, MacLength(c.length));
        ASSERT_EQ(CKR_OK, whole.rv);
        EXPECT_EQ(expected, whole.bytes);
        const Output parts = SignParts(c.mechanism, handle,
                                       {Bytes(data.begin(), data.begin() + 5),
                                        Bytes(data.begin() + 5, data.end())},
                                       MacLength(c.length));
        EXPECT_EQ(expected, parts.bytes);
        // A final without any update: the MAC of the empty message.
        EXPECT_EQ(SslMac(c.md, c.pad, key, {}, c.length),
                  SignParts(c.mechanism, handle, {}, MacLength(c.length)).bytes);
        EXPECT_EQ(CKR_OK, Verify(c.mechanism, handle, data, expected, MacLength(c.length)));
        Bytes wrong = expected;
        // Changes the contents but not the length, so the comparison itself has to refuse it.
        wrong[0] ^= 0x80;
        EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(c.mechanism, handle, data, wrong, MacLength(c.length)));
        // Now both the contents and the length are wrong, for example 9 bytes where 8 were asked
        // for. The length error is the one reported, so it takes precedence.
        wrong.push_back(0);
        EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, Verify(c.mechanism, handle, data, wrong, MacLength(c.length)));
    }
}

}  // namespace
