// The RSA mechanisms with the test key pair on the simulated token:
// signatures compared with the cryptographic library's own, the routing of
// blocks to the token, verification and recovery, initialisation refusals,
// and (below the encryption entry points) encryption and decryption through
// the dispatch's workers, with the type 2 padding refusals.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "newpkcs11/source/crypto/crypto_mech.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/session/sess_session.h"
#include "pklib/source/pklib_device.h"
#include "pklib/source/pklib_objhandle.h"
#include "pklib/source/pklib_prikey.h"
#include "tests/object/test_material.h"
#include "tests/sign/sign_fixture.h"

namespace {

// Counted in bytes: 128 * 8 = 1024 bits. The limits below follow from it, such as k - 11 = 117,
// the longest data PKCS#1 v1.5 padding can carry in one block.
constexpr CK_U32 k = 128;  // the test key's modulus length

// Goes directly before the hash to make a DigestInfo. These 15 bytes and a 20-byte SHA-1 hash make
// the 35 bytes that k - 35 allows for below; the 18 bytes of the MD5 and MD2 prefixes with a
// 16-byte hash make 34.
const Bytes kSha1Prefix = HexBytes("3021300906052b0e03021a05000414");
const Bytes kMd5Prefix = HexBytes("3020300c06082a864886f70d020505000410");
const Bytes kMd2Prefix = HexBytes("3020300c06082a864886f70d020205000410");

// The first argument is taken by value and grown, so the caller's vector stays as it was.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Hash(const EVP_MD* md, const Bytes& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return Bytes(out, out + n);
}

// Builds the padded block of a PKCS#1 v1.5 signature by hand: 00 01, FF bytes, a 00 separator,
// then the data at the end. With 20 bytes of data the separator is at index 107, the FF bytes fill
// 2 to 106 and the data 108 to 127.
Bytes Type1Block(const Bytes& data)
{
    Bytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    // The data may have at most k - 3 bytes: at 125 the separator is at index 2, and anything
    // longer would put it over the two header bytes.
    block[k - data.size() - 1] = 0x00;
    std::copy(data.begin(), data.end(), block.end() - data.size());
    return block;
}

class RsaTest : public SignTest {
protected:
    // Gives the tests the record behind the session handle, so that they can look at its operation
    // contexts. EXPECT_EQ is used because the ASSERT macros of GoogleTest need a function
    // returning void.
    SessionRecord* Session()
    {
        SessionRecord* s = nullptr;
        EXPECT_EQ(CKR_OK, Session_FromHandle(m_session, nullptr, nullptr, &s));
        return s;
    }
    // The token performs the private-key operation as a raw "Decrypt", so a signature made from a
    // ready padded block is counted here too. A signature through the token's own DigestInfo
    // operation is not.
    size_t RawOperations()
    {
        // The list is kept in a local so that begin and end belong to the same container.
        const auto calls = RecordedCalls();
        return std::count_if(calls.begin(), calls.end(), [](const DevCall& c) {
            return c.op == "Decrypt" && c.param == kDevCryptRawRsa;
        });
    }
    // Encryption and decryption through the workers, as the encryption
    // entry points will drive them.
    Output Crypt(bool encrypt, CK_U32 mechanism, CK_U32 key, const Bytes& input,
                 CK_U32 room = 512)
    {
        SessionRecord* s = Session();
        // Each direction has its own context in the session record, and the kind passed along has
        // to match it, both at the initialisation and at the clearing.
        CipherContext* context = encrypt ? &s->encrypt : &s->decrypt;
        const CK_U32 kind = encrypt ? kOpEncrypt : kOpDecrypt;
        CK_MECHANISM32 m{mechanism, nullptr, 0};
        // The result starts as that of the initialisation. If that refuses, no worker runs and the
        // buffer keeps its full size of zero bytes, so a caller must look at rv before the bytes.
        Output out{MechInit(1, s, context, key, &m, kind), Bytes(room)};
        if (out.rv == CKR_OK) {
            // Carries the room in and the produced or needed length out.
            CK_U32 length = room;
            out.rv = encrypt ? MechEncrypt(1, s, context, out.bytes.data(), &length, input.data(),
                                           static_cast<CK_U32>(input.size()))
                             : MechDecrypt(1, s, context, out.bytes.data(), &length, input.data(),
                                           static_cast<CK_U32>(input.size()));
            // For a buffer that is too small the vector takes the size the worker asked for, not
            // valid contents: with room for 5, its size becomes the length of the whole plaintext.
            // Other failures leave it empty.
            out.bytes.resize(out.rv == CKR_OK || out.rv == CKR_BUFFER_TOO_SMALL ? length : 0);
        }
        // Done on every path, including a refused initialisation or a short buffer, because the
        // next call uses the same context of the session and must not find an operation left in
        // it.
        MechCtx_Clear(context, kind);
        return out;
    }
};

