// PKCS#1 v1.5 blocks, DigestInfo values and the software RSA public-key
// operations. Signatures are made by the cryptographic library's raw
// private-key operation over the blocks built here and compared with the
// library's own PKCS#1 signing; decryption of type 2 blocks runs the raw
// private-key operation and the unpadder here. Two fixed test keys.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "newpkcs11/source/crypto/backend/backend_digest.h"
#include "newpkcs11/source/crypto/backend/backend_rsa.h"
#include "newpkcs11/source/crypto/crypto_pkcs1.h"
#include "newpkcs11/source/crypto/crypto_rsa_public.h"
#include "tests/crypto/crypto_test_util.h"

namespace {

using namespace cryptotest;
using backend::SecureBuffer;

// Test keys only, generated for these tests.
const char* const kKey1024 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBANv/CeJOH5WvGCh5\n"
    "36xEBQKgf+UU91iE+MP0TSq0IuUGLC6Za52a0vRYCDAaqdUEruCZSAzRq0k1TJOd\n"
    "JsfUVx8m42qOxOYgcQyV3Rky34khupPNPP2dFJYxx32oDROMBmYhIt1q4rJn3vZK\n"
    "G8ltRu8l6lOGN/TLi7FGwV/+nfzvAgMBAAECgYEAwSpGu3ZtNTjwtVmNk+yFmbDj\n"
    "m3m1VPwskaJIv1475WxuDtyXKWNwJyvExLgktu3Nv1fXc6oGA9nQyywJiRxhAVCR\n"
    "TrcVyS4lJiAfCS9UtTDtd4B7bZ7T6gB9jbBlV/9Vb4tKoCI7O+w5rDYsrHzeAgks\n"
    "0aYad9Zbr2Jt1LDtXMECQQDwoAzFQoyM1JheeHSF+texxDx2Z5r+vuYzgql0pCHI\n"
    "daLKJO286dEjHGqTvBZ9ZqAQhn6YIanAo+ExTv+NfIp7AkEA6g2OppNBCZmWd1x8\n"
    "wB8TkedI3PW1o+phJDW/LRjURkOSr1EqmGO61Wi22S1TuftKiBolxyIVJ8n/kcaN\n"
    "Jg/XHQJAN6WLzoKZZmgz5IUOzX05LI8pPGixW4BiVD8/WQ4sEePCheUMZcfc6bXE\n"
    "n+27dbyp/6ha1mvSig5cIb8XMm0+yQJAN1V5MjyCFcjv38xH2gv+znHFsieNB/Gz\n"
    "gaILTpgeJ3Z2SWiBD4IUe7vD7thegQu99StpXwjZw4xoFYjBegwoqQJAPRNg0C6W\n"
    "IeOk0HwcJIsEQD0dYFulbAFocb4+W00qA3O3F3SWbyy88qeQeKAcje7fSIMn6OdI\n"
    "uYRIO/CFuetPzw==\n"
    "-----END PRIVATE KEY-----\n";

const char* const kKey2048 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQDDFMgEQKWSRgQT\n"
    "xzr3Pi2fy9JBsdlxZoiJR6qcGoIl47dm4uUwV/1gLds40PRFEyCYDcffgsAXkgaS\n"
    "qCb3D8jD8Tl/hxoPLUgHitTm5sDhgA7BoT+Qb15JJNjjJ956r/5XxOp2ymoSyYq9\n"
    "+YUjbOEKeEs9ixm6icSOYx2IC3qeRGDfzT3FoUzILLT63QjZERDUUnXpDYBUM/Sg\n"
    "Yudsyerx7cS1MRfCrZ6X4hOR1IuBYA2HhoP8cvhW67Q2jWifoTW8M2n1DtLZ/CKF\n"
    "c4RFEYBp+zaaAiGJ/W8b1LUyENMyp4kttI42ij44Hq1wgGoE+uOygd1Axtkk9iH1\n"
    "iJw/xj3dAgMBAAECggEADza0rpg4EWNCeCRmdde0iSzFFfh/w7dCWKptJMVwdvH+\n"
    "YJi7VPzXtsN8wD6TfjuSpCkW+FhjELODrbZNa6EggB9043wuzRYz8tqh5ewDCNMK\n"
    "05D2uxXkXYHxJC38zMai6EdkHaWFhjePiWdHOc8I8d8VxxPtCr4pxQz3xZ9XjbYW\n"
    "mLnDT4CbuaPsZpLHih9FYE3KPQimUMDOP/WkcWuc70veVb/vWilw7iB1aqi+s+uI\n"
    "yzK4wskhhvJMnOKNiPEiuhgZVI5wrkqk68ubGa21GufsTnN6vDV/+mH7l49nJvBd\n"
    "0YI9GNH6BsmyBIFZ1znSCZXJj8qFcAAbnYZzEcbDhQKBgQDfsUtWj8G5bI6KkC7w\n"
    "M8kWMEQho43Ca2Zhu2ZgnrJjr8YhxRPCzNMCui/ZechR4oplJ39qZ1lwR45BaZMl\n"
    "bE3K6DbYqwmZkyxgjJ6tWa0g72mSn3qVFeinseDreiEZTZxq9HpN8iKlgz+/PnRZ\n"
    "eAIeOVE6N9y877XO4laAicE2FwKBgQDfQZ+A3gXhruG7fzUHHqdsAuoWnzZYaSww\n"
    "oiykGnkuqD5+vlBELQ+yk9jRTci9BKbW+Gt6ejU26duXmy6IjDLTmcsCWulc5xO3\n"
    "bnY6evQ8ljdSN1jbdTiuxsR0vfJ+0uK1i7g+AqKocirfqPAMUHt87PPFxFb9elhv\n"
    "pL+TwsAYKwKBgQC+tecnO5TMQ3MbS2XZQC1Wj3vmugwoD2zQMfdMtMAeIUPokp8Q\n"
    "W5QjJR2aaiuRNHUNXKlSzB4Cjd8IgbwEEdwY+/WWr+uVVVZmUj0OSgBCrhrx+KmH\n"
    "5Y/fONYrrIn/ip2qyhhjz+Yd+lIk+Fg11wznO7K20d2N70ivw2RAXjGtrQKBgGvC\n"
    "kAuynuIk+F34846BNEyFR5ottRyNfz/mN2fqQ03K9YdVswaFPYtzo3a7dcYOhb1D\n"
    "YRVYAXGFBXIy/A36pdnO5Nc5LGSkQLcMQVLO4C6STxeHEYO0G+z4kgDLYk3m2njI\n"
    "fOCpgvuNR7Z3I46+FizhbnSp5VcqA5+3xKS8nt3LAoGAGLfxnAqNP4S+/k9EQiG+\n"
    "tKsebqHz1YIJHeZ9gWAPybBcUKlf3Ad5r22yLbIcj90Fa8wpmsN1RWhg3lACz9uh\n"
    "w7LjVawfn0MGIzto21Tzf0BGOAJVyYZ4IeyEaiqH/ehad/i0JT2JAcEimjQmbBH/\n"
    "dgWKb5GE3V1ea8U2JBqf/uM=\n"
    "-----END PRIVATE KEY-----\n";

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct TestKey {
    PkeyPtr pkey;
    Bytes n, e;
    CK_U32 k() const { return static_cast<CK_U32>(n.size()); }
};

Bytes BnParam(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

TestKey LoadKey(const char* pem) {
    TestKey t;
    BIO* bio = BIO_new_mem_buf(pem, -1);
    t.pkey.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    EXPECT_TRUE(t.pkey);
    t.n = BnParam(t.pkey.get(), OSSL_PKEY_PARAM_RSA_N);
    t.e = BnParam(t.pkey.get(), OSSL_PKEY_PARAM_RSA_E);
    return t;
}

const TestKey& Key1024() {
    static const TestKey k = LoadKey(kKey1024);
    return k;
}
const TestKey& Key2048() {
    static const TestKey k = LoadKey(kKey2048);
    return k;
}

// What the token does with a block: the raw private-key operation.
Bytes RawPrivate(const TestKey& key, const Bytes& block) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
    Bytes out(key.n.size());
    size_t length = out.size();
    EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &length, block.data(), block.size()), 1);
    out.resize(length);
    return out;
}

