// Secret-key generation per mechanism and RSA key-pair generation on the
// token, through the entry points.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <algorithm>

#include "newpkcs11/source/crypto/crypto_keygen.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/object/obj_object.h"
#include "tests/keys/keys_support.h"

namespace {

// 24 bytes, so three full DES keys. The same bytes go into the wrapping key on the token and into
// the OpenSSL decryption in ValueOf(), and the two must stay equal.
const Bytes kWrapKey = HexBytes("0123456789ABCDEFFEDCBA987654321089ABCDEF01234567");
// One DES block of 8 bytes, used as the CBC start value both when the module wraps and when
// OpenSSL unwraps.
const Bytes kIv = HexBytes("1234567890ABCDEF");

// Generates secret keys through C_GenerateKey and gets their values back for comparison. The
// result code is handed back unchecked, so the same helper serves tests that expect success and
// tests that expect a refusal.
class KeyGenTest : public KeysTest {
protected:
    // The template and the parameter are taken by value, so a row of a const case table can be
    // used for several calls.
    CK_RV32 Generate(CK_U32 mechanism, Attrs attrs, CK_U32* handle, Bytes parameter = {})
    {
        Mech m(mechanism, std::move(parameter));
        return p11::C_GenerateKey(m_session, m.Ptr(), attrs.Data(), attrs.Count(), handle);
    }
    // The value of an extractable secret key, read through a wrap under a
    // known DES3 key.
    Bytes ValueOf(CK_U32 key)
    {
        // Made on first use and then kept for the rest of the test. That first call adds an
        // object, so a test comparing AllObjects() before and after should not have it in between.
        if (m_wrapper == 0)
            m_wrapper = CipherKey(CKK_DES3, kWrapKey);
        Mech m(CKM_DES3_CBC_PAD, kIv);
        CK_U32 length = 0;
        // With no output buffer this is a length query. A key that cannot be wrapped already fails
        // here, and the caller sees an empty value.
        if (p11::C_WrapKey(m_session, m.Ptr(), m_wrapper, key, nullptr, &length) != CKR_OK)
            return {};
        Bytes wrapped(length);
        if (p11::C_WrapKey(m_session, m.Ptr(), m_wrapper, key, wrapped.data(), &length) != CKR_OK)
            return {};
        // The second call writes the real length back, which may be below the room the query asked
        // for. Bytes left over would spoil the decryption.
        wrapped.resize(length);
        // OpenSSL undoes the wrap independently of the module and strips the padding, so the size
        // of the result is the true key length: a 20-byte key is wrapped as 24 bytes and comes
        // back as 20.
        return EvpCipher("DES-EDE3-CBC", false, kWrapKey, kIv, wrapped, true);
    }
    // 0 means not made yet; PKCS#11 reserves it as the invalid handle.
    CK_U32 m_wrapper = 0;
};

// Checks for each mechanism the attributes the new key gets, the length of its value and that a
// second key differs. A DES3 key is then compared with OpenSSL, and one stored on the token is
// read back.
TEST_F(KeyGenTest, EachMechanismMakesItsKey)
{
    // A mechanism with its input, and what must be read back from the key it makes.
    struct Case {
        const char* name;
        CK_U32 mechanism;
        Bytes parameter;
        Attrs extra;
        CK_U32 keyType;
        size_t valueLength;  // 0: the type has no wrapped form
        CK_U32 valueLenAttribute;  // CKA_VALUE_LEN read back, 0xFFFFFFFF: none
    };
    // Most rows leave the key type out, so it has to come from the mechanism. The pre-master row
    // asks for 16 bytes and still expects 48, since that length is fixed by the mechanism.
    const Case cases[] = {
        {"DES", CKM_DES_KEY_GEN, {}, Attrs(), CKK_DES, 8, 0xFFFFFFFFu},
        {"DES2", CKM_DES2_KEY_GEN, {}, Attrs(), CKK_DES2, 0, 0xFFFFFFFFu},
        {"DES3", CKM_DES3_KEY_GEN, {}, Attrs().ULong(CKA_KEY_TYPE, CKK_DES3), CKK_DES3, 24, 0xFFFFFFFFu},
        {"generic 20", CKM_GENERIC_SECRET_KEY_GEN, {}, Attrs().ULong(CKA_VALUE_LEN, 20),
         CKK_GENERIC_SECRET, 20, 20},
        {"pre-master, 16 asked", CKM_SSL3_PRE_MASTER_KEY_GEN, {3, 0}, Attrs().ULong(CKA_VALUE_LEN, 16),
         CKK_GENERIC_SECRET, 48, 48},
        {"SSF33", CKM_SSF33_KEY_GEN, {}, Attrs(), CKK_SSF33, 16, 0xFFFFFFFFu},
        {"SCB2", CKM_SCB2_KEY_GEN, {}, Attrs(), CKK_SCB2, 32, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_U32 key = 0;
        ASSERT_EQ(CKR_OK, Generate(c.mechanism, c.extra, &key, c.parameter));
        EXPECT_TRUE(Handle_IsSessionObject(key));  // CKA_TOKEN defaults to FALSE
        // The templates name no class, so generation has to supply it.
        EXPECT_EQ(CKO_SECRET_KEY, ULongAttribute(key, CKA_CLASS));
        EXPECT_EQ(c.keyType, ULongAttribute(key, CKA_KEY_TYPE));
        EXPECT_EQ(Bytes{1}, Attribute(key, CKA_LOCAL));
        EXPECT_EQ(Bytes{0}, Attribute(key, CKA_SENSITIVE));
        // ValueOf() depends on this default, because a key that is not extractable could not be
        // wrapped.
        EXPECT_EQ(Bytes{1}, Attribute(key, CKA_EXTRACTABLE));
        // 0xFFFFFFFF stands for an attribute that is not there. Types with a fixed length do not
        // report one, while the generic keys do.
        EXPECT_EQ(c.valueLenAttribute, ULongAttribute(key, CKA_VALUE_LEN));
        // DES2 has no value to read back, so encrypting one 8-byte block takes the place of the
        // length check and the comparison of two values below.
        if (c.valueLength == 0) {
            // Its value is of the length its cipher takes.
            EXPECT_EQ(CKR_OK, Crypt(true, CKM_DES3_ECB, key, {}, Pattern(8)).rv);
            continue;
        }
        const Bytes value = ValueOf(key);
        ASSERT_EQ(c.valueLength, value.size());
        // The first two bytes of a pre-master secret are the version from the mechanism parameter,
        // here 3 and 0. The bytes after them are not predictable.
        if (c.mechanism == CKM_SSL3_PRE_MASTER_KEY_GEN) {
            EXPECT_EQ(3, value[0]);
            EXPECT_EQ(0, value[1]);
        }
        // Two keys never share a value.
        CK_U32 again = 0;
        ASSERT_EQ(CKR_OK, Generate(c.mechanism, c.extra, &again, c.parameter));
        EXPECT_NE(value, ValueOf(again));
    }
    // A generated DES3 key encrypts as its value says.
    CK_U32 key = 0;
    ASSERT_EQ(CKR_OK, Generate(CKM_DES3_KEY_GEN, Attrs(), &key));
    const Bytes value = ValueOf(key);
    // 16 bytes are two whole DES blocks, so ECB needs no padding and both outputs can be compared
    // byte for byte.
    Output out = Crypt(true, CKM_DES3_ECB, key, {}, Pattern(16));
    ASSERT_EQ(CKR_OK, out.rv);
    EXPECT_EQ(EvpCipher("DES-EDE3-ECB", true, value, {}, Pattern(16), false), out.bytes);
    // A token key: stored on the token, read back with its attributes.
    CK_U32 tokenKey = 0;
    ASSERT_EQ(CKR_OK, Generate(CKM_DES3_KEY_GEN, Attrs().Bool(CKA_TOKEN, true).Str(CKA_LABEL, "gen"),
                               &tokenKey));
    EXPECT_FALSE(Handle_IsSessionObject(tokenKey));
    EXPECT_EQ(TextBytes("gen"), Attribute(tokenKey, CKA_LABEL));
    EXPECT_EQ(Bytes{1}, Attribute(tokenKey, CKA_LOCAL));
    EXPECT_EQ(24u, ValueOf(tokenKey).size());
}

// Each refusal must give its own code and leave the object list as it was. Later steps make the
// token fail during generation and storing, then try a read-only session and bad arguments.
TEST_F(KeyGenTest, RefusedTemplatesAndMechanismsCreateNothing)
{
    struct Case {
        const char* name;
        CK_U32 mechanism;
        Bytes parameter;
        Attrs attrs;
        CK_RV32 expected;
    };
    const Case cases[] = {
        {"DES3 with a DES key type", CKM_DES3_KEY_GEN, {}, Attrs().ULong(CKA_KEY_TYPE, CKK_DES),
         CKR_TEMPLATE_INCONSISTENT},
        // CKK_RSA is 0: named, it is a type like any other.
        {"DES with the RSA key type", CKM_DES_KEY_GEN, {}, Attrs().ULong(CKA_KEY_TYPE, CKK_RSA),
         CKR_TEMPLATE_INCONSISTENT},
        {"a data class", CKM_DES3_KEY_GEN, {},
         Attrs().ULong(CKA_CLASS, CKO_DATA).ULong(CKA_KEY_TYPE, CKK_DES), CKR_TEMPLATE_INCONSISTENT},
        {"pre-master with a 3-byte version", CKM_SSL3_PRE_MASTER_KEY_GEN, {3, 0, 0}, Attrs(),
         CKR_MECHANISM_PARAM_INVALID},
        {"pre-master without a version", CKM_SSL3_PRE_MASTER_KEY_GEN, {}, Attrs(),
         CKR_MECHANISM_PARAM_INVALID},
        {"pre-master as a DES key", CKM_SSL3_PRE_MASTER_KEY_GEN, {3, 0},
         Attrs().ULong(CKA_KEY_TYPE, CKK_DES), CKR_TEMPLATE_INCONSISTENT},
        {"generic without a length", CKM_GENERIC_SECRET_KEY_GEN, {}, Attrs(), CKR_TEMPLATE_INCOMPLETE},
        {"generic of 0 bytes", CKM_GENERIC_SECRET_KEY_GEN, {}, Attrs().ULong(CKA_VALUE_LEN, 0),
         CKR_TEMPLATE_INCOMPLETE},
        {"a value given", CKM_DES_KEY_GEN, {}, Attrs().Bytes(CKA_VALUE, Pattern(8)),
         CKR_ATTRIBUTE_READ_ONLY},
        {"a class of 2 bytes", CKM_DES_KEY_GEN, {}, Attrs().Bytes(CKA_CLASS, {4, 0}),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a listed mechanism that generates nothing", CKM_RSA_PKCS, {}, Attrs(), CKR_MECHANISM_INVALID},
        {"the pair mechanism", CKM_RSA_PKCS_KEY_PAIR_GEN, {}, Attrs(), CKR_MECHANISM_INVALID},
        {"a mechanism not in the table", CKM_AES_KEY_GEN, {}, Attrs(), CKR_MECHANISM_INVALID},
    };
    // Taken before the first refusal and compared after each one, so an object left behind is
    // noticed at the case that left it.
    const std::vector<CK_U32> before = AllObjects();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_U32 key = 0x1234;
        Attrs attrs = c.attrs;
        EXPECT_EQ(c.expected, Generate(c.mechanism, attrs, &key, c.parameter));
        EXPECT_EQ(before, AllObjects());
    }
    // A failure after the object was built zeroes the handle; a token key
    // the call had stored is destroyed again.
    CK_U32 key = 0x1234;
    // Here key still holds 0x1234 from its definition, so reading 0 afterwards shows that the
    // failing call wrote it.
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, Generate(CKM_GENERIC_SECRET_KEY_GEN, Attrs(), &key));
    EXPECT_EQ(0u, key);
    // Makes the token's random generator fail until the same command with a trailing 0 ends it.
    // The check in between is an EXPECT, not an ASSERT, so the test goes on to the line that ends
    // the failure even when the check does not hold.
    ASSERT_EQ(0, Sim("fail 1 GenRandom"));
    EXPECT_NE(CKR_OK, Generate(CKM_DES3_KEY_GEN, Attrs().Bool(CKA_TOKEN, true), &key));
    ASSERT_EQ(0, Sim("fail 1 GenRandom 0"));
    EXPECT_EQ(0u, key);
    // This time the random bytes are available and the failure comes when the key is stored as a
    // token object.
    ASSERT_EQ(0, Sim("fail 1 CreateFile"));
    EXPECT_NE(CKR_OK, Generate(CKM_DES3_KEY_GEN, Attrs().Bool(CKA_TOKEN, true), &key));
    ASSERT_EQ(0, Sim("fail 1 CreateFile 0"));
    EXPECT_EQ(0u, key);
    EXPECT_EQ(before, AllObjects());
    // The session's state decides where a key may go.
    const CK_U32 readOnly = Open(false);
    Mech m(CKM_DES3_KEY_GEN);
    // CKA_TOKEN is what matters here: a token object needs a read-write session, so the read-only
    // one must refuse it.
    Attrs token = Attrs().Bool(CKA_TOKEN, true);
    EXPECT_EQ(CKR_SESSION_READ_ONLY, p11::C_GenerateKey(readOnly, m.Ptr(), token.Data(), token.Count(), &key));
    // Arguments.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_GenerateKey(m_session, nullptr, nullptr, 0, &key));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_GenerateKey(m_session, m.Ptr(), nullptr, 0, nullptr));
    // A count of 2 promises attributes that the null pointer cannot supply, so the call has to
    // refuse before it reads them.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_GenerateKey(m_session, m.Ptr(), nullptr, 2, &key));
}

// Calls the helpers of key generation directly, without a session or a token.
TEST(KeyGenParts, ClassScanAndRecords)
{
    // The caller's values are read only from exactly four bytes.
    CK_U32 cls = 0;
    RequestedKeyType requested;
    // The length is right but there is no value behind it, so the pointer has to be checked as
    // well as the length.
    CK_ATTRIBUTE32 nullValue{CKA_KEY_TYPE, nullptr, 4};
    EXPECT_EQ(CKR_ARGUMENTS_BAD, KeyGen_CheckSecretClass(&nullValue, 1, &cls, &requested));
    // The first four bytes alone would read as 4 on a little-endian host, which is CKO_SECRET_KEY.
    // Only the check of the length, 8 instead of 4, refuses it.
    uint8_t eight[8] = {4};
    CK_ATTRIBUTE32 wide{CKA_CLASS, eight, 8};
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, KeyGen_CheckSecretClass(&wide, 1, &cls, &requested));
    Attrs none;
    ASSERT_EQ(CKR_OK, KeyGen_CheckSecretClass(none.Data(), 0, &cls, &requested));
    EXPECT_FALSE(requested.present);
    // CKK_RSA is 0, so the number alone cannot tell this template from the empty one above; the
    // present flag does.
    Attrs rsa = Attrs().ULong(CKA_KEY_TYPE, CKK_RSA);
    ASSERT_EQ(CKR_OK, KeyGen_CheckSecretClass(rsa.Data(), rsa.Count(), &cls, &requested));
    EXPECT_TRUE(requested.present);
    EXPECT_EQ(CKK_RSA, requested.type);

