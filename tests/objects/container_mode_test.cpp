// Container selection: the label rule of this build, and the key-matching
// mode that is built but not selected.
#include "pklib/source/pklib_container.h"
#include "pklib/source/pklib_layout.h"
#include "pklib/source/pklib_rsablob.h"
#include "pklib/source/pklib_settings.h"
#include "tests/objects/objects_fixture.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

namespace {

using objtest::Bytes;
using objtest::List;
using objtest::ObjectsTest;

// Stops the build if the selected modes change. Tests of the other modes pass the mode as an
// argument, so they do not depend on these settings.
static_assert(kPklibContainerMode == 0 && kPklibKeySpecMode == 1);

// A public key of any size with a random odd modulus (a certificate may
// carry it; nothing signs with it).
simtest::Pkey PublicKeyOfBits(int bits)
{
    BIGNUM* n = BN_new();
    // Setting the top bit makes the modulus exactly `bits` long, which the size tests depend on.
    // It is not built from two primes, so no private key belongs to it.
    BN_rand(n, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    // The builder refers to n and e until this call turns them into parameters, so neither may be
    // freed earlier.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    // The key is the one object not freed here; the returned Pkey takes it over.
    return simtest::Pkey(key);
}

// DSA keys take two stages: domain parameters are generated first, and a second context made from
// them generates the key. The calls are not checked one by one, so the test asserts that the
// returned key is set.
simtest::Pkey DsaKey()
{
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    EVP_PKEY_paramgen_init(pctx);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024);
    EVP_PKEY_paramgen(pctx, &params);
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(params);
    return simtest::Pkey(key);
}

// A certificate carrying `subjectKey`, signed by the test key.
Bytes CertFor(EVP_PKEY* subjectKey, const std::string& keyUsage = "")
{
    // Starts from a complete certificate of the test key and swaps only the public key, so
    // subject, serial number and key usage come from MakeCert. The subject key needs no private
    // half, which lets PublicKeyOfBits supply it.
    const Bytes self = objtest::MakeCert(objtest::TestKey(), "signer", "77", keyUsage);
    const unsigned char* p = self.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(self.size()));
    X509_set_pubkey(x, subjectKey);
    // The old signature covered the old public key, so the certificate must be signed again after
    // the swap.
    X509_sign(x, objtest::TestKey(), EVP_sha256());
    // The first i2d_X509 call only measures. The second writes and moves its pointer forward,
    // hence the separate q.
    Bytes der(static_cast<size_t>(i2d_X509(x, nullptr)));
    unsigned char* q = der.data();
    i2d_X509(x, &q);
    X509_free(x);
    return der;
}

TEST(KeySpecMode, FromCertificateKeyUsage)
{
    // Key spec 2 is for signing alone. Any encipherment or key agreement bit gives 1, even next to
    // digitalSignature, and so does a certificate with no key usage extension.
    struct Case {
        std::string usage;
        uint32_t keySpec;
    } cases[] = {
        {"digitalSignature", 2},
        {"digitalSignature,nonRepudiation", 2},
        {"digitalSignature,keyEncipherment", 1},
        {"dataEncipherment", 1},
        {"keyAgreement", 1},
        {"keyAgreement,encipherOnly", 1},
        {"keyAgreement,decipherOnly", 1},
        {"keyCertSign", 2},
        {"", 1},  // no key usage extension
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usage);
        const List l = objtest::CertList("x", objtest::MakeCert(objtest::TestKey(), "K", "1", c.usage));
        uint32_t keySpec = 0;
        ASSERT_EQ(GetKeySpecFromCert(l.bytes(), &keySpec), 0u);
        EXPECT_EQ(keySpec, c.keySpec);
    }
    uint32_t keySpec = 0;
    // Bytes that do not parse as a certificate are reported as PKLIB_ERR_NO_MEMORY, while a list
    // without the certificate value gives PKLIB_ERR_ATTR_MISSING.
    EXPECT_EQ(GetKeySpecFromCert(objtest::CertList("x", Bytes{1, 2}).bytes(), &keySpec), PKLIB_ERR_NO_MEMORY);
    EXPECT_EQ(GetKeySpecFromCert(List().Add(CKA_LABEL, "x").bytes(), &keySpec), PKLIB_ERR_ATTR_MISSING);
}