// The library's own PKCS#1 v1.5 signature: of a message hashed with `md`,
// or (md NULL) of the data as they stand.
Bytes LibrarySign(const TestKey& key, const char* md, const Bytes& data) {
    Bytes sig(key.n.size());
    size_t length = sig.size();
    if (md != nullptr) {
        MdCtxPtr ctx(EVP_MD_CTX_new());
        EXPECT_EQ(EVP_DigestSignInit_ex(ctx.get(), nullptr, md, nullptr, nullptr, key.pkey.get(),
                                        nullptr),
                  1);
        EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &length, data.data(), data.size()), 1);
    } else {
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey.get(), nullptr));
        EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &length, data.data(), data.size()), 1);
    }
    sig.resize(length);
    return sig;
}

Bytes Block(CK_U32 type, CK_U32 k, const Bytes& data) {
    SecureBuffer block;
    EXPECT_EQ(Pkcs1_Pad(type, k, data.data(), static_cast<CK_U32>(data.size()), block), CKR_OK);
    return Bytes(block.Data(), block.Data() + block.Size());
}

Bytes Recover(const TestKey& key, const Bytes& signature, bool pkcs1, CK_RV32 expect = CKR_OK) {
    SecureBuffer out;
    EXPECT_EQ(Rsa_PublicDecrypt(key.n.data(), key.k(), key.e.data(),
                                static_cast<CK_U32>(key.e.size()), signature.data(),
                                static_cast<CK_U32>(signature.size()), out, pkcs1),
              expect);
    return Bytes(out.Data(), out.Data() + out.Size());
}