    // A forced value replaces a record of another length.
    TemplatePtr t = NewTemplate();
    AttributeRecord* empty = nullptr;
    ASSERT_EQ(CKR_OK, Attr_New(CKA_TOKEN, nullptr, 0, &empty));
    ASSERT_EQ(CKR_OK, Template_SetAttribute(t.get(), empty));
    const uint8_t one = 1;
    const uint8_t zero = 0;
    // The last argument forces the value. The empty CKA_TOKEN record is replaced by one of length
    // 1.
    ASSERT_EQ(CKR_OK, Template_PutValue(t.get(), CKA_TOKEN, &one, 1, 1));
    AttributeRecord* r = nullptr;
    ASSERT_TRUE(Template_FindAttribute(t.get(), CKA_TOKEN, &r));
    EXPECT_EQ(1u, r->ulValueLen);
    EXPECT_EQ(1, r->pValue[0]);
    // Without force an existing record wins: 0 is offered and the 1 stays.
    ASSERT_EQ(CKR_OK, Template_PutValue(t.get(), CKA_TOKEN, &zero, 1, 0));  // kept
    ASSERT_TRUE(Template_FindAttribute(t.get(), CKA_TOKEN, &r));
    EXPECT_EQ(1, r->pValue[0]);
    ASSERT_EQ(CKR_OK, Template_PutValue(t.get(), CKA_WRAP, &zero, 1, 0));  // added
    EXPECT_TRUE(Template_FindAttribute(t.get(), CKA_WRAP, &r));
    // CKA_TOKEN and CKA_WRAP, one record each. A replacement that added a second CKA_TOKEN record
    // would make this 3.
    EXPECT_EQ(2u, Template_Count(t.get()));

