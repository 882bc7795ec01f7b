// The wrapped private-key blob: a known RSA key byte for byte, blobs read
// back, cross-checked against OpenSSL's reading of the same keys, and every
// way a blob can run short or overrun its parts.
#include "tests/misc/asn1_test_util.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>

namespace {

// A 1024-bit RSA key whose components all have their full lengths (and a set
// top bit), as a standard PrivateKeyInfo.
const char kRsaPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICeQIBADANBgkqhkiG9w0BAQEFAASCAmMwggJfAgEAAoGBANQwSklSyVbuEeku\n"
    "rIf2u/yCTqHijSUnd55Nafn6925VZ385Voj4bil+ZbB29VBqjhphstwiglQZxBd6\n"
    "MOe5cvLdpBC+UO3KKkBTgAG8SUP4tEYwWelFV/VNKJfw1xot7kl/BAdWuUMePjQy\n"
    "7l7AaGQ/b3tVq13ZHDazm6QWN6bbAgMBAAECgYEAgyO1Rcvck9VfTHaEOyPK2yzN\n"
    "3E9gXG4gB75gmRb6hT5TUNXnHZAsxYhQ4NcklibE3Jk1KchKNCAYiUoDn7OFzmNq\n"
    "4vc1jIpj9r8U4zruzGTZdLdfdB+Nf+ur5J/aYi0GEbwfftTzhGhJhCz3RpncvQOq\n"
    "RdP9k/iLhe7/foMGcwECQQD4sLH5+g4Keblu2Qp3fI/A2OnzSaEN5v2nAG775olQ\n"
    "DLH3FI7/njXfzPkfWEz5gFPChhRCaxqSRTGbxGrdJGIrAkEA2mzvAnpYcV1LDtlp\n"
    "vorTI78V82rrVrq98wn42QkGh8Viur5N486xcrzLSqCdUsr/chiEkHlMSe1tywBY\n"
    "zxBmEQJBANsq9Z7ldcxbnEWJd8T3/MSrJfsn740N/otYQXc0o9ztY0XqU2AJcVdM\n"
    "EF1Ed4oHQ0oS2fXy6BbybhbmEnvUHcMCQQDF5EvnAtF+Y/fMzE1xxHTmvgk1MHln\n"
    "amkN+MrsV7EC8WIxrpkC/BDo0wOb6Uif6irlRDFWc48aq3H9qaLMdx8BAkEA60KV\n"
    "5YZ/5MZAYciU9g2EcrkJhyYoXtMY0MUbN7IZ89Xp8q0BMYU1oxqhwdogg/IUMmCI\n"
    "+X4F3SZOGGHqRjR5Aw==\n"
    "-----END PRIVATE KEY-----\n";

// A DSA key (1024-bit p, 224-bit q) as a standard PrivateKeyInfo.
const char kDsaPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIBWwIBADCCATQGByqGSM44BAEwggEnAoGBAOgNb+qCfuk4JUZQwHxaQs1rlLKQ\n"
    "r3Vf0/nSdVu6N7Mu9pmzTprIlwJzY/h9xj54hdj9y2fdM33rkSdXmfCTJRPcs08k\n"
    "wjfWBM+1rUH51dpBVGPyV8kkecBCAzD5zdB1Is7vihkdnogbTVWYL9EV3dlsqRaO\n"
    "J4DU/u53JxWSCzrFAh0ArKUtIB1OIOOS5UxYD+K3ly2QJTTvSHvNfY3qNQKBgQCT\n"
    "t5p4lUGMMZunRBm30mZaAKrOg6sc4XPZhe2duhzMoFSoqY2Lo2p4pGjpQn1WlzdW\n"
    "moqPUY9svS9Jz6nS6vRFn30JjRYkMrBZyR9mDhJfOV9nQfM57XXRnqdPNB84MxfK\n"
    "+YfjHlVGxdfEbK89fDRvpKw3N+fkqrOu7ZWNDq7LiwQeAhxORi7jf9PwbsA2k76o\n"
    "ZyxpEE66YGqCdKKU8xoi\n"
    "-----END PRIVATE KEY-----\n";

struct PemKey {
    Bytes der;                 // the PrivateKeyInfo as OpenSSL wrote it
    std::vector<Bytes> parts;  // the named values, big-endian without leading zeros
};

PemKey LoadPem(const char* pem, std::initializer_list<const char*> names)
{
    PemKey key;
    BIO* bio = BIO_new_mem_buf(pem, -1);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
        key.der.assign(data, data + len);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
    const unsigned char* p = key.der.data();
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.der.size()));
    for (const char* n : names) {
        BIGNUM* bn = nullptr;
        Bytes value;
        if (pkey != nullptr && EVP_PKEY_get_bn_param(pkey, n, &bn) == 1) {
            value.resize(BN_num_bytes(bn));
            BN_bn2bin(bn, value.data());
        }
        BN_free(bn);
        key.parts.push_back(value);
    }
    EVP_PKEY_free(pkey);
    return key;
}