// ------------------------------------------------------------ DigestInfo

TEST(DigestInfo, EncodingsAndPrefixes) {
    struct Case {
        CK_U32 mechanism;
        backend::DigestAlg alg;
        const char* prefix;
    };
    const Case cases[] = {
        {CKM_MD2, backend::DigestAlg::Md2, "3020300c06082a864886f70d020205000410"},
        {CKM_MD5, backend::DigestAlg::Md5, "3020300c06082a864886f70d020505000410"},
        {CKM_SHA_1, backend::DigestAlg::Sha1, "3021300906052b0e03021a05000414"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mechanism);
        const size_t length = backend::DigestLength(c.alg);
        const Bytes digest(length, 0xA5);
        SecureBuffer info;
        ASSERT_EQ(Rsa_EncodeDigestInfo(c.mechanism, digest.data(), static_cast<CK_U32>(length), info),
                  CKR_OK);
        EXPECT_EQ(Bytes(info.Data(), info.Data() + info.Size()), Concat({Hex(c.prefix), digest}));
        EXPECT_EQ(info.Size(), c.mechanism == CKM_SHA_1 ? 35u : 34u);
        EXPECT_EQ(Rsa_EncodeDigestInfo(c.mechanism, digest.data(), static_cast<CK_U32>(length - 1),
                                       info),
                  CKR_FUNCTION_FAILED);
        EXPECT_TRUE(info.Empty());

        CK_U32 found = 0;
        EXPECT_EQ(Rsa_MatchDigestInfoPrefix(digest.data(), static_cast<CK_U32>(length), &found), false);
        const Bytes prefix = Hex(c.prefix);
        // Only the MD5 and SHA-1 forms are recognised as data.
        EXPECT_EQ(Rsa_MatchDigestInfoPrefix(prefix.data(), static_cast<CK_U32>(prefix.size()), &found),
                  c.mechanism != CKM_MD2);
        if (c.mechanism != CKM_MD2) {
            EXPECT_EQ(found, c.mechanism);
            EXPECT_FALSE(Rsa_MatchDigestInfoPrefix(prefix.data(),
                                                   static_cast<CK_U32>(prefix.size() - 1), &found));
        }
    }
    EXPECT_EQ(Rsa_EncodeDigestInfo(CKM_SHA256, Bytes(32).data(), 32, *std::make_unique<SecureBuffer>()),
              CKR_FUNCTION_FAILED);
}