// PKCS#1 v1.5 signatures contain no random part, so the token's result can be compared byte for
// byte with the reference. The count of raw operations then tells which of the token's two signing
// routes was taken.
TEST_F(RsaTest, SignaturesEqualTheLibrarys)
{
    const Bytes message = TextBytes("a message signed with a key on the token");
    // As long as a SHA-1 hash but without the DigestInfo prefix, so it has to take the raw route.
    const Bytes twenty = Bytes(message.begin(), message.begin() + 20);
    struct Case {
        const char* name;
        CK_U32 mechanism;
        Bytes data;
        Bytes expected;
        bool raw;  // the token's raw operation, not its DigestInfo signature
    };
    // The raw mechanism's references are padded here to the full block: 10 bytes get 118 zeros,
    // and the 35-byte DigestInfo gets 93. That DigestInfo appears under both mechanisms, and just
    // CKM_RSA_PKCS may send it to the DigestInfo signature.
    const Case cases[] = {
        {"RSA_PKCS over 20 bytes", CKM_RSA_PKCS, twenty, ReferenceSign(nullptr, twenty), true},
        {"SHA1_RSA_PKCS", CKM_SHA1_RSA_PKCS, message, ReferenceSign(EVP_sha1(), message), true},
        {"MD5_RSA_PKCS", CKM_MD5_RSA_PKCS, message, ReferenceSign(EVP_md5(), message), true},
        // A DigestInfo given to CKM_RSA_PKCS goes to the token's DigestInfo
        // signature and gives what the hash-and-sign mechanism gives.
        {"RSA_PKCS over a SHA-1 DigestInfo", CKM_RSA_PKCS,
         Concat(kSha1Prefix, Hash(EVP_sha1(), message)), ReferenceSign(EVP_sha1(), message), false},
        {"RSA_PKCS over an MD5 DigestInfo", CKM_RSA_PKCS,
         Concat(kMd5Prefix, Hash(EVP_md5(), message)), ReferenceSign(EVP_md5(), message), false},
        // The raw mechanism signs the data left-padded with zeros, whatever
        // they look like.
        {"X_509 over 10 bytes", CKM_RSA_X_509, Bytes(message.begin(), message.begin() + 10),
         ReferenceRaw(Concat(Bytes(k - 10, 0), Bytes(message.begin(), message.begin() + 10))), true},
        {"X_509 over a SHA-1 DigestInfo", CKM_RSA_X_509,
         Concat(kSha1Prefix, Hash(EVP_sha1(), message)),
         ReferenceRaw(Concat(Bytes(k - 35, 0), Concat(kSha1Prefix, Hash(EVP_sha1(), message)))), true},
    };
    // Fetched before the loop, so that making the key pair on first use falls outside the counted
    // calls.
    const CK_U32 key = PrivateKey();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(k, c.expected.size());
        // Cleared for each case, as the count below must cover this one signature.
        ClearRecordedCalls();
        const Output out = Sign(c.mechanism, key, c.data);
        ASSERT_EQ(CKR_OK, out.rv);
        EXPECT_EQ(c.expected, out.bytes);
        EXPECT_EQ(c.raw ? 1u : 0u, RawOperations());
        EXPECT_EQ(CKR_OK, Verify(c.mechanism, PublicKey(), c.data, out.bytes));
    }
}