const PemKey& RsaKey()
{
    static const PemKey key =
        LoadPem(kRsaPem, {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                          OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1});
    return key;
}

const PemKey& DsaKey()
{
    static const PemKey key = LoadPem(
        kDsaPem, {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PRIV_KEY});
    return key;
}

// Records over the given values; freed at the end of scope.
struct Parts {
    explicit Parts(const std::vector<Bytes>& values)
    {
        static constexpr CK_U32 kTypes[8] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                             CKA_PRIME_1,  CKA_PRIME_2,         CKA_EXPONENT_1,
                                             CKA_EXPONENT_2, CKA_COEFFICIENT};
        for (size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(Attr_New(kTypes[i], values[i].data(), static_cast<CK_U32>(values[i].size()), &r[i]), CKR_OK);
        }
    }
    ~Parts()
    {
        for (AttributeRecord* rec : r) Attr_Free(rec);
    }
    CK_RV32 Encode(uint8_t mode, uint8_t** blob, CK_U32* size) const
    {
        return Asn1_EncodeRsaPrivateKey(mode, blob, size, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    }
    AttributeRecord* r[8] = {};
};

Bytes EncodeRsa(const std::vector<Bytes>& values)
{
    const Parts parts(values);
    uint8_t* blob = nullptr;
    CK_U32 size = 0;
    EXPECT_EQ(parts.Encode(0, &blob, &size), CKR_OK);
    return blob == nullptr ? Bytes{} : Take(blob, size);
}

Bytes WithSignByte(const Bytes& v)
{
    return (!v.empty() && (v[0] & 0x80) != 0) ? Cat({{0x00}, v}) : v;
}

// A short-form TLV (contents under 0x80 bytes).
Bytes Tlv(uint8_t tag, const Bytes& contents)
{
    return Cat({{tag, static_cast<uint8_t>(contents.size())}, contents});
}

Bytes Blob(const Bytes& algorithmId, const Bytes& keyEncoding)
{
    uint8_t* blob = nullptr;
    CK_U32 size = 0;
    EXPECT_EQ(Asn1_BuildPrivateKeyInfo(0, &blob, &size, algorithmId.data(), static_cast<CK_U32>(algorithmId.size()),
                                       keyEncoding.data(), static_cast<CK_U32>(keyEncoding.size())),
              CKR_OK);
    return blob == nullptr ? Bytes{} : Take(blob, size);
}

const Bytes kRsaAlgId(kAsn1RsaAlgorithmId.begin(), kAsn1RsaAlgorithmId.end());
const Bytes kDsaOid(kAsn1DsaOid.begin(), kAsn1DsaOid.end());

// A small RSAPrivateKey of `count` INTEGERs 0, 1, 2, ...
Bytes SmallRsaKey(int count)
{
    Bytes ints;
    for (int i = 0; i < count; ++i) ints = Cat({ints, Tlv(kAsn1TagInteger, {static_cast<uint8_t>(i)})});
    return Tlv(kAsn1TagSequence, ints);
}