// ------------------------------------------------------------ padding

TEST(Pkcs1Pad, BlocksAndLengthLimits) {
    const Bytes data = Text("0123456789");
    EXPECT_EQ(Block(0, 16, data), Concat({Bytes(6, 0), data}));
    EXPECT_EQ(Block(1, 24, data), Concat({Hex("0001"), Bytes(11, 0xFF), Hex("00"), data}));
    const Bytes two = Block(2, 24, data);
    ASSERT_EQ(two.size(), 24u);
    EXPECT_EQ(Bytes(two.begin(), two.begin() + 2), Hex("0002"));
    for (size_t i = 2; i < 13; ++i) {
        EXPECT_NE(two[i], 0) << i;
    }
    EXPECT_EQ(two[13], 0);
    EXPECT_EQ(Bytes(two.begin() + 14, two.end()), data);
    EXPECT_NE(Block(2, 24, data), two);  // fresh random padding each time

    struct Case {
        CK_U32 type;
        CK_U32 k;
        CK_U32 dataLength;
        CK_RV32 rv;
    };
    const Case cases[] = {
        {0, 128, 128, CKR_OK},              // raw: up to k
        {0, 128, 129, CKR_DATA_LEN_RANGE},
        {0, 128, 0, CKR_OK},
        {1, 128, 117, CKR_OK},              // k - 11
        {1, 128, 118, CKR_DATA_LEN_RANGE},
        {2, 128, 117, CKR_OK},
        {2, 128, 118, CKR_DATA_LEN_RANGE},
        {1, 11, 0, CKR_OK},                 // the least block: no room for data
        {1, 10, 0, CKR_DATA_LEN_RANGE},     // a modulus too short for any block
        {2, 0, 0, CKR_DATA_LEN_RANGE},
        {3, 128, 10, CKR_FUNCTION_FAILED},  // no such block type
    };
    const Bytes room(200, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.k) + "/" +
                     std::to_string(c.dataLength));
        SecureBuffer block;
        EXPECT_EQ(Pkcs1_Pad(c.type, c.k, room.data(), c.dataLength, block), c.rv);
        EXPECT_EQ(block.Size(), c.rv == CKR_OK ? c.k : 0u);
    }
    SecureBuffer block;
    EXPECT_EQ(Pkcs1_Pad(1, 128, nullptr, 4, block), CKR_FUNCTION_FAILED);
}