// The digest must give the same result however the message is cut up, including an empty part in
// the middle, and a length query before the end must not close it.
TEST_F(RsaTest, MultiPartHashAndSign)
{
    const Bytes message = TextBytes("fed to the digest in three parts of the message");
    CK_MECHANISM32 m{CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, p11::C_SignInit(m_session, &m, PrivateKey()));
    Bytes in = message;
    ASSERT_EQ(CKR_OK, p11::C_SignUpdate(m_session, in.data(), 5));
    ASSERT_EQ(CKR_OK, p11::C_SignUpdate(m_session, in.data() + 5, 0));
    ASSERT_EQ(CKR_OK, p11::C_SignUpdate(m_session, in.data() + 5, static_cast<CK_U32>(in.size() - 5)));
    Bytes signature(k);
    CK_U32 length = 0;
    // Asks for the length with a null buffer. The operation stays open, and the length written
    // here is the room passed to the next call.
    ASSERT_EQ(CKR_OK, p11::C_SignFinal(m_session, nullptr, &length));  // nothing hashed yet
    ASSERT_EQ(CKR_OK, p11::C_SignFinal(m_session, signature.data(), &length));
    EXPECT_EQ(ReferenceSign(EVP_sha1(), message), signature);

    ASSERT_EQ(CKR_OK, p11::C_VerifyInit(m_session, &m, PublicKey()));
    // Cut at 7 bytes where signing was cut at 5, so the two sides share no part boundaries.
    ASSERT_EQ(CKR_OK, p11::C_VerifyUpdate(m_session, in.data(), 7));
    ASSERT_EQ(CKR_OK, p11::C_VerifyUpdate(m_session, in.data() + 7, static_cast<CK_U32>(in.size() - 7)));
    EXPECT_EQ(CKR_OK, p11::C_VerifyFinal(m_session, signature.data(), k));

    // The mechanisms without a digest have no updates: refused, and ended.
    CK_MECHANISM32 raw{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, p11::C_SignInit(m_session, &raw, PrivateKey()));
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_SignUpdate(m_session, in.data(), 5));
    // The refused update has already ended the operation, so there is nothing left to finish.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_SignFinal(m_session, signature.data(), &length));
}

// One initialisation serves the length query, the refusal for a short buffer and the real
// signature; the successful call is what ends it.
TEST_F(RsaTest, SignLengthRules)
{
    CK_MECHANISM32 m{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, p11::C_SignInit(m_session, &m, PrivateKey()));
    ClearRecordedCalls();
    // The longest data allowed: 117 bytes leave 11 for 00 01, eight FF bytes and the separator.
    Bytes data(k - 11, 0x5A);
    CK_U32 length = 0;
    EXPECT_EQ(CKR_OK, p11::C_Sign(m_session, data.data(), k - 11, nullptr, &length));
    EXPECT_EQ(k, length);
    Bytes signature(k);
    // One byte short. The refusal must write the needed 128 back, and the successful call below
    // relies on that value as its room.
    length = k - 1;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11::C_Sign(m_session, data.data(), k - 11, signature.data(), &length));
    EXPECT_EQ(k, length);
    EXPECT_EQ(0u, RawOperations());  // neither reached the token
    ASSERT_EQ(CKR_OK, p11::C_Sign(m_session, data.data(), k - 11, signature.data(), &length));
    EXPECT_EQ(ReferenceSign(nullptr, data), signature);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_Sign(m_session, data.data(), 1, signature.data(), &length));

    struct Case {
        CK_U32 mechanism;
        CK_U32 dataLength;
        CK_RV32 expected;
    };
    // With 118 bytes just 7 padding bytes would be left, one below the minimum of 8. The raw
    // mechanism has no such overhead and accepts up to the full 128 bytes, and empty data as well,
    // since zeros fill the block.
    const Case cases[] = {
        {CKM_RSA_PKCS, k - 10, CKR_DATA_LEN_RANGE},
        {CKM_RSA_X_509, k + 1, CKR_DATA_LEN_RANGE},
        {CKM_RSA_X_509, 0, CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataLength);
        EXPECT_EQ(c.expected, Sign(c.mechanism, PrivateKey(), Bytes(c.dataLength, 0x11)).rv);
    }
}