    // 36 characters and the terminating zero. A UUID is written in groups of 8, 4, 4, 4 and 12
    // digits, so the first hyphen is at index 8.
    char uuid[37] = {};
    Mech_MakeUuidString(uuid);
    EXPECT_EQ(36u, std::string(uuid).size());
    EXPECT_EQ('-', uuid[8]);
}

// ---- key pairs ----

class KeyPairGenTest : public KeysTest {
protected:
    // The exponent bytes 1, 0, 1 are 65537, highest byte first. An empty label leaves CKA_LABEL
    // out altogether instead of adding an empty one, which is how the tests ask for a template
    // without a label.
    static Attrs PubTemplate(const std::string& label, CK_U32 bits = 1024)
    {
        Attrs a = Attrs().Bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1}).ULong(CKA_MODULUS_BITS, bits)
                      .Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true);
        if (!label.empty())
            a.Str(CKA_LABEL, label);
        return a;
    }
    static Attrs PriTemplate(const std::string& label)
    {
        Attrs a = Attrs().Bool(CKA_SIGN, true).Bool(CKA_DECRYPT, true);
        if (!label.empty())
            a.Str(CKA_LABEL, label);
        return a;
    }
    // Session 0 stands for the fixture's own session. Both handles are passed on as they are, so a
    // caller can see what a failing call writes to them.
    CK_RV32 Pair(Attrs pub, Attrs pri, CK_U32* hPub, CK_U32* hPri, CK_U32 session = 0)
    {
        Mech m(CKM_RSA_PKCS_KEY_PAIR_GEN);
        return p11::C_GenerateKeyPair(session != 0 ? session : m_session, m.Ptr(), pub.Data(),
                                      pub.Count(), pri.Data(), pri.Count(), hPub, hPri);
    }
    // The pair signs through the module, and OpenSSL verifies with the
    // public key's modulus and exponent.
    void ExpectWorkingPair(CK_U32 hPub, CK_U32 hPri, size_t modulusBytes)
    {
        const Bytes modulus = Attribute(hPub, CKA_MODULUS);
        // An ASSERT here leaves only this helper, not the test that called it. The test goes on
        // with its next step, already marked as failed.
        ASSERT_EQ(modulusBytes, modulus.size());
        EXPECT_EQ(modulus, Attribute(hPri, CKA_MODULUS));
        const Bytes data = TextBytes("signed by a generated key");
        Output sig = Sign(CKM_SHA1_RSA_PKCS, hPri, data);
        ASSERT_EQ(CKR_OK, sig.rv);
        // The module checking its own signature is not enough, since a wrong modulus might go
        // unnoticed on both sides. The OpenSSL part below therefore builds the key from the public
        // attributes alone.
        EXPECT_EQ(CKR_OK, Verify(CKM_SHA1_RSA_PKCS, hPub, data, sig.bytes));
        const Bytes exponent = Attribute(hPub, CKA_PUBLIC_EXPONENT);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        // PKCS#11 stores big integers with the highest byte first, the order BN_bin2bn reads, so
        // no bytes are swapped.
        BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
        BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
        // The builder keeps only pointers to n and e until this call, so neither may be freed
        // earlier.
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_fromdata_init(ctx);
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EXPECT_EQ(1, EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, key));
        // 1 is the only success. A wrong signature gives 0 and other errors may be negative, so a
        // test for nonzero would let those through.
        EXPECT_EQ(1, EVP_DigestVerify(md, sig.bytes.data(), sig.bytes.size(), data.data(), data.size()));
        EVP_MD_CTX_free(md);
        EVP_PKEY_free(key);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(n);
        BN_free(e);
    }
};