TEST(KeySpecMode, FromUsageAttributesAndId)
{
    uint32_t keySpec = 0;
    // CKA_UNWRAP outweighs CKA_SIGN, as encipherment does for certificates. An attribute that is
    // present but false does not count, so CKA_DECRYPT false gives 2; here the fallback is 2,
    // where a certificate without key usage gives 1.
    ASSERT_EQ(GetKeySpecFromTemplate(List().Bool(CKA_SIGN, true).bytes(), &keySpec), 0u);
    EXPECT_EQ(keySpec, 2u);
    ASSERT_EQ(GetKeySpecFromTemplate(List().Bool(CKA_SIGN, true).Bool(CKA_UNWRAP, true).bytes(), &keySpec), 0u);
    EXPECT_EQ(keySpec, 1u);
    ASSERT_EQ(GetKeySpecFromTemplate(List().Bool(CKA_DECRYPT, false).bytes(), &keySpec), 0u);
    EXPECT_EQ(keySpec, 2u);
    // The first byte of CKA_ID decides: {2, 9} gives 2. A first byte of 3 is no key spec and is
    // reported as a missing attribute, though CKA_ID is there.
    ASSERT_EQ(GetKeySpecFromId(List().Add(CKA_ID, Bytes{2, 9}).bytes(), &keySpec), 0u);
    EXPECT_EQ(keySpec, 2u);
    EXPECT_EQ(GetKeySpecFromId(List().Add(CKA_ID, Bytes{3}).bytes(), &keySpec), PKLIB_ERR_ATTR_MISSING);
    // With 0 as the first argument the answer is 1 even for an empty list; the unknown value 7 is
    // refused.
    EXPECT_EQ(GetKeySpec(0, 0, "", true, {}, &keySpec), 0u);
    EXPECT_EQ(keySpec, 1u);
    EXPECT_EQ(GetKeySpec(7, 0, "", true, {}, &keySpec), PKLIB_ERR_ATTR_MISSING);

    // Key-pair lists in key-spec mode 2 must agree on CKA_ID.
    const auto pair = [](const Bytes& pubId, const Bytes& priId) {
        List pub, pri;
        pub.Add(CKA_LABEL, "L");
        pri.Add(CKA_LABEL, "L");
        if (!pubId.empty())
            pub.Add(CKA_ID, pubId);
        if (!priId.empty())
            pri.Add(CKA_ID, priId);
        return CheckKeyPairTemplatesInMode(2, pub.bytes(), pri.bytes());
    };
    EXPECT_EQ(pair({1}, {1}), 0u);
    EXPECT_EQ(pair({}, {1}), static_cast<uint32_t>(CKR_TEMPLATE_INCOMPLETE));
    // The whole value must agree: {1} and {1, 0} share the first byte and are still refused.
    // Agreement is not enough either, since {3} on both sides names no key spec.
    EXPECT_EQ(pair({1}, {1, 0}), static_cast<uint32_t>(CKR_TEMPLATE_INCONSISTENT));
    EXPECT_EQ(pair({3}, {3}), static_cast<uint32_t>(CKR_TEMPLATE_INCONSISTENT));
    EXPECT_EQ(pair({2}, {1}), static_cast<uint32_t>(CKR_TEMPLATE_INCONSISTENT));
}

TEST(CertificateKeys, NonRsaAndOversizedKeys)
{
    // Room for the largest key accepted here: 2048 bits are 256 bytes, plus 12 more make 268. For
    // 1024 bits it is 128 + 12 = 140.
    uint8_t blob[268];
    uint32_t length = 0;
    const simtest::Pkey dsa = DsaKey();
    ASSERT_TRUE(dsa);
    EXPECT_EQ(Cert_GetRsaPubBlob(CertFor(dsa.get()), blob, &length), PKLIB_ERR_NOT_RSA);
    const simtest::Pkey big = PublicKeyOfBits(4096);
    EXPECT_EQ(Cert_GetRsaPubBlob(CertFor(big.get()), blob, &length), PKLIB_ERR_TEXT_TOO_LONG);
    // A key that is too small gets the same code as one that is too large.
    const simtest::Pkey small = PublicKeyOfBits(512);
    EXPECT_EQ(Cert_GetRsaPubBlob(CertFor(small.get()), blob, &length), PKLIB_ERR_TEXT_TOO_LONG);
    ASSERT_EQ(Cert_GetRsaPubBlob(CertFor(objtest::TestKey(2048)), blob, &length), 0u);
    EXPECT_EQ(length, 268u);
    ASSERT_EQ(Cert_GetRsaPubBlob(CertFor(objtest::TestKey()), blob, &length), 0u);
    EXPECT_EQ(length, 140u);
    // Uses the blob left by the 1024-bit call just above, so these lines depend on the order of
    // the calls.
    EXPECT_EQ(Cert_MatchesPubBlob(ByteList(blob, length), CertFor(objtest::TestKey())), 0u);
    EXPECT_EQ(Cert_MatchesPubBlob(ByteList(blob, length), CertFor(objtest::TestKey(2048))), PKLIB_FAILURE);
}