// The signatures come from the reference key, not from the token, so a mistake shared by signing
// and verifying cannot hide here.
TEST_F(RsaTest, VerificationAndRecovery)
{
    const Bytes message = TextBytes("verified in software from the public key object");
    const Bytes sha1 = ReferenceSign(EVP_sha1(), message);
    const CK_U32 pub = PublicKey();
    EXPECT_EQ(CKR_OK, Verify(CKM_SHA1_RSA_PKCS, pub, message, sha1));
    EXPECT_EQ(CKR_OK, Verify(CKM_MD5_RSA_PKCS, pub, message, ReferenceSign(EVP_md5(), message)));
    Bytes wrong = sha1;
    // One flipped bit keeps the length right, so the refusal must come from the contents.
    wrong[5] ^= 1;
    EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(CKM_SHA1_RSA_PKCS, pub, message, wrong));
    // A good signature of the same message, but it holds a SHA-1 DigestInfo where an MD5 one is
    // expected.
    EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(CKM_MD5_RSA_PKCS, pub, message, sha1));
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE,
              Verify(CKM_SHA1_RSA_PKCS, pub, message, Bytes(sha1.begin(), sha1.end() - 1)));
    // The raw mechanism's short data: the signature opens to the data
    // left-padded, which verifies.
    const Bytes ten(message.begin(), message.begin() + 10);
    const Bytes raw = ReferenceRaw(Concat(Bytes(k - 10, 0), ten));
    EXPECT_EQ(CKR_OK, Verify(CKM_RSA_X_509, pub, ten, raw));
    // One byte more than was signed: the byte before the ten is zero in the opened block, but not
    // in this data.
    EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(CKM_RSA_X_509, pub, Bytes(message.begin(), message.begin() + 11), raw));
    // Data longer than the modulus cannot match any opened block. Verification reports this as an
    // invalid signature, where signing answers CKR_DATA_LEN_RANGE.
    EXPECT_EQ(CKR_SIGNATURE_INVALID, Verify(CKM_RSA_X_509, pub, Bytes(k + 1, 1), raw));
    // MD2 signatures verify (signing with MD2 stays refused).
    const Bytes md2 = Digest(CKM_MD2, message).bytes;
    // The padding is made by hand and passed to the raw private-key operation. The 34-byte
    // DigestInfo puts the separator at index 93, after 91 FF bytes.
    const Bytes md2Signature = ReferenceRaw(Type1Block(Concat(kMd2Prefix, md2)));
    EXPECT_EQ(CKR_OK, Verify(CKM_MD2_RSA_PKCS, pub, message, md2Signature));
    EXPECT_EQ(CKR_MECHANISM_INVALID, Sign(CKM_MD2_RSA_PKCS, PrivateKey(), message).rv);

    // Recovery gives the signed data back; the length query keeps the
    // operation.
    const Bytes twenty(message.begin(), message.begin() + 20);
    Bytes signature = ReferenceSign(nullptr, twenty);
    CK_MECHANISM32 m{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, p11::C_VerifyRecoverInit(m_session, &m, pub));
    CK_U32 length = 0;
    ASSERT_EQ(CKR_OK, p11::C_VerifyRecover(m_session, signature.data(), k, nullptr, &length));
    EXPECT_EQ(20u, length);
    // One byte less than the data needs. As in signing, the refusal keeps the operation and sets
    // the length to 20 for the call that succeeds.
    Bytes recovered(19);
    length = 19;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11::C_VerifyRecover(m_session, signature.data(), k, recovered.data(), &length));
    recovered.resize(20);
    ASSERT_EQ(CKR_OK, p11::C_VerifyRecover(m_session, signature.data(), k, recovered.data(), &length));
    EXPECT_EQ(twenty, recovered);
    // The successful recovery ended the operation, so the damaged signature needs a new one.
    ASSERT_EQ(CKR_OK, p11::C_VerifyRecoverInit(m_session, &m, pub));
    signature[0] ^= 0x40;
    EXPECT_EQ(CKR_SIGNATURE_INVALID, p11::C_VerifyRecover(m_session, signature.data(), k, recovered.data(), &length));

    // Sign-recover signs the data it is given.
    ASSERT_EQ(CKR_OK, p11::C_SignRecoverInit(m_session, &m, PrivateKey()));
    Bytes data = twenty;
    Bytes out(k);
    length = k;
    ASSERT_EQ(CKR_OK, p11::C_SignRecover(m_session, data.data(), 20, out.data(), &length));
    EXPECT_EQ(ReferenceSign(nullptr, twenty), out);
}