// Makes pairs with the label in both templates or in just one, and checks that the two halves
// agree and that the fixed attributes win over what the templates ask for.
TEST_F(KeyPairGenTest, LabelFormsAndWhatGenerationSets)
{
    struct Case {
        const char* name;
        std::string pubLabel;
        std::string priLabel;
        CK_U32 bits;
        Bytes priId;  // empty: neither template names one
    };
    // Every label ends in RSAKey1 or RSAKey2, as a label without such an ending is refused. The
    // names differ from row to row because a container whose key spec is taken refuses a second
    // pair.
    const Case cases[] = {
        {"both", "BothRSAKey1", "BothRSAKey1", 1024, {}},
        {"public only", "PubRSAKey2", "", 1024, {}},
        {"private only, with an ID", "", "KeyARSAKey1", 2048, {0x42, 0x07}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_U32 hPub = 0;
        CK_U32 hPri = 0;
        // The templates ask for what generation overrides.
        Attrs pub = PubTemplate(c.pubLabel, c.bits).Bool(CKA_TOKEN, false);
        Attrs pri = PriTemplate(c.priLabel).Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, false)
                        .Bool(CKA_EXTRACTABLE, true).Bool(CKA_SENSITIVE, false);
        if (!c.priId.empty())
            pri.Bytes(CKA_ID, c.priId);
        ASSERT_EQ(CKR_OK, Pair(pub, pri, &hPub, &hPri));
        EXPECT_FALSE(Handle_IsSessionObject(hPub));
        EXPECT_FALSE(Handle_IsSessionObject(hPri));
        // One label is enough for both halves: in the last row only the private template has
        // KeyARSAKey1, and the public key must carry it too.
        const Bytes label = TextBytes(c.pubLabel.empty() ? c.priLabel : c.pubLabel);
        EXPECT_EQ(label, Attribute(hPub, CKA_LABEL));
        EXPECT_EQ(label, Attribute(hPri, CKA_LABEL));
        // Without a given ID both halves get the SHA-1 of the modulus.
        Bytes id = c.priId;
        if (id.empty()) {
            const Bytes modulus = Attribute(hPub, CKA_MODULUS);
            id.resize(SHA_DIGEST_LENGTH);
            SHA1(modulus.data(), modulus.size(), id.data());
        }
        // An ID given in the private template alone must also reach the public key, since the
        // shared ID is how an application finds the other half.
        EXPECT_EQ(id, Attribute(hPub, CKA_ID));
        EXPECT_EQ(id, Attribute(hPri, CKA_ID));
        for (CK_U32 h : {hPub, hPri}) {
            EXPECT_EQ(Bytes{1}, Attribute(h, CKA_TOKEN));
            EXPECT_EQ(Bytes{1}, Attribute(h, CKA_LOCAL));
            EXPECT_EQ(Bytes{1}, Attribute(h, CKA_SENSITIVE));
            EXPECT_EQ(Bytes{0}, Attribute(h, CKA_EXTRACTABLE));
        }
        EXPECT_EQ(Bytes{1}, Attribute(hPri, CKA_PRIVATE));
        // Neither template names CKA_WRAP or CKA_UNWRAP, so generation has to add them.
        EXPECT_EQ(Bytes{1}, Attribute(hPub, CKA_WRAP));
        EXPECT_EQ(Bytes{1}, Attribute(hPri, CKA_UNWRAP));
        EXPECT_EQ(CKK_RSA, ULongAttribute(hPri, CKA_KEY_TYPE));
        // The modulus is counted in bytes: 1024 bits give 128, 2048 bits give 256.
        ExpectWorkingPair(hPub, hPri, c.bits / 8);
    }
    // The private key of a generated pair never leaves the token.
    CK_U32 wrapper = CipherKey(CKK_DES3, kWrapKey);
    const std::vector<CK_U32> all = AllObjects();
    CK_U32 length = 0;
    Mech m(CKM_DES3_CBC_PAD, kIv);
    for (CK_U32 h : all) {
        // CKA_LOCAL picks out keys generated on the token and passes over private keys that came
        // from elsewhere. The length query is enough, as the refusal must come before any output.
        if (ULongAttribute(h, CKA_CLASS) == CKO_PRIVATE_KEY && Attribute(h, CKA_LOCAL) == Bytes{1}) {
            EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, p11::C_WrapKey(m_session, m.Ptr(), wrapper, h, nullptr, &length));
        }
    }
}