class ContainerModeTest : public ObjectsTest {
protected:
    // Container "Cert" holds a certificate of key spec 2 for the 1024-bit
    // key; container "Pair" the 2048-bit key as a pair of key spec 1.
    void SetUp() override
    {
        ObjectsTest::SetUp();
        ASSERT_EQ(Login(), 0u);
        // The label carries the placement: "CertCert2" is container "Cert", then the word Cert,
        // then key spec 2. Only a certificate is stored there, so a match with the 1024-bit key
        // must come from it.
        Create(CKO_CERTIFICATE, objtest::CertList("CertCert2", CertFor(objtest::TestKey())));
        const auto blob = simtest::PrivateBlob(objtest::TestKey(2048));
        DevHandle c = 0;
        ASSERT_EQ(Dev_CreateContainer(m_probe, "Pair"), 0u);
        ASSERT_EQ(Dev_OpenContainer(m_probe, "Pair", &c), 0u);
        ASSERT_EQ(Dev_ImportPrivateKey(c, 1, blob.data(), static_cast<uint32_t>(blob.size())), 0u);
        Dev_CloseHandle(c);
    }
    // Passes the modes explicitly, so matching can be tested although the build has mode 0
    // selected.
    uint32_t Select(uint32_t mode, uint32_t keySpecMode, uint32_t cls, const List& l,
                    std::string* name, uint32_t* keySpec, bool* created)
    {
        return SelectContainerForObjectInMode(mode, keySpecMode, 0, cls, l.bytes(), name, keySpec,
                                              created);
    }
};