// Each row must fail with its own code and leave no operation behind in the session record, not
// even a started digest.
TEST_F(RsaTest, InitialisationRefusals)
{
    const CK_U32 secret = SecretKey(Bytes(16, 1), Attrs());
    // A key of more than 2048 bits: refused where the fixed-size blocks of
    // the mechanisms would not hold it.
    Bytes big(257, 0xC5);
    const CK_U32 wide = SessionPublicKey(big);
    const CK_U32 modest = SessionPublicKey(material::kModulus);
    // The two permissions are set opposite to each other, so that a test of the wrong flag shows
    // in the rows using this key.
    Attrs noSign = RsaPrivateAttrs().Bool(CKA_SIGN, false).Bool(CKA_SIGN_RECOVER, true);
    CK_U32 recoverOnly = 0;
    ASSERT_EQ(CKR_OK, p11::C_CreateObject(m_session, noSign.Data(), noSign.Count(), &recoverOnly));
    const Bytes one = {1};

    struct Case {
        const char* name;
        // The entry point is part of the row, as the same mechanism and key can be accepted by one
        // initialisation and refused by another.
        CK_RV32 (*init)(CK_U32, CK_MECHANISM32*, CK_U32);
        CK_U32 mechanism;
        Bytes parameter;
        CK_U32 key;
        CK_RV32 expected;
    };
    const Case cases[] = {
        {"hash-and-sign with a parameter", p11::C_SignInit, CKM_SHA1_RSA_PKCS, one, PrivateKey(), CKR_MECHANISM_PARAM_INVALID},
        {"RSA_PKCS with a parameter", p11::C_VerifyInit, CKM_RSA_PKCS, one, modest, CKR_MECHANISM_PARAM_INVALID},
        {"hash-and-sign with a secret key", p11::C_SignInit, CKM_SHA1_RSA_PKCS, {}, secret, CKR_KEY_TYPE_INCONSISTENT},
        {"RSA_PKCS with a secret key", p11::C_SignInit, CKM_RSA_PKCS, {}, secret, CKR_KEY_TYPE_INCONSISTENT},
        {"verify with 2056 bits", p11::C_VerifyInit, CKM_RSA_PKCS, {}, wide, CKR_KEY_SIZE_RANGE},
        {"hash-and-sign verify with 2056 bits", p11::C_VerifyInit, CKM_SHA1_RSA_PKCS, {}, wide, CKR_KEY_SIZE_RANGE},
        {"verify-recover with 2056 bits", p11::C_VerifyRecoverInit, CKM_RSA_X_509, {}, wide, CKR_KEY_SIZE_RANGE},
        {"a public key cannot sign", p11::C_SignInit, CKM_RSA_PKCS, {}, modest, CKR_KEY_FUNCTION_NOT_PERMITTED},
        // sign needs CKA_SIGN; sign-recover has its own flag
        {"sign without CKA_SIGN", p11::C_SignInit, CKM_RSA_PKCS, {}, recoverOnly, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"sign-recover with CKA_SIGN_RECOVER", p11::C_SignRecoverInit, CKM_RSA_PKCS, {}, recoverOnly, CKR_OK},
        {"sign-recover without CKA_SIGN_RECOVER", p11::C_SignRecoverInit, CKM_RSA_PKCS, {}, PublicKey(), CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"a key handle of nothing", p11::C_VerifyInit, CKM_RSA_PKCS, {}, 0x8000FFF0u, CKR_OBJECT_HANDLE_INVALID},
        {"a mechanism not in the table", p11::C_SignInit, CKM_SHA256_RSA_PKCS, {}, PrivateKey(), CKR_MECHANISM_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A writable copy that lives through the call; a row without a parameter passes a null
        // pointer and length 0.
        Bytes p = c.parameter;
        CK_MECHANISM32 m{c.mechanism, p.empty() ? nullptr : p.data(), static_cast<CK_U32>(p.size())};
        EXPECT_EQ(c.expected, c.init(m_session, &m, c.key));
        SessionRecord* s = Session();
        // The one row expecting CKR_OK is a sign-recover, so this context must be active there and
        // idle after every refusal.
        EXPECT_EQ(c.expected == CKR_OK, s->signRecover.active != 0);
        // Otherwise the operation opened by the accepted row would still be active when the next
        // row initialises sign-recover again.
        MechCtx_Clear(&s->signRecover, kOpSign);
        EXPECT_FALSE(s->sign.active || s->verify.active || s->verifyRecover.active);
        EXPECT_FALSE(s->sign.digest.engine.digest.Started());
    }
    // The argument tests of the initialisations, in their order.
    CK_MECHANISM32 m{CKM_RSA_PKCS, nullptr, 0};
    // Several arguments are wrong at once, and the code returned shows which is tested first: the
    // session handle, then the mechanism pointer. A key handle of 0 has its own code, unlike the
    // nonzero unknown handle in the table.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11::C_SignInit(0, nullptr, 0));
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_SignInit(m_session, nullptr, 0));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, p11::C_VerifyInit(m_session, &m, 0));
    // An active operation is left as it was.
    ASSERT_EQ(CKR_OK, p11::C_SignInit(m_session, &m, PrivateKey()));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, p11::C_SignInit(m_session, &m, PrivateKey()));
    Bytes data(20, 3);
    Bytes out(k);
    CK_U32 length = k;
    // The refused second initialisation must leave the first one usable, so this signature still
    // succeeds.
    EXPECT_EQ(CKR_OK, p11::C_Sign(m_session, data.data(), 20, out.data(), &length));
}