// Tries templates that contradict each other, lack something or ask for an unsupported size, then
// sessions in the wrong state and bad arguments.
TEST_F(KeyPairGenTest, RefusalsLeaveNothingOnTheToken)
{
    const std::vector<CK_U32> before = AllObjects();
    struct Case {
        const char* name;
        Attrs pub;
        Attrs pri;
        CK_RV32 expected;
    };
    const Case cases[] = {
        {"labels differ", PubTemplate("XRSAKey1"), PriTemplate("YRSAKey1"), CKR_TEMPLATE_INCONSISTENT},
        {"no label: a UUID without a container ending", PubTemplate(""), PriTemplate(""),
         CKR_FUNCTION_FAILED},
        {"a label without an ending", PubTemplate("Plain"), PriTemplate(""), CKR_FUNCTION_FAILED},
        {"1536 bits", PubTemplate("MRSAKey1", 1536), PriTemplate(""), CKR_FUNCTION_FAILED},
        {"no modulus bits", Attrs().Bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1}).Str(CKA_LABEL, "BRSAKey1"),
         PriTemplate(""), CKR_TEMPLATE_INCOMPLETE},
        {"a private class in the public template",
         PubTemplate("CRSAKey1").ULong(CKA_CLASS, CKO_PRIVATE_KEY), PriTemplate(""),
         CKR_TEMPLATE_INCONSISTENT},
        {"RSA and DSA", PubTemplate("DRSAKey1").ULong(CKA_KEY_TYPE, CKK_RSA),
         PriTemplate("").ULong(CKA_KEY_TYPE, CKK_DSA), CKR_TEMPLATE_INCONSISTENT},
        {"a DSA pair under the RSA mechanism", PubTemplate("ERSAKey1").ULong(CKA_KEY_TYPE, CKK_DSA),
         PriTemplate(""), CKR_TEMPLATE_INCONSISTENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both handles start at a value that is not 0, so the checks below show that the failing
        // call cleared them.
        CK_U32 hPub = 0x1234;
        CK_U32 hPri = 0x1234;
        EXPECT_EQ(c.expected, Pair(c.pub, c.pri, &hPub, &hPri));
        EXPECT_EQ(0u, hPub);
        EXPECT_EQ(0u, hPri);
        EXPECT_EQ(before, AllObjects());
    }
    // Only a read-write user session may make a pair.
    ASSERT_EQ(CKR_OK, p11::C_Logout(m_session));
    CK_U32 hPub = 0;
    CK_U32 hPri = 0;
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Pair(PubTemplate("SRSAKey1"), PriTemplate(""), &hPub, &hPri));
    const CK_U32 readOnly = Open(false);
    ASSERT_EQ(CKR_OK, Login(readOnly, CKU_USER, kUserPin));
    // The user is logged in now, but the session is read-only. The code is the same as without a
    // login, so the caller cannot tell the two cases apart.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN,
              Pair(PubTemplate("SRSAKey1"), PriTemplate(""), &hPub, &hPri, readOnly));
    Mech m(CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(CKR_ARGUMENTS_BAD,
              p11::C_GenerateKeyPair(m_session, m.Ptr(), nullptr, 0, nullptr, 0, nullptr, &hPri));
    EXPECT_EQ(CKR_MECHANISM_INVALID,
              p11::C_GenerateKeyPair(m_session, Mech(CKM_DSA_KEY_PAIR_GEN).Ptr(), nullptr, 0, nullptr,
                                     0, &hPub, &hPri));
}