TEST_F(ContainerModeTest, KeysAndCertificatesFoundByMatching)
{
    // The label "any" names no container, so only the key itself can lead to one. The 1024-bit key
    // is reached through the certificate in "Cert", the 2048-bit key through the pair in "Pair",
    // and the key spec is that of the container found.
    struct Case {
        const char* what;
        uint32_t cls;
        List list;
        std::string container;
        uint32_t keySpec;
    } cases[] = {
        {"public key carried by a certificate", CKO_PUBLIC_KEY,
         objtest::PubKeyList("any", objtest::TestKey()), "Cert", 2},
        {"private key carried by a certificate", CKO_PRIVATE_KEY,
         objtest::PriKeyList("any", objtest::TestKey()), "Cert", 2},
        {"public key passing the sign test", CKO_PUBLIC_KEY,
         objtest::PubKeyList("any", objtest::TestKey(2048)), "Pair", 1},
        {"private key equal to the exported key", CKO_PRIVATE_KEY,
         objtest::PriKeyList("any", objtest::TestKey(2048)), "Pair", 1},
        {"certificate of a key pair", CKO_CERTIFICATE,
         objtest::CertList("any", CertFor(objtest::TestKey(2048))), "Pair", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name;
        uint32_t keySpec = 0;
        // Starts as true, so the check below fails if the selection leaves it unset.
        bool created = true;
        ASSERT_EQ(Select(1, 1, c.cls, c.list, &name, &keySpec, &created), 0u);
        EXPECT_EQ(name, c.container);
        EXPECT_EQ(keySpec, c.keySpec);
        EXPECT_FALSE(created);
    }
}

TEST_F(ContainerModeTest, NoMatchGivesAFreshContainer)
{
    const simtest::Pkey other = simtest::GenerateRsaKey(1024);
    List pub = objtest::PubKeyList("any", other.get());
    std::string name;
    uint32_t keySpec = 0;
    bool isNew = false;
    // This call only proposes a name and sets isNew; the container is made by the selection
    // further down, which then finds the name in the device's list.
    ASSERT_EQ(FindContainerByKey(0, 0, CKO_PUBLIC_KEY, pub.bytes(), &name, &keySpec, &isNew), 0u);
    EXPECT_EQ(name.size(), 36u);
    EXPECT_EQ(keySpec, 1u);  // key-spec mode 0
    EXPECT_TRUE(isNew);
    // Key-spec mode 1: a signing certificate of no container's key.
    List cert = objtest::CertList("any", CertFor(other.get(), "digitalSignature"));
    cert.U32(CKA_CLASS, CKO_CERTIFICATE);
    ASSERT_EQ(FindContainerByKey(1, 0, CKO_CERTIFICATE, cert.bytes(), &name, &keySpec, &isNew), 0u);
    EXPECT_EQ(keySpec, 2u);
    // Selection makes the new container.
    bool created = false;
    ASSERT_EQ(Select(1, 0, CKO_PUBLIC_KEY, pub, &name, &keySpec, &created), 0u);
    EXPECT_TRUE(created);
    const auto containers = Containers();
    EXPECT_NE(std::find(containers.begin(), containers.end(), name), containers.end());
    // Keys must say they are RSA.
    List dsa;
    // A key type other than RSA is a failure, while a list with no key type at all is reported as
    // a missing attribute.
    dsa.U32(CKA_KEY_TYPE, CKK_DSA);
    EXPECT_EQ(FindContainerByKey(0, 0, CKO_PUBLIC_KEY, dsa.bytes(), &name, &keySpec, &isNew), PKLIB_FAILURE);
    EXPECT_EQ(FindContainerByKey(0, 0, CKO_PUBLIC_KEY, List().Add(CKA_LABEL, "x").bytes(), &name,
                                 &keySpec, &isNew),
              PKLIB_ERR_ATTR_MISSING);
}

TEST_F(ContainerModeTest, OtherContainerModesPlaceNothing)
{
    std::string name;
    uint32_t keySpec = 0;
    bool created = false;
    const auto before = Containers();
    // The label would be good enough for mode 0, yet mode 2 refuses it and the list of containers
    // stays the same.
    EXPECT_EQ(Select(2, 1, CKO_CERTIFICATE, objtest::CertList("KCert1", Bytes{1}), &name, &keySpec, &created),
              PKLIB_FAILURE);
    EXPECT_EQ(Containers(), before);
    // Mode 0 goes by the label and opens or creates.
    ASSERT_EQ(Select(0, 1, CKO_CERTIFICATE, objtest::CertList("NewCert2", Bytes{1}), &name, &keySpec, &created), 0u);
    EXPECT_EQ(name, "New");
    EXPECT_EQ(keySpec, 2u);
    EXPECT_TRUE(created);
    // The label with '&' reaches a container that already exists, so created is reset to false.
    ASSERT_EQ(Select(0, 1, CKO_CERTIFICATE, objtest::CertList("New&Cert1", Bytes{1}), &name, &keySpec, &created), 0u);
    EXPECT_FALSE(created);
}

TEST_F(ContainerModeTest, SignTestThroughTheDevice)
{
    DevHandle c = 0;
    ASSERT_EQ(Dev_OpenContainer(m_probe, "Pair", &c), 0u);
    uint8_t blob[268];
    uint32_t length = 0;
    // Builds the blob from the public numbers alone; the private key stays in the container, and
    // the test asks whether the two belong together.
    ASSERT_TRUE(PubBlob_FromNumbers(objtest::BnBytes(objtest::TestKey(2048), OSSL_PKEY_PARAM_RSA_N),
                                    objtest::BnBytes(objtest::TestKey(2048), OSSL_PKEY_PARAM_RSA_E), blob,
                                    &length));
    EXPECT_EQ(Container_KeySignTest(c, 1, ByteList(blob, length)), 0u);
    // One flipped bit makes it another public key, so the container's signature no longer verifies
    // against it.
    blob[100] ^= 1;
    EXPECT_EQ(Container_KeySignTest(c, 1, ByteList(blob, length)), PKLIB_FAILURE);
    EXPECT_NE(Container_KeySignTest(c, 2, ByteList(blob, length)), 0u);  // no key of spec 2
    Dev_CloseHandle(c);
}

}  // namespace