Bytes SmallDsaAlgId(const Bytes& params)
{
    return Tlv(kAsn1TagSequence, Cat({kDsaOid, params}));
}

const Bytes kDsaParams = Tlv(kAsn1TagSequence, Hex("02 01 17 02 01 0B 02 01 02"));

TEST(Asn1PrivateKey, EncodesKnownRsaKeyByteForByte)
{
    const std::vector<Bytes>& v = RsaKey().parts;
    ASSERT_EQ(v[0].size(), 128u);
    ASSERT_EQ(v[2].size(), 128u);
    const Bytes want = Cat({Hex("30 82 02 74 02 01 00"), kRsaAlgId, Hex("04 82 02 5C"),
                            Hex("30 82 02 58 02 01 00 02 81 80"), v[0], Hex("02 03"), v[1], Hex("02 81 80"), v[2],
                            Hex("02 40"), v[3], Hex("02 40"), v[4], Hex("02 40"), v[5], Hex("02 40"), v[6],
                            Hex("02 40"), v[7], Hex("05 00")});
    ASSERT_EQ(want.size(), 632u);
    EXPECT_EQ(EncodeRsa(v), want);

    const Parts parts(v);
    uint8_t* sentinel = reinterpret_cast<uint8_t*>(&sentinel);
    uint8_t* blob = sentinel;
    CK_U32 size = 0;
    ASSERT_EQ(parts.Encode(kAsn1LengthOnly, &blob, &size), CKR_OK);
    EXPECT_EQ(size, 632u);
    EXPECT_EQ(blob, sentinel) << "length-only allocates nothing";
}

TEST(Asn1PrivateKey, RsaWithSignBytesIsTheStandardEncodingPlusTrailer)
{
    // Given the values with the sign bytes DER asks for, the blob is OpenSSL's
    // PrivateKeyInfo of the same key with the trailer inside the outer SEQUENCE.
    std::vector<Bytes> signedParts;
    for (const Bytes& p : RsaKey().parts) signedParts.push_back(WithSignByte(p));
    const Bytes& der = RsaKey().der;
    ASSERT_EQ(Bytes(der.begin(), der.begin() + 4), Hex("30 82 02 79"));
    const Bytes want = Cat({Hex("30 82 02 7B"), Bytes(der.begin() + 4, der.end()), Hex("05 00")});
    EXPECT_EQ(EncodeRsa(signedParts), want);
}

TEST(Asn1PrivateKey, RsaBlobReadsBackWithOrWithoutTrailer)
{
    const std::vector<Bytes>& v = RsaKey().parts;
    const Bytes blob = EncodeRsa(v);
    Bytes bare(blob.begin(), blob.end() - 2);
    bare[3] = 0x72;  // outer length 0x272

    for (const Bytes* b : {&blob, static_cast<const Bytes*>(&bare)}) {
        SCOPED_TRACE(b->size());
        const HeapCopy copy(*b);
        const uint8_t* alg = nullptr;
        const uint8_t* key = nullptr;
        CK_U32 algLen = 0;
        CK_U32 keyLen = 0;
        ASSERT_EQ(Asn1_ParsePrivateKeyInfo(copy.data(), copy.size(), &alg, &algLen, &key, &keyLen), CKR_OK);
        EXPECT_EQ(alg, copy.data() + 9);
        EXPECT_EQ(algLen, 13u);
        EXPECT_EQ(key, copy.data() + 26);
        EXPECT_EQ(keyLen, 0x25Cu);

        Records<8> recs;
        ASSERT_EQ(DecodeRsa(copy.data(), copy.size(), &recs), CKR_OK);
        const CK_U32 types[8] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                 CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
        for (size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(recs.r[i]->type, types[i]);
            EXPECT_EQ(recs.Value(i), v[i]) << i;
        }
    }

    // OpenSSL's own encoding reads as well; its sign bytes are the caller's
    // to strip.
    const HeapCopy der(RsaKey().der);
    Records<8> recs;
    ASSERT_EQ(DecodeRsa(der.data(), der.size(), &recs), CKR_OK);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(recs.Value(i), WithSignByte(v[i])) << i;
        Attr_StripLeadingZeros(recs.r[i]);
        EXPECT_EQ(recs.Value(i), v[i]) << i;
    }
}