TEST_F(RsaTest, PrivateKeysAreOnTheToken)
{
    // A private key that is a session object has no key on the token.
    Attrs session = RsaPrivateAttrs().Bool(CKA_DECRYPT, true);
    CK_U32 key = 0;
    ASSERT_EQ(CKR_OK, p11::C_CreateObject(m_session, session.Data(), session.Count(), &key));
    // The same missing token key gives different codes by direction: CKR_GENERAL_ERROR when
    // signing, CKR_FUNCTION_FAILED when decrypting.
    EXPECT_EQ(CKR_GENERAL_ERROR, Sign(CKM_RSA_PKCS, key, Bytes(20, 1)).rv);
    EXPECT_EQ(CKR_FUNCTION_FAILED, Crypt(false, CKM_RSA_PKCS, key, Bytes(k, 1)).rv);

    // The token library takes private-key handles only: a public key of the
    // same container never drives its private key, and no device call is
    // made for it or for a handle the tables do not hold.
    PrivateKey();
    // The pair exists by now, so its creation is not counted among the calls below.
    ClearRecordedCalls();
    // The token library's signing call takes a full block and adds no padding, so the type 1
    // padding is put on first. This is why the result can equal the reference signature of the 20
    // bytes.
    Bytes block = Type1Block(Bytes(20, 7));
    Bytes out(k);
    uint32_t length = k;
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID,
              PKLib_PriKeySign(0, 1, PublicKey(), out.data(), &length, block.data(), k));
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID,
              PKLib_PriKeySignDigestInfo(0, 1, PublicKey(), out.data(), &length, block.data(), 35));
    // Marked as a private key, so its type alone does not give it away; it has to be looked up and
    // found missing.
    const uint32_t forged = PklibMakeHandle(0, 2, kPklibTypePriKey, 5, 200);
    EXPECT_EQ(CKR_KEY_HANDLE_INVALID, PKLib_PriKeySign(0, 1, forged, out.data(), &length, block.data(), k));
    EXPECT_EQ(0u, RawOperations());
    // The same arguments with the right handle work and make exactly one device call, which shows
    // that the refusals above were due to the handles.
    ASSERT_EQ(CKR_OK, PKLib_PriKeySign(0, 1, PrivateKey(), out.data(), &length, block.data(), k));
    EXPECT_EQ(ReferenceSign(nullptr, Bytes(20, 7)), out);
    EXPECT_EQ(1u, RawOperations());
}

// Type 2 padding is random, so a ciphertext cannot be compared with a reference; the test encrypts
// and decrypts again instead.
TEST_F(RsaTest, EncryptionAndDecryption)
{
    const Bytes secret = TextBytes("plaintext through the token");
    const Output cipher = Crypt(true, CKM_RSA_PKCS, PublicKey(), secret);
    ASSERT_EQ(CKR_OK, cipher.rv);
    ASSERT_EQ(k, cipher.bytes.size());
    EXPECT_EQ(secret, Crypt(false, CKM_RSA_PKCS, PrivateKey(), cipher.bytes).bytes);
    // The length the plaintext needs; a buffer short of it.
    Output shortRoom = Crypt(false, CKM_RSA_PKCS, PrivateKey(), cipher.bytes, 5);
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, shortRoom.rv);
    EXPECT_EQ(secret.size(), shortRoom.bytes.size());
    // Raw: k bytes each way.
    Bytes block(k, 0x11);
    // Raw RSA needs a number below the modulus. The 1024-bit modulus has a nonzero first byte, so
    // a zero here keeps the block under it.
    block[0] = 0;
    const Output rawCipher = Crypt(true, CKM_RSA_X_509, PublicKey(), block);
    ASSERT_EQ(CKR_OK, rawCipher.rv);
    EXPECT_EQ(block, Crypt(false, CKM_RSA_X_509, PrivateKey(), rawCipher.bytes).bytes);

    // 118 bytes is one more than fits. Encryption answers CKR_DATA_INVALID, where signing the same
    // length gives CKR_DATA_LEN_RANGE.
    EXPECT_EQ(CKR_DATA_INVALID, Crypt(true, CKM_RSA_PKCS, PublicKey(), Bytes(k - 10, 1)).rv);
    // The ciphertext must have exactly k bytes: 127 here and 129 below are both refused.
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE,
              Crypt(false, CKM_RSA_PKCS, PrivateKey(), Bytes(cipher.bytes.begin(), cipher.bytes.end() - 1)).rv);
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, Crypt(false, CKM_RSA_PKCS, PrivateKey(), Concat(cipher.bytes, {0})).rv);
    // The hash-and-sign mechanisms neither encrypt nor decrypt.
    EXPECT_EQ(CKR_MECHANISM_INVALID, Crypt(true, CKM_SHA1_RSA_PKCS, PublicKey(), secret).rv);
    EXPECT_EQ(CKR_MECHANISM_INVALID, Crypt(false, CKM_MD5_RSA_PKCS, PrivateKey(), cipher.bytes).rv);
    // The MACs have no encryption: HMAC at the initialisation, the SSL 3.0
    // MACs at the call.
    const CK_U32 mac = SecretKey(Bytes(16, 2));
    EXPECT_EQ(CKR_MECHANISM_INVALID, Crypt(true, CKM_SHA_1_HMAC, mac, secret).rv);
    EXPECT_EQ(CKR_MECHANISM_INVALID, Crypt(true, CKM_SSL3_MD5_MAC, mac, secret).rv);
}

