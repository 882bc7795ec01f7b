// Reading, creating, rewriting and destroying token objects of every class
// on the simulated token.
#include "pklib/source/pklib_deflist.h"
#include "pklib/source/pklib_layout.h"
#include "tests/objects/objects_fixture.h"

#include <openssl/core_names.h>

#include <algorithm>

namespace {

using objtest::Bytes;
using objtest::List;
using objtest::ObjectsTest;
using objtest::Parse;

constexpr uint32_t kFailed = CKR_FUNCTION_FAILED;

bool Contains(const std::vector<std::string>& v, const std::string& s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(ObjectsTest, RoundTripOfEveryClass)
{
    ASSERT_EQ(Login(), 0u);
    EVP_PKEY* key = objtest::TestKey();
    const Bytes der = objtest::MakeCert(key, "Round");
    struct Case {
        const char* what;
        uint32_t cls;
        List list;
        std::string file;  // the file that holds the list
    } cases[] = {
        {"public data", CKO_DATA, objtest::DataList("d", false), MakePublicDataFileName(0)},
        {"private data", CKO_DATA, objtest::DataList("p", true), MakePrivateDataFileName(0)},
        {"secret key", CKO_SECRET_KEY, objtest::SecretList("s", Bytes(24, 7)), MakeSecretKeyFileName(0)},
        {"certificate 1", CKO_CERTIFICATE, objtest::CertList("KCert1", der), "KCertA1"},
        {"public key 1", CKO_PUBLIC_KEY, objtest::PubKeyList("KRSAKey1", key), "KPubkA1"},
        {"private key 1", CKO_PRIVATE_KEY, objtest::PriKeyList("KRSAKey1", key), "KPrikA1"},
        {"private key 2", CKO_PRIVATE_KEY, objtest::PriKeyList("K&RSAKey2", key), "KPrikA2"},
        {"stand-alone certificate", CKO_CERTIFICATE, objtest::CertList("SCert0", der), "SCertA0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t h = Create(c.cls, c.list);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(h & 0x80000000u, 0u);
        EXPECT_EQ(PklibHandleType(h), c.cls);
        EXPECT_TRUE(Contains(Files(), c.file));
        const auto p = Parse(Read(h));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.Text(CKA_LABEL), c.list.bytes().empty() ? "" : Parse(c.list.bytes()).Text(CKA_LABEL));
        // What the caller gave comes back; secrets of a private key do not
        // reach its attribute file.
        for (const auto& [type, value] : Parse(c.list.bytes()).records) {
            if (c.cls == CKO_PRIVATE_KEY && type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT) {
                EXPECT_FALSE(p.Has(type)) << type;
                continue;
            }
            ASSERT_TRUE(p.Has(type)) << type;
            EXPECT_EQ(*p.Find(type), value) << type;
        }
        Bytes file;
        ASSERT_TRUE(FileContent(c.file, &file));
        const auto stored = Parse(file);
        EXPECT_FALSE(c.cls == CKO_CERTIFICATE && stored.Has(CKA_VALUE));
        EXPECT_FALSE(c.cls == CKO_PUBLIC_KEY && stored.Has(CKA_MODULUS));
        EXPECT_FALSE(c.cls == CKO_PRIVATE_KEY && stored.Has(CKA_PRIVATE_EXPONENT));
    }
    // The private key of key spec 2 was imported: it signs.
    DeviceContainerInfo info{};
    ASSERT_TRUE(ContainerInfo("K", &info));
    EXPECT_EQ(ContainerInfo_KeyBits(info, 2), kContainerKeyPublic | kContainerKeyPrivate);
    EXPECT_NE(ContainerInfo_CertLength(info, 1), 0u);
}

TEST_F(ObjectsTest, ReadLengthProtocol)
{
    EVP_PKEY* key = objtest::TestKey();
    const uint32_t h = Create(CKO_PUBLIC_KEY, objtest::PubKeyList("KRSAKey1", key));
    uint32_t length = 0;
    ASSERT_EQ(PKLib_ReadObject(1, h, nullptr, &length), 0u);
    // The query counts the exponent at its full 4 bytes; 65537 takes 3.
    Bytes buffer(length);
    uint32_t room = length - 1;
    EXPECT_EQ(PKLib_ReadObject(1, h, buffer.data(), &room), static_cast<uint32_t>(CKR_BUFFER_TOO_SMALL));
    EXPECT_EQ(room, length);
    room = length;
    ASSERT_EQ(PKLib_ReadObject(1, h, buffer.data(), &room), 0u);
    EXPECT_EQ(room, length - 1);
    EXPECT_EQ(PKLib_ReadObject(1, h, buffer.data(), nullptr), kFailed);
}

TEST_F(ObjectsTest, SecondCertificateInThePlaceIsRefused)
{
    const Bytes der = objtest::MakeCert(objtest::TestKey(), "K");
    const uint32_t h = Create(CKO_CERTIFICATE, objtest::CertList("KCert1", der));
    const auto files = Files();
    const List second = objtest::CertList("KCert1", objtest::MakeCert(objtest::TestKey(), "Other"));
    PklibObjectDesc desc{CKO_CERTIFICATE, second.data(), second.size()};
    uint32_t h2 = 7;
    EXPECT_EQ(PKLib_CreateObject(1, &h2, &desc), kFailed);  // 0x80600D41
    EXPECT_EQ(h2, 0u);
    EXPECT_EQ(Files(), files);
    EXPECT_EQ(*Parse(Read(h)).Find(CKA_VALUE), der);
}

TEST_F(ObjectsTest, PublicKeyOfKeySpec2BeforeItsKeyExists)
{
    ASSERT_EQ(Login(), 0u);
    EVP_PKEY* key = objtest::TestKey();
    const uint32_t h = Create(CKO_PUBLIC_KEY, objtest::PubKeyList("KRSAKey2", key));
    EXPECT_TRUE(Contains(Files(), "KPubkA2"));
    DeviceContainerInfo info{};
    ASSERT_TRUE(ContainerInfo("K", &info));
    EXPECT_TRUE(ContainerInfo_Empty(info));  // no key was imported
    uint32_t rv = 0;
    Read(h, &rv);
    EXPECT_EQ(rv, kFailed);  // 0x80600D19
    EXPECT_TRUE(Find().empty());
    // Once the pair exists the object reads with the key's values.
    const uint32_t pri = Create(CKO_PRIVATE_KEY, objtest::PriKeyList("KRSAKey2", key));
    const auto p = Parse(Read(h));
    EXPECT_EQ(*p.Find(CKA_MODULUS), objtest::BnBytes(key, OSSL_PKEY_PARAM_RSA_N));
    EXPECT_EQ(Find(), (std::vector<uint32_t>{h, pri}));
    // It is destroyed although it was never imported on its own.
    EXPECT_EQ(PKLib_DestroyObject(1, h), 0u);
}

TEST_F(ObjectsTest, DestroyingKeysAndTheLastObjectOfAContainer)
{
    ASSERT_EQ(Login(), 0u);
    EVP_PKEY* key = objtest::TestKey();
    const uint32_t pub = Create(CKO_PUBLIC_KEY, objtest::PubKeyList("KRSAKey1", key));
    const uint32_t pri = Create(CKO_PRIVATE_KEY, objtest::PriKeyList("KRSAKey1", key));
    // Importing the private key stored its public half: that place is taken.
    const List again = objtest::PubKeyList("KRSAKey1", key);
    PklibObjectDesc desc{CKO_PUBLIC_KEY, again.data(), again.size()};
    uint32_t h = 0;
    EXPECT_EQ(PKLib_CreateObject(1, &h, &desc), kFailed);
    EXPECT_EQ(PKLib_DestroyObject(1, pub), 0u);
    EXPECT_TRUE(Contains(Containers(), "K"));
    EXPECT_FALSE(Contains(Files(), "KPubkA1"));
    // The private key stays listed and readable without its public key.
    EXPECT_EQ(Find(), std::vector<uint32_t>{pri});
    EXPECT_EQ(Parse(Read(pri)).Text(CKA_LABEL), "KRSAKey1");
    uint32_t rv = 0;
    Read(pub, &rv);
    EXPECT_EQ(rv, kFailed);
    EXPECT_EQ(PKLib_DestroyObject(1, pub), kFailed);  // its handle is gone
    EXPECT_EQ(PKLib_DestroyObject(1, pri), 0u);
    EXPECT_FALSE(Contains(Containers(), "K"));
    EXPECT_FALSE(Contains(Files(), "KPrikA1"));
}

TEST_F(ObjectsTest, PublicKeyAfterItsPrivateKeyStoresItsAttributes)
{
    ASSERT_EQ(Login(), 0u);
    EVP_PKEY* key = objtest::TestKey();
    const uint32_t pri = Create(CKO_PRIVATE_KEY, objtest::PriKeyList("KRSAKey1", key));
    // Another key's public half cannot take the place of the stored one.
    const List other = objtest::PubKeyList("KRSAKey1", objtest::TestKey(2048));
    PklibObjectDesc otherDesc{CKO_PUBLIC_KEY, other.data(), other.size()};
    uint32_t h = 0;
    EXPECT_EQ(PKLib_CreateObject(1, &h, &otherDesc), kFailed);
    EXPECT_FALSE(Contains(Files(), "KPubkA1"));
    // The private key's own public half is accepted: its attribute file is
    // written, the key in the container stays as the import left it.
    List pubList = objtest::PubKeyList("KRSAKey1", key);
    pubList.Add(CKA_SUBJECT, std::string("the subject"));
    const uint32_t pub = Create(CKO_PUBLIC_KEY, pubList);
    EXPECT_EQ(pub, GetContainerObjectHandle(0, "K", 1, kPklibTypePubKey));
    EXPECT_TRUE(Contains(Files(), "KPubkA1"));
    const auto p = Parse(Read(pub));
    EXPECT_EQ(p.Text(CKA_SUBJECT), "the subject");
    EXPECT_EQ(*p.Find(CKA_MODULUS), objtest::BnBytes(key, OSSL_PKEY_PARAM_RSA_N));
    EXPECT_EQ(Find(), (std::vector<uint32_t>{pub, pri}));
    // Now its place is taken.
    EXPECT_EQ(PKLib_CreateObject(1, &h, &otherDesc), kFailed);
}

TEST_F(ObjectsTest, StaleHandleAfterDestroyAndRecreate)
{
    const uint32_t first = Create(CKO_DATA, objtest::DataList("one", false));
    ASSERT_EQ(PKLib_DestroyObject(1, first), 0u);
    const uint32_t second = Create(CKO_DATA, objtest::DataList("two", false));
    EXPECT_NE(second, first);
    EXPECT_EQ(second & 0x1FF, first & 0x1FF);  // the same row
    objtest::ResetDeviceCalls();
    uint32_t length = 32768;
    Bytes buffer(length);
    EXPECT_EQ(PKLib_ReadObject(1, first, buffer.data(), &length), kFailed);
    EXPECT_EQ(PKLib_DestroyObject(1, first), kFailed);
    const List l = objtest::DataList("three", false);
    EXPECT_EQ(PKLib_SetObjectAttrs(1, first, l.data(), l.size()), kFailed);
    EXPECT_EQ(objtest::DeviceCalls(), 0u);
    EXPECT_EQ(Parse(Read(second)).Text(CKA_LABEL), "two");
}

TEST_F(ObjectsTest, HandlesThatNameNothingCostNoDeviceCall)
{
    const uint32_t data = Create(CKO_DATA, objtest::DataList("d", false));
    const List l = objtest::DataList("x", false);
    struct Case {
        const char* what;
        uint32_t handle;
        uint32_t rv;
    } cases[] = {
        {"handle 0", 0, kFailed},
        {"type 5", (5u << 16) | 1, CKR_OBJECT_HANDLE_INVALID},
        {"unregistered row", 7, kFailed},
        {"another slot", data | (1u << 24), kFailed},
        {"another generation", data + (1u << 9), kFailed},
        {"a session object's bit", data | 0x80000000u, kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        objtest::ResetDeviceCalls();
        uint32_t length = 0;
        EXPECT_EQ(PKLib_ReadObject(1, c.handle, nullptr, &length), c.rv);
        EXPECT_EQ(PKLib_DestroyObject(1, c.handle), c.rv);
        EXPECT_EQ(PKLib_SetObjectAttrs(1, c.handle, l.data(), l.size()), c.rv);
        EXPECT_EQ(objtest::DeviceCalls(), 0u);
    }
    EXPECT_NE(Read(data).size(), 0u);
}

TEST_F(ObjectsTest, BadListsAndLabelsChangeNothing)
{
    ASSERT_EQ(Login(), 0u);
    EVP_PKEY* key = objtest::TestKey();
    List big = objtest::DataList("big", false);
    big.Add(CKA_APPLICATION, std::string(32768, 'a'));
    Bytes truncated = objtest::DataList("t", false).bytes();
    truncated.pop_back();
    List noCrt = objtest::PriKeyList("KRSAKey1", key, false);
    List leadingZero = objtest::PriKeyList("ZRSAKey1", key);
    {
        Bytes n = objtest::BnBytes(key, OSSL_PKEY_PARAM_RSA_N);
        n.insert(n.begin(), 0);
        leadingZero.Add(CKA_MODULUS, n);  // 129 bytes: no blob of 1024 bits
    }
    struct Case {
        const char* what;
        uint32_t cls;
        Bytes list;
        uint32_t rv;
    } cases[] = {
        {"list over 32768 bytes", CKO_DATA, big.bytes(), kFailed},
        {"malformed list", CKO_DATA, truncated, kFailed},
        {"class 5", 5, objtest::DataList("d", false).bytes(), kFailed},
        {"empty container name", CKO_CERTIFICATE, objtest::CertList("RSAKey1", Bytes{1}).bytes(),
         CKR_TEMPLATE_INCOMPLETE},
        {"empty container name, &", CKO_PUBLIC_KEY, objtest::PubKeyList("&Cert2", key).bytes(),
         CKR_TEMPLATE_INCOMPLETE},
        {"empty label", CKO_PUBLIC_KEY, objtest::PubKeyList("", key).bytes(), CKR_TEMPLATE_INCOMPLETE},
        {"file names over 64", CKO_CERTIFICATE,
         objtest::CertList(std::string(59, 'c') + "Cert1", Bytes{1}).bytes(), kFailed},
        {"stand-alone name over 64", CKO_CERTIFICATE,
         objtest::CertList(std::string(59, 'c') + "Cert0", Bytes{1}).bytes(), kFailed},
        {"no ending", CKO_PUBLIC_KEY, objtest::PubKeyList("Plain", key).bytes(), kFailed},
        {"key with a stand-alone label", CKO_PUBLIC_KEY, objtest::PubKeyList("XCert0", key).bytes(),
         kFailed},
        {"certificate without a value", CKO_CERTIFICATE,
         List().U32(CKA_CLASS, 1).Add(CKA_LABEL, "KCert1").bytes(), kFailed},
        {"private key without its coefficient", CKO_PRIVATE_KEY, noCrt.bytes(), kFailed},
        {"private key with a 129-byte modulus", CKO_PRIVATE_KEY, leadingZero.bytes(), kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        objtest::ResetDeviceCalls();
        PklibObjectDesc desc{c.cls, c.list.data(), static_cast<uint32_t>(c.list.size())};
        uint32_t h = 9;
        EXPECT_EQ(PKLib_CreateObject(1, &h, &desc), c.rv);
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(objtest::DeviceCalls(), 0u);
    }
    EXPECT_TRUE(Containers().empty());
    EXPECT_EQ(Files(), std::vector<std::string>{"CSPInfo.bin"});
    EXPECT_EQ(PKLib_SetObjectAttrs(1, 0, nullptr, 0), kFailed);  // handle 0: 0x80600D1A
    // A malformed rewrite leaves the object.
    const uint32_t h = Create(CKO_DATA, objtest::DataList("keep", false));
    objtest::ResetDeviceCalls();
    EXPECT_EQ(PKLib_SetObjectAttrs(1, h, truncated.data(), static_cast<uint32_t>(truncated.size())), kFailed);
    EXPECT_EQ(PKLib_SetObjectAttrs(1, h, big.data(), big.size()), kFailed);
    EXPECT_EQ(objtest::DeviceCalls(), 0u);
    EXPECT_EQ(Parse(Read(h)).Text(CKA_LABEL), "keep");
}

TEST_F(ObjectsTest, RewritesKeepTheHandleAndThePrefix)
{
    ASSERT_EQ(Login(), 0u);
    const uint32_t h = Create(CKO_DATA, objtest::DataList("secret", true));
    EXPECT_TRUE(Contains(Files(), MakePrivateDataFileName(0)));
    const List open = objtest::DataList("now public", false);
    ASSERT_EQ(PKLib_SetObjectAttrs(1, h, open.data(), open.size()), 0u);
    // Written under a fresh name of the old prefix, the old file gone.
    const auto files = Files();
    EXPECT_FALSE(Contains(files, MakePrivateDataFileName(0)));
    EXPECT_TRUE(Contains(files, MakePrivateDataFileName(1)));
    EXPECT_EQ(Parse(Read(h)).Text(CKA_LABEL), "now public");
    // Public access now: readable through a handle without the PIN.
    DevHandle app = 0, f = 0;
    ASSERT_EQ(Dev_OpenApplication(1, simtest::kApp, &app), 0u);
    ASSERT_EQ(Dev_OpenFile(app, MakePrivateDataFileName(1).c_str(), &f), 0u);
    uint8_t b[4];
    EXPECT_EQ(Dev_ReadFile(f, b, 0, sizeof b), 0u);
    Dev_CloseHandle(app);

    // Certificates and keys are rewritten in their place, whatever the new label.
    EVP_PKEY* key = objtest::TestKey();
    const uint32_t cert = Create(CKO_CERTIFICATE, objtest::CertList("KCert2", objtest::MakeCert(key, "K")));
    const Bytes newDer = objtest::MakeCert(key, "K2");
    const List renamed = objtest::CertList("OtherCert1", newDer);
    ASSERT_EQ(PKLib_SetObjectAttrs(1, cert, renamed.data(), renamed.size()), 0u);
    const auto p = Parse(Read(cert));
    EXPECT_EQ(p.Text(CKA_LABEL), "OtherCert1");
    EXPECT_EQ(*p.Find(CKA_VALUE), newDer);
    EXPECT_FALSE(Contains(Containers(), "Other"));
}

TEST_F(ObjectsTest, StandaloneCertificateUnderANewLabelLeavesNoDuplicate)
{
    const Bytes der = objtest::MakeCert(objtest::TestKey(), "S");
    const uint32_t h = Create(CKO_CERTIFICATE, objtest::CertList("OldCert0", der));
    EXPECT_EQ(PklibHandleKeySpec(h), 0u);
    const List renamed = objtest::CertList("NewCert0", der);
    ASSERT_EQ(PKLib_SetObjectAttrs(1, h, renamed.data(), renamed.size()), 0u);
    const auto files = Files();
    EXPECT_FALSE(Contains(files, "OldCert0"));
    EXPECT_FALSE(Contains(files, "OldCertA0"));
    EXPECT_TRUE(Contains(files, "NewCert0"));
    EXPECT_EQ(Find(), std::vector<uint32_t>{h});
    EXPECT_EQ(Parse(Read(h)).Text(CKA_LABEL), "NewCert0");
    // The same label again rewrites in place; a key-pair label is refused.
    ASSERT_EQ(PKLib_SetObjectAttrs(1, h, renamed.data(), renamed.size()), 0u);
    const List paired = objtest::CertList("NewCert1", der);
    EXPECT_EQ(PKLib_SetObjectAttrs(1, h, paired.data(), paired.size()), kFailed);
    EXPECT_EQ(Find(), std::vector<uint32_t>{h});
}

TEST_F(ObjectsTest, IssuerMadeObjectsReadWithTheDefaultLists)
{
    ASSERT_EQ(Sim({"issue", "1", "Issued", "2", "--bits", "1024"}), 0);
    ASSERT_EQ(Login(), 0u);
    const auto handles = Find();
    ASSERT_EQ(handles.size(), 3u);  // public key 2, certificate 2, private key 2
    DevHandle c = 0;
    ASSERT_EQ(Dev_OpenContainer(m_probe, "Issued", &c), 0u);
    uint8_t blob[1000];
    uint32_t blobLength = sizeof blob;
    ASSERT_EQ(Dev_ExportPublicKey(c, 2, blob, &blobLength), 0u);
    Bytes der(4096);
    uint32_t derLength = static_cast<uint32_t>(der.size());
    ASSERT_EQ(Dev_ExportCertificate(c, 2, der.data(), &derLength), 0u);
    der.resize(derLength);
    Dev_CloseHandle(c);

    const auto pub = Parse(Read(handles[0]));
    EXPECT_EQ(pub.records.size(), 9u);  // key spec 2: no CKA_ENCRYPT
    EXPECT_EQ(*pub.Find(CKA_MODULUS), Bytes(blob + 12, blob + 140));
    EXPECT_EQ(*pub.Find(CKA_ID), Bytes{2});
    const auto cert = Parse(Read(handles[1]));
    EXPECT_EQ(cert.records.size(), 10u);
    EXPECT_EQ(*cert.Find(CKA_VALUE), der);
    EXPECT_EQ(cert.Text(CKA_LABEL), "Issued");
    std::vector<uint8_t> serial, subject, issuer;
    ASSERT_EQ(Cert_GetIssuerSubjectSerial(der, &serial, &subject, &issuer), 0u);
    EXPECT_EQ(*cert.Find(CKA_SERIAL_NUMBER), serial);
    EXPECT_EQ(*cert.Find(CKA_SUBJECT), subject);
    const auto pri = Parse(Read(handles[2]));
    EXPECT_EQ(pri.records.size(), 11u);
    EXPECT_EQ(*pri.Find(CKA_SENSITIVE), Bytes{1});

    // With its public key destroyed, the private key still reads.
    ASSERT_EQ(PKLib_DestroyObject(1, handles[0]), 0u);
    EXPECT_EQ(*Parse(Read(handles[2])).Find(CKA_MODULUS), Bytes(blob + 12, blob + 140));
    EXPECT_EQ(Find(), (std::vector<uint32_t>{handles[1], handles[2]}));
    // A certificate whose attribute file was deleted reads as the default list.
    const uint32_t k = Create(CKO_CERTIFICATE, objtest::CertList("KCert1", der));
    ASSERT_EQ(Dev_DeleteFile(m_probe, "KCertA1"), 0u);
    EXPECT_EQ(Parse(Read(k)).records.size(), 10u);
}

TEST_F(ObjectsTest, FullTableRefusesCreationBeforeWriting)
{
    // 256 stand-alone certificates fill the container table.
    for (int i = 0; i < 256; ++i) {
        const std::string label = std::string("c").append(std::to_string(i)).append("Cert0");
        const List l = objtest::CertList(label, Bytes{0x30, 0});
        ASSERT_NE(Create(CKO_CERTIFICATE, l), 0u) << i;
    }
    const auto files = Files();
    const List more = objtest::CertList("moreCert0", Bytes{0x30, 0});
    PklibObjectDesc desc{CKO_CERTIFICATE, more.data(), more.size()};
    uint32_t h = 1;
    EXPECT_EQ(PKLib_CreateObject(1, &h, &desc), static_cast<uint32_t>(CKR_DEVICE_MEMORY));
    EXPECT_EQ(h, 0u);
    const List inContainer = objtest::CertList("KCert1", Bytes{0x30, 0});
    desc = {CKO_CERTIFICATE, inContainer.data(), inContainer.size()};
    EXPECT_EQ(PKLib_CreateObject(1, &h, &desc), static_cast<uint32_t>(CKR_DEVICE_MEMORY));
    EXPECT_EQ(Files(), files);
    EXPECT_TRUE(Containers().empty());
    // Objects without a row are left out of the count and the list alike.
    ASSERT_EQ(Sim({"issue", "1", "Issued", "1", "--bits", "1024"}), 0);
    uint32_t count = 0;
    ASSERT_EQ(PKLib_FindObjects(1, nullptr, &count, 0xFFFFFFFF, 1), 0u);
    EXPECT_EQ(count, 256u);
    std::vector<uint32_t> handles(300);
    count = 300;
    ASSERT_EQ(PKLib_FindObjects(1, handles.data(), &count, 0xFFFFFFFF, 1), 0u);
    EXPECT_EQ(count, 256u);
    EXPECT_EQ(std::count(handles.begin(), handles.begin() + count, kPklibNoHandle), 0);
}

}  // namespace