TEST(Asn1PrivateKey, DsaKeyReadsBack)
{
    const PemKey& dsa = DsaKey();
    const HeapCopy der(dsa.der);
    Records<4> recs;
    ASSERT_EQ(DecodeDsa(der.data(), der.size(), &recs), CKR_OK);
    const CK_U32 types[4] = {CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(recs.r[i]->type, types[i]);
        Attr_StripLeadingZeros(recs.r[i]);
        ASSERT_FALSE(dsa.parts[i].empty());
        EXPECT_EQ(recs.Value(i), dsa.parts[i]) << i;
    }
    // The same key behind this library's trailer reads alike.
    const Bytes withTrailer = Cat({Hex("30 82 01 5D"), Bytes(dsa.der.begin() + 4, dsa.der.end()), Hex("05 00")});
    ASSERT_EQ(dsa.der[3], 0x5B);
    const HeapCopy copy(withTrailer);
    Records<4> again;
    ASSERT_EQ(DecodeDsa(copy.data(), copy.size(), &again), CKR_OK);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(again.Value(i), WithSignByte(dsa.parts[i])) << i;

    // Neither decoder takes the other's key.
    Records<8> rsa;
    EXPECT_EQ(DecodeRsa(der.data(), der.size(), &rsa), CKR_FUNCTION_FAILED);
    const HeapCopy rsaBlob(EncodeRsa(RsaKey().parts));
    Records<4> none;
    EXPECT_EQ(DecodeDsa(rsaBlob.data(), rsaBlob.size(), &none), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(none.AllNull());
}

TEST(Asn1PrivateKey, TruncatedBlobsRefusedAtEveryByte)
{
    const Bytes rsa = EncodeRsa(RsaKey().parts);
    const Bytes& dsa = DsaKey().der;
    for (size_t n = 0; n < rsa.size(); ++n) {
        SCOPED_TRACE(n);
        const HeapCopy cut(rsa, n);
        Records<8> recs;
        EXPECT_EQ(DecodeRsa(cut.data(), cut.size(), &recs), CKR_FUNCTION_FAILED);
        EXPECT_TRUE(recs.AllNull());
        const uint8_t* alg = nullptr;
        const uint8_t* key = nullptr;
        CK_U32 algLen = 0;
        CK_U32 keyLen = 0;
        EXPECT_EQ(Asn1_ParsePrivateKeyInfo(cut.data(), cut.size(), &alg, &algLen, &key, &keyLen),
                  CKR_FUNCTION_FAILED);
    }
    for (size_t n = 0; n < dsa.size(); ++n) {
        SCOPED_TRACE(n);
        const HeapCopy cut(dsa, n);
        Records<4> recs;
        EXPECT_EQ(DecodeDsa(cut.data(), cut.size(), &recs), CKR_FUNCTION_FAILED);
        EXPECT_TRUE(recs.AllNull());
    }
}

TEST(Asn1PrivateKey, InnerElementsBoundedByTheirParent)
{
    // The whole blob stays readable; only one stated length shrinks, so every
    // element behind it must be held to its parent, not to the blob's end.
    const Bytes blob = EncodeRsa(RsaKey().parts);
    struct Length {
        const char* element;
        size_t offset;  // of the two length bytes of its 82 form
        CK_U32 stated;
        CK_U32 needed;  // the smallest length under which the key still reads
    };
    const Length lengths[] = {
        {"outer SEQUENCE", 2, 0x274, 3 + 15 + 0x260},
        {"OCTET STRING", 24, 0x25C, 0x25C},
        {"RSAPrivateKey SEQUENCE", 28, 0x258, 0x258},
    };
    for (const Length& l : lengths) {
        for (CK_U32 stated = 0; stated < l.stated; ++stated) {
            SCOPED_TRACE(std::string(l.element) + " stating " + std::to_string(stated));
            Bytes patched = blob;
            patched[l.offset] = static_cast<uint8_t>(stated >> 8);
            patched[l.offset + 1] = static_cast<uint8_t>(stated);
            const HeapCopy copy(patched);
            Records<8> recs;
            EXPECT_EQ(DecodeRsa(copy.data(), copy.size(), &recs), stated >= l.needed ? CKR_OK : CKR_FUNCTION_FAILED);
        }
    }
}

TEST(Asn1PrivateKey, MalformedRsaBlobsRefused)
{
    const Bytes key9 = SmallRsaKey(9);
    const Bytes md5AlgId = Hex("30 0C 06 08 2A 86 48 86 F7 0D 02 05 05 00");
    struct Case {
        const char* why;
        Bytes blob;
    };
    const Case cases[] = {
        {"MD5 algorithm identifier", Blob(md5AlgId, key9)},
        {"eight INTEGERs", Blob(kRsaAlgId, SmallRsaKey(8))},
        {"RSAPrivateKey shorter than its nine INTEGERs",
         Blob(kRsaAlgId,
              Cat({{kAsn1TagSequence, static_cast<uint8_t>(key9[1] - 1)}, Bytes(key9.begin() + 2, key9.end())}))},
        {"an INTEGER that is an OCTET STRING",
         Blob(kRsaAlgId, Tlv(kAsn1TagSequence, Cat({Hex("02 01 00 02 01 01 04 01 02"), Bytes(18, 0)})))},
        {"key contents not a SEQUENCE", Blob(kRsaAlgId, Hex("02 01 00"))},
        {"empty key contents", Blob(kRsaAlgId, {})},
        {"algorithm identifier shorter than the identifier", Blob(Hex("30 05 06 03 2A 86 48"), key9)},
        {"algorithm identifier not a SEQUENCE", Blob(Hex("31 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"), key9)},
        {"5 bytes claiming 300", Hex("30 82 01 2C 02")},
        {"outer tag not SEQUENCE", Hex("31 03 02 01 00")},
        {"no version", Tlv(kAsn1TagSequence, Cat({kRsaAlgId, Tlv(kAsn1TagOctetString, key9)}))},
        {"no OCTET STRING", Tlv(kAsn1TagSequence, Cat({Hex("02 01 00"), kRsaAlgId, Hex("05 00")}))},
        {"empty blob", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const HeapCopy copy(c.blob);
        Records<8> recs;
        EXPECT_EQ(DecodeRsa(copy.data(), copy.size(), &recs), CKR_FUNCTION_FAILED);
        EXPECT_TRUE(recs.AllNull());
        Records<4> dsa;
        EXPECT_EQ(DecodeDsa(copy.data(), copy.size(), &dsa), CKR_FUNCTION_FAILED);
    }
    // The same small key under the right identifier reads, so each case above
    // fails for its own reason.
    const HeapCopy good(Blob(kRsaAlgId, key9));
    Records<8> recs;
    ASSERT_EQ(DecodeRsa(good.data(), good.size(), &recs), CKR_OK);
    EXPECT_EQ(recs.Value(7), Bytes{8});

    Records<8> none;
    EXPECT_EQ(DecodeRsa(nullptr, 10, &none), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Asn1_DecodeRsaPrivateKey(good.data(), good.size(), &none.r[0], &none.r[1], &none.r[2], &none.r[3],
                                       &none.r[4], &none.r[5], &none.r[6], nullptr),
              CKR_FUNCTION_FAILED);
    EXPECT_TRUE(none.AllNull());
}

TEST(Asn1PrivateKey, MalformedDsaBlobsRefused)
{
    const Bytes x = Tlv(kAsn1TagInteger, {0x05});
    struct Case {
        const char* why;
        Bytes blob;
    };
    const Case cases[] = {
        // The algorithm contents end two bytes into the identifier, where the
        // OCTET STRING's "04 01" happens to complete it.
        {"identifier cut short", Blob(Tlv(kAsn1TagSequence, Bytes(kDsaOid.begin(), kDsaOid.end() - 2)), {0x05})},
        {"no parameters", Blob(SmallDsaAlgId({}), x)},
        {"two parameters", Blob(SmallDsaAlgId(Tlv(kAsn1TagSequence, Hex("02 01 17 02 01 0B"))), x)},
        {"parameters running past the algorithm identifier",
         Blob(SmallDsaAlgId(Hex("30 09 02 01 17 02 01 0B 02 01")), Hex("02 01 05"))},
        {"x not an INTEGER", Blob(SmallDsaAlgId(kDsaParams), Tlv(kAsn1TagOctetString, {0x05}))},
        {"x running past its OCTET STRING", Blob(SmallDsaAlgId(kDsaParams), Hex("02 02 05"))},
        {"no x", Blob(SmallDsaAlgId(kDsaParams), {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const HeapCopy copy(c.blob);
        Records<4> recs;
        EXPECT_EQ(DecodeDsa(copy.data(), copy.size(), &recs), CKR_FUNCTION_FAILED);
        EXPECT_TRUE(recs.AllNull());
    }
    const HeapCopy good(Blob(SmallDsaAlgId(kDsaParams), x));
    Records<4> recs;
    ASSERT_EQ(DecodeDsa(good.data(), good.size(), &recs), CKR_OK);
    EXPECT_EQ(recs.Value(0), Bytes{0x17});
    EXPECT_EQ(recs.Value(1), Bytes{0x0B});
    EXPECT_EQ(recs.Value(2), Bytes{0x02});
    EXPECT_EQ(recs.Value(3), Bytes{0x05});
}

TEST(Asn1PrivateKey, SizesBeyondTheFormsRefusedWithoutWrapping)
{
    const uint8_t byte = 0;
    CK_U32 size = 77;
    // 3 + 0xFFFFFFFF + 2 + 2 would wrap to a small 32-bit size.
    EXPECT_EQ(Asn1_BuildPrivateKeyInfo(kAsn1LengthOnly, nullptr, &size, &byte, 0xFFFFFFFFu, &byte, 0),
              CKR_FUNCTION_FAILED);
    // The largest key encoding fits its OCTET STRING, but not the outer SEQUENCE.
    EXPECT_EQ(Asn1_BuildPrivateKeyInfo(kAsn1LengthOnly, nullptr, &size, kRsaAlgId.data(), 15, &byte, 0xFFFFFF),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(size, 77u);

    // A component of 0x1000000 bytes; its value is never read.
    std::vector<Bytes> v = RsaKey().parts;
    Parts parts(v);
    AttributeRecord huge{CKA_PRIVATE_EXPONENT, parts.r[2]->pValue, 0x1000000};
    uint8_t* blob = nullptr;
    for (uint8_t mode : {kAsn1LengthOnly, uint8_t{0}}) {
        EXPECT_EQ(Asn1_EncodeRsaPrivateKey(mode, &blob, &size, parts.r[0], parts.r[1], &huge, parts.r[3], parts.r[4],
                                           parts.r[5], parts.r[6], parts.r[7]),
                  CKR_FUNCTION_FAILED);
        EXPECT_EQ(Asn1_EncodeRsaPrivateKey(mode, &blob, &size, parts.r[0], parts.r[1], nullptr, parts.r[3],
                                           parts.r[4], parts.r[5], parts.r[6], parts.r[7]),
                  CKR_FUNCTION_FAILED);
    }
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(size, 77u);
}

}  // namespace