// Refusals of the type 2 unpadder: one code whatever was wrong.
TEST(Pkcs1Unpad, Type2Refusals) {
    const Bytes data = Text("secret");
    auto block = [&](const char* head, size_t padding, bool separator) {
        Bytes b = Concat({Hex(head), Bytes(padding, 0x77)});
        if (separator) {
            b.push_back(0);
        }
        return Concat({b, data});
    };
    struct Case {
        const char* name;
        Bytes block;
        CK_RV32 rv;
    };
    Bytes noSeparator = block("0002", 20, false);
    Bytes zeroInPadding = block("0002", 20, true);
    zeroInPadding[2 + 7] = 0;  // a zero after 7 padding bytes is the separator
    const Case cases[] = {
        {"eight padding bytes", block("0002", 8, true), CKR_OK},
        {"many padding bytes", block("0002", 100, true), CKR_OK},
        {"seven padding bytes", block("0002", 7, true), CKR_DATA_INVALID},
        {"no padding", block("0002", 0, true), CKR_DATA_INVALID},
        {"zero among the first eight", zeroInPadding, CKR_DATA_INVALID},
        {"no separator", noSeparator, CKR_DATA_INVALID},
        {"first byte not zero", block("0102", 8, true), CKR_DATA_INVALID},
        {"type 1", block("0001", 8, true), CKR_DATA_INVALID},
        {"type 0", block("0000", 8, true), CKR_DATA_INVALID},
        {"shorter than any block", Hex("00027777777777777777"), CKR_DATA_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_U32 offset = 99, length = 99;
        EXPECT_EQ(Pkcs1_RemoveType2Padding(c.block.data(), static_cast<CK_U32>(c.block.size()),
                                           &offset, &length),
                  c.rv);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(Bytes(c.block.begin() + offset, c.block.begin() + offset + length), data);
            EXPECT_EQ(offset + length, c.block.size());
        } else {
            EXPECT_EQ(offset, 99u);  // nothing reported on a refusal
            EXPECT_EQ(length, 99u);
        }
    }
    // A separator in the last byte carries the empty message.
    const Bytes empty = Concat({Hex("0002"), Bytes(9, 0x77), Hex("00")});
    CK_U32 offset = 0, length = 99;
    EXPECT_EQ(Pkcs1_RemoveType2Padding(empty.data(), static_cast<CK_U32>(empty.size()), &offset,
                                       &length),
              CKR_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(offset, empty.size());
}

TEST(Pkcs1Unpad, Type1Refusals) {
    const Bytes data = Text("digest info");
    auto block = [&](const char* head, size_t padding, uint8_t fill) {
        return Concat({Hex(head), Bytes(padding, fill), Hex("00"), data});
    };
    struct Case {
        const char* name;
        Bytes block;
        CK_RV32 rv;
    };
    const Case cases[] = {
        {"eight padding bytes", block("0001", 8, 0xFF), CKR_OK},
        {"seven padding bytes", block("0001", 7, 0xFF), CKR_DATA_INVALID},
        {"padding not FF", block("0001", 8, 0xFE), CKR_DATA_INVALID},
        {"type 2", block("0002", 8, 0xFF), CKR_DATA_INVALID},
        {"first byte not zero", block("0101", 8, 0xFF), CKR_DATA_INVALID},
        {"no separator", Concat({Hex("0001"), Bytes(20, 0xFF)}), CKR_DATA_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_U32 offset = 0, length = 0;
        EXPECT_EQ(Pkcs1_RemoveType1Padding(c.block.data(), static_cast<CK_U32>(c.block.size()),
                                           &offset, &length),
                  c.rv);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(Bytes(c.block.begin() + offset, c.block.begin() + offset + length), data);
        }
    }
}

TEST(RsaKeySize, ModulusLimit) {
    const Bytes at = Concat({Hex("C1"), Bytes(255, 0x11)});
    const Bytes over = Concat({Hex("C1"), Bytes(256, 0x11)});
    const Bytes atWithZero = Concat({Hex("00"), at});
    EXPECT_EQ(Rsa_CheckModulusSize(at.data(), 256), CKR_OK);
    EXPECT_EQ(Rsa_CheckModulusSize(over.data(), 257), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(Rsa_CheckModulusSize(atWithZero.data(), 257), CKR_OK);
    EXPECT_EQ(Rsa_CheckModulusSize(nullptr, 0), CKR_OK);
    EXPECT_EQ(Rsa_ModulusLength(atWithZero.data(), 257), 256u);

    const Bytes e = Hex("010001");
    backend::RsaPublicKey key;
    EXPECT_EQ(key.Load(over, e), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(key.Load({}, e), CKR_GENERAL_ERROR);
    EXPECT_EQ(key.Load(at, Bytes(3, 0)), CKR_GENERAL_ERROR);
    EXPECT_FALSE(key.Loaded());
    ASSERT_EQ(key.Load(Concat({Bytes(4, 0), Key2048().n}), e), CKR_OK);
    EXPECT_EQ(key.ModulusLength(), 256u);

    uint8_t out[300];
    CK_U32 length = sizeof out;
    EXPECT_EQ(Rsa_PublicEncrypt(over.data(), 257, e.data(), 3, e.data(), 3, out, &length, true),
              CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(Rsa_PublicEncrypt(nullptr, 0, e.data(), 3, e.data(), 3, out, &length, true),
              CKR_GENERAL_ERROR);
}

// ------------------------------------------------------------ signatures

// Hash-and-sign: DigestInfo in a type 1 block, raw private-key operation;
// the library's own PKCS#1 signature of the message is the same. The public
// operation recovers the DigestInfo, or raw the whole block.
TEST(RsaSignature, TypeOneMatchesLibrarySigning) {
    const Bytes message = Text("The quick brown fox jumps over the lazy dog");
    struct Case {
        CK_U32 mechanism;
        backend::DigestAlg alg;
        const char* md;
    };
    const Case cases[] = {{CKM_MD5, backend::DigestAlg::Md5, "MD5"},
                          {CKM_SHA_1, backend::DigestAlg::Sha1, "SHA1"}};
    for (const TestKey* key : {&Key1024(), &Key2048()}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(key->k()) + "/" + c.md);
            Bytes digest(20);
            ASSERT_EQ(backend::DigestOnce(c.alg, message, digest.data(), digest.size()), CKR_OK);
            digest.resize(backend::DigestLength(c.alg));
            SecureBuffer info;
            ASSERT_EQ(Rsa_EncodeDigestInfo(c.mechanism, digest.data(),
                                           static_cast<CK_U32>(digest.size()), info),
                      CKR_OK);
            const Bytes infoBytes(info.Data(), info.Data() + info.Size());
            const Bytes block = Block(1, key->k(), infoBytes);
            const Bytes signature = RawPrivate(*key, block);
            EXPECT_EQ(signature, LibrarySign(*key, c.md, message));
            EXPECT_EQ(Recover(*key, signature, true), infoBytes);
            EXPECT_EQ(Recover(*key, signature, false), block);

            // The raw mechanism's data given as they stand (type 1 around them)
            // is the library's PKCS#1 signing without a digest.
            EXPECT_EQ(RawPrivate(*key, Block(1, key->k(), message)),
                      LibrarySign(*key, nullptr, message));
        }
    }
}

// The raw mechanism signs short data as the left-padded block, and the raw
// recovery gives that whole block back: compared with the left-padded data,
// not the data alone.
TEST(RsaSignature, RawShortDataRecoversLeftPaddedBlock) {
    const TestKey& key = Key1024();
    const Bytes data = Text("ten bytes!");
    const Bytes block = Block(0, key.k(), data);
    EXPECT_EQ(block, Concat({Bytes(key.k() - 10, 0), data}));
    const Bytes signature = RawPrivate(key, block);
    EXPECT_EQ(Recover(key, signature, false), block);
    // Not a type 1 block: the PKCS#1 recovery refuses it.
    Recover(key, signature, true, CKR_DATA_INVALID);
}

TEST(RsaSignature, RecoveryRefusals) {
    const TestKey& key = Key1024();
    const Bytes good = RawPrivate(key, Block(1, key.k(), Text("data")));
    Bytes flipped = good;
    flipped[5] ^= 1;
    EXPECT_TRUE(Recover(key, flipped, true, CKR_DATA_INVALID).empty());
    // Longer than the modulus, or not below it.
    Recover(key, Concat({good, Hex("00")}), false, CKR_DATA_INVALID);
    Recover(key, Bytes(key.k(), 0xFF), false, CKR_DATA_INVALID);
}

// Keys are found again by modulus and exponent: the same modulus with
// another exponent is another key, and a key pushed out by many others is
// built again.
TEST(RsaSignature, KeysOfEqualModulusStayApart) {
    const TestKey& key = Key1024();
    const Bytes block = Block(1, key.k(), Text("data"));
    const Bytes signature = RawPrivate(key, block);
    EXPECT_EQ(Recover(key, signature, false), block);

    backend::RsaPublicKey three;
    ASSERT_EQ(three.Load(key.n, Hex("03")), CKR_OK);
    SecureBuffer out;
    ASSERT_EQ(three.VerifyRecover(backend::RsaPadding::None, signature, out), CKR_OK);
    EXPECT_NE(Bytes(out.Data(), out.Data() + out.Size()), block);

    for (uint8_t i = 0; i < 20; ++i) {
        Bytes other = key.n;
        other[5] ^= static_cast<uint8_t>(i + 1);
        backend::RsaPublicKey k;
        ASSERT_EQ(k.Load(other, key.e), CKR_OK);
    }
    EXPECT_EQ(Recover(key, signature, false), block);
    EXPECT_EQ(Recover(key, signature, true), Text("data"));
}

// ------------------------------------------------------------ encryption

// Type 2 round trips: padded here and encrypted raw, or padded by the
// library; decrypted by the raw private-key operation and unpadded here.
TEST(RsaEncrypt, TypeTwoRoundTrip) {
    for (const TestKey* key : {&Key1024(), &Key2048()}) {
        const CK_U32 k = key->k();
        for (CK_U32 length : {0u, 1u, 16u, k - 11}) {
            SCOPED_TRACE(std::to_string(k) + "/" + std::to_string(length));
            Bytes data(length);
            for (CK_U32 i = 0; i < length; ++i) {
                data[i] = static_cast<uint8_t>(i + 1);
            }
            for (bool libraryPads : {false, true}) {
                const Bytes input = libraryPads ? data : Block(2, k, data);
                Bytes cipher(k);
                CK_U32 cipherLength = k;
                ASSERT_EQ(Rsa_PublicEncrypt(key->n.data(), k, key->e.data(),
                                            static_cast<CK_U32>(key->e.size()), input.data(),
                                            static_cast<CK_U32>(input.size()), cipher.data(),
                                            &cipherLength, libraryPads),
                          CKR_OK);
                EXPECT_EQ(cipherLength, k);
                Bytes plainBlock = RawPrivate(*key, cipher);
                plainBlock.insert(plainBlock.begin(), k - plainBlock.size(), 0);
                CK_U32 offset = 0, dataLength = 0;
                ASSERT_EQ(Pkcs1_RemoveType2Padding(plainBlock.data(), k, &offset, &dataLength),
                          CKR_OK);
                EXPECT_EQ(Bytes(plainBlock.begin() + offset, plainBlock.begin() + offset + dataLength),
                          data);
            }
        }
    }
}

TEST(RsaEncrypt, LengthRulesAndRefusals) {
    const TestKey& key = Key1024();
    const auto eLength = static_cast<CK_U32>(key.e.size());
    const Bytes in(key.k() + 1, 0x01);
    Bytes out(key.k());
    struct Case {
        const char* name;
        bool nullOutput;
        CK_U32 room;
        CK_U32 inLength;
        bool pkcs1;
        CK_RV32 rv;
        CK_U32 reported;
    };
    const Case cases[] = {
        {"query", true, 0, 20, true, CKR_OK, 128},
        {"one byte short", false, 127, 20, true, CKR_BUFFER_TOO_SMALL, 128},
        {"pkcs1 k - 11", false, 128, 117, true, CKR_OK, 128},
        {"pkcs1 k - 10", false, 128, 118, true, CKR_DATA_INVALID, 128},
        {"raw k", false, 128, 128, false, CKR_OK, 128},
        {"raw short", false, 128, 127, false, CKR_DATA_INVALID, 128},
        {"raw long", false, 128, 129, false, CKR_DATA_INVALID, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_U32 length = c.room;
        EXPECT_EQ(Rsa_PublicEncrypt(key.n.data(), key.k(), key.e.data(), eLength, in.data(),
                                    c.inLength, c.nullOutput ? nullptr : out.data(), &length,
                                    c.pkcs1),
                  c.rv);
        if (c.rv == CKR_OK || c.rv == CKR_BUFFER_TOO_SMALL) {
            EXPECT_EQ(length, c.reported);
        }
    }
    // Raw input not below the modulus.
    CK_U32 length = key.k();
    const Bytes high(key.k(), 0xFF);
    EXPECT_EQ(Rsa_PublicEncrypt(key.n.data(), key.k(), key.e.data(), eLength, high.data(), key.k(),
                                out.data(), &length, false),
              CKR_DATA_INVALID);
}

}  // namespace