TEST_F(RsaTest, TypeTwoPaddingRefusals)
{
    // Blocks made to look like decrypted data: each is sent through the
    // public-key operation, and the token's decryption must find it again
    // and refuse every malformed one with one code.
    auto type2 = [](size_t padding, uint8_t first, uint8_t second) {
        // The filler is nonzero, so the one zero after the header is the separator set below.
        Bytes block(k, 0x5A);
        block[0] = first;
        block[1] = second;
        // The padding starts at index 2, which leaves k - 3 - padding bytes of data. With 8
        // padding bytes the separator is at index 10 and 117 bytes follow; with k - 3 it is the
        // last byte and none follow.
        block[2 + padding] = 0x00;
        return block;
    };
    struct Case {
        const char* name;
        Bytes block;
        CK_RV32 expected;
        size_t dataLength;
    };
    Bytes noSeparator(k, 0x5A);
    noSeparator[0] = 0;
    noSeparator[1] = 2;
    Bytes zeroInPadding = type2(20, 0, 2);
    zeroInPadding[5] = 0;  // a separator after 3 padding bytes
    // The first two malformed rows differ from good blocks in the padding length alone: 8 bytes
    // pass and 7 do not. The later ones break the header or the separator while the rest stays
    // well formed.
    const Case cases[] = {
        {"8 padding bytes", type2(8, 0, 2), CKR_OK, k - 11},
        {"100 padding bytes", type2(100, 0, 2), CKR_OK, k - 103},
        {"nothing after the separator", type2(k - 3, 0, 2), CKR_OK, 0},
        {"7 padding bytes", type2(7, 0, 2), CKR_DATA_INVALID, 0},
        {"no padding at all", type2(0, 0, 2), CKR_DATA_INVALID, 0},
        {"a zero among the first 8", zeroInPadding, CKR_DATA_INVALID, 0},
        {"block type 1", type2(20, 0, 1), CKR_DATA_INVALID, 0},
        {"block type 0", type2(20, 0, 0), CKR_DATA_INVALID, 0},
        {"first byte not 0", type2(20, 1, 2), CKR_DATA_INVALID, 0},
        {"no separator", noSeparator, CKR_DATA_INVALID, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Encrypting without padding is what lets a malformed block through: ordinary encryption
        // would add correct padding of its own, and the decryption would have nothing to refuse.
        const Bytes encrypted = ReferencePublicRaw(c.block);
        ASSERT_EQ(k, encrypted.size());
        const Output out = Crypt(false, CKM_RSA_PKCS, PrivateKey(), encrypted);
        EXPECT_EQ(c.expected, out.rv);
        if (c.expected == CKR_OK) {
            // The data are the last dataLength bytes of the block, an empty range when the
            // separator comes last. For refused blocks the code alone is compared.
            EXPECT_EQ(Bytes(c.block.end() - c.dataLength, c.block.end()), out.bytes);
        }
    }
}

}  // namespace