// First shows that a taken container keeps its pair, then makes the token fail at one step after
// another and checks that no trace stays and the same label can be used afterwards.
TEST_F(KeyPairGenTest, OccupiedSpecAndDeviceFailuresAtEachStep)
{
    CK_U32 hPub = 0;
    CK_U32 hPri = 0;
    ASSERT_EQ(CKR_OK, Pair(PubTemplate("OccRSAKey1"), PriTemplate(""), &hPub, &hPri));
    // Kept to show later that the refused second pair did not replace the key.
    const Bytes modulus = Attribute(hPub, CKA_MODULUS);
    // A second pair for the same container and key spec is refused before
    // anything is generated; the first stays as it was.
    CK_U32 again = 0;
    CK_U32 againPri = 0;
    EXPECT_EQ(CKR_FUNCTION_FAILED, Pair(PubTemplate("OccRSAKey1"), PriTemplate(""), &again, &againPri));
    EXPECT_EQ(0u, again);
    EXPECT_EQ(modulus, Attribute(hPub, CKA_MODULUS));
    ExpectWorkingPair(hPub, hPri, 128);

    const std::vector<CK_U32> before = AllObjects();
    // Every step up to the generation: the call fails and leaves nothing.
    // (Each attribute list is written twice, its journal first: the third
    // write is the private key's journal.)
    const char* steps[] = {
        "CreateContainer", "OpenContainer", "GetContainerInfo",
        "GenRsaKeyPair",   "CreateFile",    "WriteFile --after 2",
    };
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        // Ending a failure takes the bare operation name: "WriteFile --after 2" becomes
        // "WriteFile". A step without a space is kept whole, because find() then returns npos.
        const std::string op = std::string(step).substr(0, std::string(step).find(' '));
        ASSERT_EQ(0, Sim(std::string("fail 1 ") + step));
        CK_U32 p = 0x1234;
        CK_U32 q = 0x1234;
        EXPECT_NE(CKR_OK, Pair(PubTemplate("FailRSAKey1"), PriTemplate(""), &p, &q));
        // Has to come before AllObjects() and the next step, so that only one failure is active at
        // a time.
        ASSERT_EQ(0, Sim("fail 1 " + op + " 0"));
        EXPECT_EQ(0u, p);
        EXPECT_EQ(0u, q);
        EXPECT_EQ(before, AllObjects());
    }
    // Nothing of the failed calls is in the way.
    ASSERT_EQ(CKR_OK, Pair(PubTemplate("FailRSAKey1"), PriTemplate(""), &hPub, &hPri));
    ExpectWorkingPair(hPub, hPri, 128);
    // After the generation the pair is made: a failing export afterwards
    // changes nothing of that.
    ASSERT_EQ(0, Sim("fail 1 ExportPublicKey"));
    CK_U32 p = 0;
    CK_U32 q = 0;
    EXPECT_EQ(CKR_OK, Pair(PubTemplate("LateRSAKey1"), PriTemplate(""), &p, &q));
    ASSERT_EQ(0, Sim("fail 1 ExportPublicKey 0"));
    // Reads the modulus from both halves, so the attributes must be complete even though the
    // export failed.
    ExpectWorkingPair(p, q, 128);
}

}  // namespace
