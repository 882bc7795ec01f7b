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
constexpr uint32_t kGone = CKR_OBJECT_HANDLE_INVALID;

bool Contains(const std::vector<std::string>& v, const std::string& s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

// All cases share one token, so their order matters: the public key goes in before the private key
// that joins it in container K. The last digit of a label picks the place in the container, 1 or
// 2, and 0 stands for a certificate outside any container.
TEST_F(ObjectsTest, RoundTripOfEveryClass)
{
    ASSERT_EQ(Login(), 0u);
    EVP_PKEY* key = objtest::TestKey();
    const Bytes der = objtest::MakeCert(key, "Round");
    struct Case {
        const char* what;
        uint32_t cls;
        List list;
        std::string file;  // the file that holds the list; a prefix for data and secret keys
    } cases[] = {
        {"public data", CKO_DATA, objtest::DataList("d", false), kPublicDataPrefix},
        {"private data", CKO_DATA, objtest::DataList("p", true), kPrivateDataPrefix},
        {"secret key", CKO_SECRET_KEY, objtest::SecretList("s", Bytes(24, 7)), kSecretKeyPrefix},
        {"certificate 1", CKO_CERTIFICATE, objtest::CertList("KCert1", der), "KCertA1"},
        {"public key 1", CKO_PUBLIC_KEY, objtest::PubKeyList("KRSAKey1", key), "KPubkA1"},
        {"private key 1", CKO_PRIVATE_KEY, objtest::PriKeyList("KRSAKey1", key), "KPrikA1"},
        {"private key 2", CKO_PRIVATE_KEY, objtest::PriKeyList("K&RSAKey2", key), "KPrikA2"},
        {"stand-alone certificate", CKO_CERTIFICATE, objtest::CertList("SCert0", der), "SCertA0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = Files();
        const uint32_t h = Create(c.cls, c.list);
        ASSERT_NE(h, 0u);
        // The top bit marks a session object, so the handle of a token object must have it clear.
        EXPECT_EQ(h & 0x80000000u, 0u);
        EXPECT_EQ(PklibHandleType(h), c.cls);
        std::string file = c.file;
        // Files of data objects and secret keys get names that the label does not tell. The new
        // one is found by comparing the listings before and after, and must be the prefix with 9
        // characters after it.
        if (c.cls == CKO_DATA || c.cls == CKO_SECRET_KEY) {
            for (const std::string& f : Files())
                if (!Contains(before, f))
                    file = f;
            EXPECT_EQ(file.compare(0, c.file.size(), c.file), 0) << file;
            EXPECT_EQ(file.size(), c.file.size() + 9) << file;
        }
        EXPECT_TRUE(Contains(Files(), file));
        const auto p = Parse(Read(h));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.Text(CKA_LABEL), c.list.bytes().empty() ? "" : Parse(c.list.bytes()).Text(CKA_LABEL));
        // What the caller gave comes back; secrets of a private key do not
        // reach its attribute file.
        for (const auto& [type, value] : Parse(c.list.bytes()).records) {
            // The secret parts have consecutive type numbers, from CKA_PRIVATE_EXPONENT (0x123) to
            // CKA_COEFFICIENT (0x128). The modulus (0x120) and the public exponent (0x122) lie
            // below them and must come back.
            if (c.cls == CKO_PRIVATE_KEY && type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT) {
                EXPECT_FALSE(p.Has(type)) << type;
                continue;
            }
            ASSERT_TRUE(p.Has(type)) << type;
            EXPECT_EQ(*p.Find(type), value) << type;
        }
        // Looks past the library at the stored file. The certificate and the modulus were just
        // read back through the handle, yet must not be in the attribute file: the read joins them
        // in from where the token keeps them.
        Bytes content;
        ASSERT_TRUE(FileContent(file, &content));
        const auto stored = Parse(content);
        EXPECT_FALSE(c.cls == CKO_CERTIFICATE && stored.Has(CKA_VALUE));
        EXPECT_FALSE(c.cls == CKO_PUBLIC_KEY && stored.Has(CKA_MODULUS));
        EXPECT_FALSE(c.cls == CKO_PRIVATE_KEY && stored.Has(CKA_PRIVATE_EXPONENT));
    }
    // The private key of key spec 2 was imported: it signs.
    DeviceContainerInfo info{};
    ASSERT_TRUE(ContainerInfo("K", &info));
    // Only a private key object was created at place 2, yet the container has both halves there:
    // the import brings the public one along.
    EXPECT_EQ(ContainerInfo_KeyBits(info, 2), kContainerKeyPublic | kContainerKeyPrivate);
    EXPECT_NE(ContainerInfo_CertLength(info, 1), 0u);
}

// No Login here: a public key can be created and read without it.
TEST_F(ObjectsTest, ReadLengthProtocol)
{
    EVP_PKEY* key = objtest::TestKey();
    const uint32_t h = Create(CKO_PUBLIC_KEY, objtest::PubKeyList("KRSAKey1", key));
    uint32_t length = 0;
    ASSERT_EQ(PKLib_ReadObject(1, h, nullptr, &length), 0u);
    // The query gives exactly what the read takes (an exponent 65537 in 3
    // bytes, not its field's 4).
    Bytes buffer(length);
    // One byte short must fail and still put the needed length into room, so that a caller can
    // retry without a second query.
    uint32_t room = length - 1;
    EXPECT_EQ(PKLib_ReadObject(1, h, buffer.data(), &room), static_cast<uint32_t>(CKR_BUFFER_TOO_SMALL));
    EXPECT_EQ(room, length);
    room = length;
    ASSERT_EQ(PKLib_ReadObject(1, h, buffer.data(), &room), 0u);
    EXPECT_EQ(room, length);
    EXPECT_EQ(PKLib_ReadObject(1, h, buffer.data(), nullptr), kFailed);
}

TEST_F(ObjectsTest, SecondCertificateInThePlaceIsRefused)
{
    const Bytes der = objtest::MakeCert(objtest::TestKey(), "K");
    const uint32_t h = Create(CKO_CERTIFICATE, objtest::CertList("KCert1", der));
    const auto files = Files();
    // The same key and the same label with another subject, so the two certificates differ and the
    // last check can tell which one is stored.
    const List second = objtest::CertList("KCert1", objtest::MakeCert(objtest::TestKey(), "Other"));
    PklibObjectDesc desc{CKO_CERTIFICATE, second.data(), second.size()};
    // Starts at a value other than 0, so that the 0 expected below proves the failed call cleared
    // it. The tests that follow do the same.
    uint32_t h2 = 7;
    EXPECT_EQ(PKLib_CreateObject(1, &h2, &desc), kFailed);  // 0x80600D41
    EXPECT_EQ(h2, 0u);
    EXPECT_EQ(Files(), files);
    EXPECT_EQ(*Parse(Read(h)).Find(CKA_VALUE), der);
}

TEST_F(ObjectsTest, PublicKeyOfKeySpec2IsImportedAndItsPrivateKeyJoinsIt)
{
    ASSERT_EQ(Login(), 0u);
    EVP_PKEY* key = objtest::TestKey();
    const uint32_t h = Create(CKO_PUBLIC_KEY, objtest::PubKeyList("KRSAKey2", key));
    EXPECT_TRUE(Contains(Files(), "KPubkA2"));
    DeviceContainerInfo info{};
    ASSERT_TRUE(ContainerInfo("K", &info));
    // Exactly the public bit: nothing has brought a private half into this place yet.
    EXPECT_EQ(ContainerInfo_KeyBits(info, 2), kContainerKeyPublic);
    // What was created is listed and reads with its key.
    EXPECT_EQ(*Parse(Read(h)).Find(CKA_MODULUS), objtest::BnBytes(key, OSSL_PKEY_PARAM_RSA_N));
    EXPECT_EQ(Find(), std::vector<uint32_t>{h});
    // Another key's private half would replace it: refused, nothing written.
    const auto files = Files();
    const List other = objtest::PriKeyList("KRSAKey2", objtest::TestKey(2048));
    PklibObjectDesc desc{CKO_PRIVATE_KEY, other.data(), other.size()};
    uint32_t refused = 7;
    EXPECT_EQ(PKLib_CreateObject(1, &refused, &desc), kFailed);
    EXPECT_EQ(Files(), files);
    // Its own private half joins it.
    const uint32_t pri = Create(CKO_PRIVATE_KEY, objtest::PriKeyList("KRSAKey2", key));
    // A listing gives the public key ahead of the private key of the same place; the vectors are
    // compared in that order.
    EXPECT_EQ(Find(), (std::vector<uint32_t>{h, pri}));
    EXPECT_EQ(Parse(Read(h)).Text(CKA_LABEL), "KRSAKey2");
    EXPECT_EQ(PKLib_DestroyObject(1, h), 0u);
    // Destroying the public key object leaves its private key listed under the handle it had.
    EXPECT_EQ(Find(), std::vector<uint32_t>{pri});
}

TEST_F(ObjectsTest, KeysTheTokenCannotHoldAreRefusedBeforeAnyWrite)
{
    ASSERT_EQ(Login(), 0u);
    const auto files = Files();
    const auto containers = Containers();
    // Both halves of each size are tried, and a count of 0 device calls shows that the list alone
    // decides: not even a listing is asked of the token.
    for (int bits : {3072, 1536, 512}) {
        SCOPED_TRACE(bits);
        const simtest::Pkey made = simtest::GenerateRsaKey(bits);
        EVP_PKEY* key = made.get();
        for (uint32_t cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
            const List l = cls == CKO_PUBLIC_KEY ? objtest::PubKeyList("bRSAKey1", key)
                                                 : objtest::PriKeyList("bRSAKey1", key);
            PklibObjectDesc desc{cls, l.data(), l.size()};
            uint32_t h = 7;
            objtest::ResetDeviceCalls();
            EXPECT_EQ(PKLib_CreateObject(1, &h, &desc), kFailed) << cls;
            EXPECT_EQ(h, 0u);
            EXPECT_EQ(objtest::DeviceCalls(), 0u);
        }
    }
    // A public key with no RSA key at all is no object either.
    List noKey;
    // An EC key type and no modulus at all. The device calls are not counted for this one; the
    // unchanged files and containers below show that nothing was written.
    noKey.U32(CKA_CLASS, CKO_PUBLIC_KEY).U32(CKA_KEY_TYPE, CKK_EC).Add(CKA_LABEL, "eRSAKey1");
    PklibObjectDesc desc{CKO_PUBLIC_KEY, noKey.data(), noKey.size()};
    uint32_t h = 7;
    EXPECT_EQ(PKLib_CreateObject(1, &h, &desc), kFailed);
    EXPECT_EQ(Files(), files);
    EXPECT_EQ(Containers(), containers);
}

TEST_F(ObjectsTest, WhatIsCreatedReadsBackAtTheLimit)
{
    // A public key whose list is exactly as long as the store reads back
    // reads whole; one byte more is refused before anything is written.
    ASSERT_EQ(Login(), 0u);
    EVP_PKEY* key = objtest::TestKey(2048);
    for (uint32_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        List l = objtest::PubKeyList("LRSAKey1", key);
        // The 8 is the header of the CKA_ID record itself. With extra 0 the finished list is
        // exactly kPklibMaxObjectList bytes long, with extra 1 it is one byte over.
        const uint32_t idLength = kPklibMaxObjectList - l.size() - 8 + extra;
        l.Add(CKA_ID, Bytes(idLength, 0x5A));
        ASSERT_EQ(l.size(), kPklibMaxObjectList + extra);
        PklibObjectDesc desc{CKO_PUBLIC_KEY, l.data(), l.size()};
        uint32_t h = 0;
        const auto files = Files();
        if (extra != 0) {
            objtest::ResetDeviceCalls();
            EXPECT_NE(PKLib_CreateObject(1, &h, &desc), 0u);
            EXPECT_EQ(objtest::DeviceCalls(), 0u);
            EXPECT_EQ(Files(), files);
            continue;
        }
        ASSERT_EQ(PKLib_CreateObject(1, &h, &desc), 0u);
        uint32_t length = 0;
        ASSERT_EQ(PKLib_ReadObject(1, h, nullptr, &length), 0u);
        EXPECT_EQ(length, kPklibMaxObjectList);
        const Bytes back = Read(h);
        EXPECT_EQ(back.size(), kPklibMaxObjectList);
        EXPECT_EQ(Parse(back).Find(CKA_ID)->size(), idLength);
        // Frees the place for the second round, so that its refusal can only come from the length
        // and not from a key already there.
        ASSERT_EQ(PKLib_DestroyObject(1, h), 0u);
    }
    // A 1000-bit modulus reads back in its 128-byte field: a list that fits
    // only without those 3 bytes would not read back, and is refused.
    const simtest::Pkey shortKey = simtest::GenerateRsaKey(1000);
    // The modulus is 125 bytes in the list and 128 when read. With less 0 a list at the limit
    // would read back 3 bytes over it; with less 3 it is 3 bytes short and reads back at exactly
    // the limit. The refused round goes first and leaves the place free for the other.
    for (uint32_t less : {0u, 3u}) {
        SCOPED_TRACE(less);
        List l = objtest::PubKeyList("SRSAKey1", shortKey.get());
        l.Add(CKA_ID, Bytes(kPklibMaxObjectList - l.size() - 8 - less, 0x5A));
        PklibObjectDesc desc{CKO_PUBLIC_KEY, l.data(), l.size()};
        uint32_t h = 0;
        const auto files = Files();
        if (less == 0) {
            EXPECT_EQ(PKLib_CreateObject(1, &h, &desc), static_cast<uint32_t>(CKR_DEVICE_MEMORY));
            EXPECT_EQ(Files(), files);
            continue;
        }
        ASSERT_EQ(PKLib_CreateObject(1, &h, &desc), 0u);
        EXPECT_EQ(Read(h).size(), kPklibMaxObjectList);
    }
}

// Follows one container down to its end: the public key goes first and K stays for the private
// key, then the private key goes and K with it.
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
    // The same key under the same label is refused as well, since the public key object of this
    // place already has its attributes stored.
    EXPECT_EQ(PKLib_CreateObject(1, &h, &desc), kFailed);
    EXPECT_EQ(PKLib_DestroyObject(1, pub), 0u);
    EXPECT_TRUE(Contains(Containers(), "K"));
    EXPECT_FALSE(Contains(Files(), "KPubkA1"));
    // The private key stays listed and readable without its public key.
    EXPECT_EQ(Find(), std::vector<uint32_t>{pri});
    EXPECT_EQ(Parse(Read(pri)).Text(CKA_LABEL), "KRSAKey1");
    uint32_t rv = 0;
    // The second argument takes the result code, so Read does not expect success here.
    Read(pub, &rv);
    EXPECT_EQ(rv, kGone);
    EXPECT_EQ(PKLib_DestroyObject(1, pub), kGone);  // its handle is gone
    EXPECT_EQ(PKLib_DestroyObject(1, pri), 0u);
    EXPECT_FALSE(Contains(Containers(), "K"));
    EXPECT_FALSE(Contains(Files(), "KPrikA1"));
}

// The reverse order of the tests above: the private key comes first and brings the public half
// into the container, but no attribute file for it. A public key object can still be added there
// as long as it is the same key.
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
    // An attribute that does not follow from the key, so that reading it back shows the caller's
    // own list was stored.
    pubList.Add(CKA_SUBJECT, std::string("the subject"));
    const uint32_t pub = Create(CKO_PUBLIC_KEY, pubList);
    // The handle follows from the container's name, the key spec and the type, and is the one that
    // creation returned.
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
    // The second object may take over the row of the first, but the handle must differ, or an old
    // handle would silently name the new object.
    EXPECT_NE(second, first);
    objtest::ResetDeviceCalls();
    uint32_t length = 32768;
    // Full room for a list, so the refusal cannot come from a short buffer.
    Bytes buffer(length);
    EXPECT_EQ(PKLib_ReadObject(1, first, buffer.data(), &length), kGone);
    EXPECT_EQ(PKLib_DestroyObject(1, first), kGone);
    const List l = objtest::DataList("three", false);
    EXPECT_EQ(PKLib_SetObjectAttrs(1, first, l.data(), l.size()), kGone);
    // One count over all three calls: read, destroy and rewrite each turn the old handle away
    // without asking the device.
    EXPECT_EQ(objtest::DeviceCalls(), 0u);
    EXPECT_EQ(Parse(Read(second)).Text(CKA_LABEL), "two");
}

TEST_F(ObjectsTest, HandlesThatNameNothingCostNoDeviceCall)
{
    const uint32_t data = Create(CKO_DATA, objtest::DataList("d", false));
    const List l = objtest::DataList("x", false);
    // Apart from the first three, the cases take the valid handle and change one field of it: the
    // slot from bit 24, the generation from bit 9, or the top bit. The type sits from bit 16, so
    // type 5 with row 1 is 0x50001.
    struct Case {
        const char* what;
        uint32_t handle;
        uint32_t setRv;  // handle 0 is refused as such
    } cases[] = {
        {"handle 0", 0, kFailed},
        {"type 5", (5u << 16) | 1, kGone},
        {"unregistered row", 7, kGone},
        {"another slot", data | (1u << 24), kGone},
        {"another generation", data + (1u << 9), kGone},
        {"a session object's bit", data | 0x80000000u, kGone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        objtest::ResetDeviceCalls();
        uint32_t length = 0;
        EXPECT_EQ(PKLib_ReadObject(1, c.handle, nullptr, &length), kGone);
        EXPECT_EQ(PKLib_DestroyObject(1, c.handle), kGone);
        EXPECT_EQ(PKLib_SetObjectAttrs(1, c.handle, l.data(), l.size()), c.setRv);
        EXPECT_EQ(objtest::DeviceCalls(), 0u);
    }
    // The object is still there under its true handle, so none of the near misses destroyed it.
    EXPECT_NE(Read(data).size(), 0u);
}

TEST_F(ObjectsTest, BadListsAndLabelsChangeNothing)
{
    ASSERT_EQ(Login(), 0u);
    EVP_PKEY* key = objtest::TestKey();
    // The value of CKA_APPLICATION alone has 32768 bytes, so its header and the other records take
    // the list over the limit.
    List big = objtest::DataList("big", false);
    big.Add(CKA_APPLICATION, std::string(32768, 'a'));
    Bytes truncated = objtest::DataList("t", false).bytes();
    // The last record is CKA_PRIVATE with a value of one byte. Its header still announces 1 byte,
    // but none follows.
    truncated.pop_back();
    List noCrt = objtest::PriKeyList("KRSAKey1", key, false);
    List leadingZero = objtest::PriKeyList("ZRSAKey1", key);
    {
        Bytes n = objtest::BnBytes(key, OSSL_PKEY_PARAM_RSA_N);
        // The same number written with a zero in front: 129 bytes instead of 128. It is added
        // behind the modulus already in the list.
        n.insert(n.begin(), 0);
        leadingZero.Add(CKA_MODULUS, n);  // 129 bytes: no blob of 1024 bits
    }
    // In the name cases the label itself has 64 characters, 59 and the 5 of "Cert1". The attribute
    // file puts an A before the digit, as in KCertA1 for KCert1, which makes 65. A label that is
    // all ending, such as "RSAKey1", leaves nothing for the container's name and gets a code of
    // its own.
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
        // Counted from the reset at the top of each round, so every case has to be refused before
        // the device is asked anything.
        EXPECT_EQ(objtest::DeviceCalls(), 0u);
    }
    EXPECT_TRUE(Containers().empty());
    // The one file left on the token is not an object of these tests; nothing of the refused lists
    // was stored.
    EXPECT_EQ(Files(), std::vector<std::string>{"CSPInfo.bin"});
    EXPECT_EQ(PKLib_SetObjectAttrs(1, 0, nullptr, 0), kFailed);  // handle 0: 0x80600D1A
    // A malformed rewrite leaves the object.
    const uint32_t h = Create(CKO_DATA, objtest::DataList("keep", false));
    // The same two bad lists, now as rewrites of an object that exists. They must be refused
    // before the old list is touched, as a rewrite that began and then failed could lose it.
    objtest::ResetDeviceCalls();
    EXPECT_EQ(PKLib_SetObjectAttrs(1, h, truncated.data(), static_cast<uint32_t>(truncated.size())), kFailed);
    EXPECT_EQ(PKLib_SetObjectAttrs(1, h, big.data(), big.size()), kFailed);
    EXPECT_EQ(objtest::DeviceCalls(), 0u);
    EXPECT_EQ(Parse(Read(h)).Text(CKA_LABEL), "keep");
}

TEST_F(ObjectsTest, RewritesKeepTheHandleTheNameAndThePlace)
{
    ASSERT_EQ(Login(), 0u);
    const auto before = Files();
    const uint32_t h = Create(CKO_DATA, objtest::DataList("secret", true));
    std::string name;
    // The name cannot be told from the label, so it is the one file that was not there before.
    for (const std::string& f : Files())
        if (!Contains(before, f))
            name = f;
    ASSERT_EQ(ObjectFilePrefixOf(name), std::string(kPrivateDataPrefix));
    // Changes the label and takes CKA_PRIVATE away at once. The file keeps its name with the
    // prefix of private data, so after this the prefix no longer tells who may read it.
    const List open = objtest::DataList("now public", false);
    ASSERT_EQ(PKLib_SetObjectAttrs(1, h, open.data(), open.size()), 0u);
    // Rewritten under its own name (the journal beside it is gone again),
    // so that a handle of it elsewhere still names it.
    auto files = Files();
    EXPECT_TRUE(Contains(files, name));
    // One file more than at the start: the object itself, with nothing left over from the rewrite.
    EXPECT_EQ(files.size(), before.size() + 1);
    EXPECT_EQ(Parse(Read(h)).Text(CKA_LABEL), "now public");
    // Public access now: readable through a handle without the PIN.
    DevHandle app = 0, f = 0;
    // A fresh handle is needed, since m_probe has the PIN verified and could read the file either
    // way.
    ASSERT_EQ(Dev_OpenApplication(1, simtest::kApp, &app), 0u);
    ASSERT_EQ(Dev_OpenFile(app, name.c_str(), &f), 0u);
    uint8_t b[4];
    EXPECT_EQ(Dev_ReadFile(f, b, 0, sizeof b), 0u);
    Dev_CloseHandle(app);

    // Certificates and keys are rewritten in their place, whatever the new
    // label; the certificate itself stays as it was created.
    EVP_PKEY* key = objtest::TestKey();
    const Bytes der = objtest::MakeCert(key, "K");
    const uint32_t cert = Create(CKO_CERTIFICATE, objtest::CertList("KCert2", der));
    // This label would name container Other and place 1, while the certificate sits in K at place
    // 2. Only the stored text may change; the handle goes on naming the old place.
    const List renamed = objtest::CertList("OtherCert1", der);
    ASSERT_EQ(PKLib_SetObjectAttrs(1, cert, renamed.data(), renamed.size()), 0u);
    const auto p = Parse(Read(cert));
    EXPECT_EQ(p.Text(CKA_LABEL), "OtherCert1");
    EXPECT_EQ(*p.Find(CKA_VALUE), der);
    EXPECT_FALSE(Contains(Containers(), "Other"));
    files = Files();
    // The label is the old one and only the certificate differs, so the refusal is about
    // CKA_VALUE. The rewrite above carried the same certificate and was accepted.
    const List newValue = objtest::CertList("KCert2", objtest::MakeCert(key, "K2"));
    EXPECT_EQ(PKLib_SetObjectAttrs(1, cert, newValue.data(), newValue.size()),
              static_cast<uint32_t>(CKR_ATTRIBUTE_READ_ONLY));
    EXPECT_EQ(Files(), files);
    EXPECT_EQ(*Parse(Read(cert)).Find(CKA_VALUE), der);
}

TEST_F(ObjectsTest, StandaloneCertificateUnderANewLabelKeepsItsFiles)
{
    const Bytes der = objtest::MakeCert(objtest::TestKey(), "S");
    const uint32_t h = Create(CKO_CERTIFICATE, objtest::CertList("OldCert0", der));
    // Key spec 0 marks a certificate that belongs to no container.
    EXPECT_EQ(PklibHandleKeySpec(h), 0u);
    const List renamed = objtest::CertList("NewCert0", der);
    ASSERT_EQ(PKLib_SetObjectAttrs(1, h, renamed.data(), renamed.size()), 0u);
    // The label is in the attribute file; the files keep their names, so
    // every handle of the certificate stays its handle.
    const auto files = Files();
    // Such a certificate has two files, one for the certificate and one with an A for its
    // attributes, both named after the label it was created with.
    EXPECT_TRUE(Contains(files, "OldCert0"));
    EXPECT_TRUE(Contains(files, "OldCertA0"));
    EXPECT_FALSE(Contains(files, "NewCert0"));
    EXPECT_EQ(Find(), std::vector<uint32_t>{h});
    EXPECT_EQ(Parse(Read(h)).Text(CKA_LABEL), "NewCert0");
    // The same label again rewrites in place; a key-pair label is refused.
    ASSERT_EQ(PKLib_SetObjectAttrs(1, h, renamed.data(), renamed.size()), 0u);
    // A label ending in 1 belongs to a place in a container, and a rewrite cannot move the
    // certificate there.
    const List paired = objtest::CertList("NewCert1", der);
    EXPECT_EQ(PKLib_SetObjectAttrs(1, h, paired.data(), paired.size()), kFailed);
    EXPECT_EQ(Find(), std::vector<uint32_t>{h});
    // Its files hold the old label's place until it is destroyed.
    const List old = objtest::CertList("OldCert0", der);
    PklibObjectDesc desc{CKO_CERTIFICATE, old.data(), old.size()};
    uint32_t other = 0;
    EXPECT_EQ(PKLib_CreateObject(1, &other, &desc), kFailed);
    ASSERT_EQ(PKLib_DestroyObject(1, h), 0u);
    EXPECT_NE(Create(CKO_CERTIFICATE, old), 0u);
}

TEST_F(ObjectsTest, IssuerMadeObjectsReadWithTheDefaultLists)
{
    // The simulator's tool puts these objects on the token from outside, after the library was
    // initialized. They have no attribute lists from a caller, so the reads below show what the
    // library fills in by itself.
    ASSERT_EQ(Sim({"issue", "1", "Issued", "2", "--bits", "1024"}), 0);
    ASSERT_EQ(Login(), 0u);
    const auto handles = Find();
    ASSERT_EQ(handles.size(), 3u);  // public key 2, certificate 2, private key 2
    DevHandle c = 0;
    // The expected values come straight from the device, through m_probe, so they do not depend on
    // the code under test.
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
    // The modulus starts 12 bytes into the exported blob and has 1024 / 8 = 128 bytes, hence 12 to
    // 140.
    EXPECT_EQ(*pub.Find(CKA_MODULUS), Bytes(blob + 12, blob + 140));
    // The default CKA_ID is one byte holding the key spec, here 2.
    EXPECT_EQ(*pub.Find(CKA_ID), Bytes{2});
    const auto cert = Parse(Read(handles[1]));
    EXPECT_EQ(cert.records.size(), 10u);
    EXPECT_EQ(*cert.Find(CKA_VALUE), der);
    // With no label stored, the container's name serves as the label.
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
    // The private key's modulus must not depend on the public key object that was just destroyed.
    EXPECT_EQ(*Parse(Read(handles[2])).Find(CKA_MODULUS), Bytes(blob + 12, blob + 140));
    EXPECT_EQ(Find(), (std::vector<uint32_t>{handles[1], handles[2]}));
    // A certificate whose attribute file was deleted reads as the default list.
    const uint32_t k = Create(CKO_CERTIFICATE, objtest::CertList("KCert1", der));
    // Deleted through the device behind the library's back: the handle stays good and the read
    // falls back to the 10 records of a default certificate list, as for the issued one.
    ASSERT_EQ(Dev_DeleteFile(m_probe, "KCertA1"), 0u);
    EXPECT_EQ(Parse(Read(k)).records.size(), 10u);
}

TEST_F(ObjectsTest, FullTableRefusesCreationBeforeWriting)
{
    // 256 stand-alone certificates fill the container table.
    for (int i = 0; i < 256; ++i) {
        // The labels run from c0Cert0 to c255Cert0, each with files of its own. The value 30 00 is
        // only an empty DER sequence, which shows that creation does not ask for a real
        // certificate.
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
    // A certificate in a container needs a row of the same table, so it is refused as well, and
    // before container K is made: the list of containers stays empty.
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
    // Room for 300, so the 256 that come back are limited by the table and not by the buffer.
    count = 300;
    ASSERT_EQ(PKLib_FindObjects(1, handles.data(), &count, 0xFFFFFFFF, 1), 0u);
    EXPECT_EQ(count, 256u);
    // An object without a row must be left out altogether, not reported with a placeholder in the
    // list.
    EXPECT_EQ(std::count(handles.begin(), handles.begin() + count, kPklibNoHandle), 0);
}

TEST_F(ObjectsTest, CreationsStopWhereEveryProcessStillListsEveryObject)
{
    // The names of the three kinds share one table in every process: the
    // token takes no more data objects and secret keys than it holds rows,
    // whatever their kinds, and a fresh process lists every one.
    ASSERT_EQ(Login(), 0u);
    // One list per kind is enough, as these objects may share a label: each creation makes a new
    // object with a file of its own.
    const List kinds[] = {objtest::DataList("public", false), objtest::DataList("private", true),
                          objtest::SecretList("secret", Bytes(16, 1))};
    const uint32_t classes[] = {CKO_DATA, CKO_DATA, CKO_SECRET_KEY};
    std::vector<uint32_t> made;
    for (uint32_t i = 0; i < kPklibObjectTableRows; ++i) {
        // Rows 0 to 99 go to public data, 100 to 199 to private data and the rest to secret keys,
        // so the table is filled by a mixture and by no kind alone.
        const uint32_t k = i < 100 ? 0 : i < 200 ? 1 : 2;
        made.push_back(Create(classes[k], kinds[k]));
        ASSERT_NE(made.back(), 0u) << i;
    }
    const auto files = Files();
    // Every kind is tried, since a limit kept for each kind separately would still let some of
    // them in.
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        PklibObjectDesc desc{classes[k], kinds[k].data(), kinds[k].size()};
        uint32_t h = 1;
        EXPECT_EQ(PKLib_CreateObject(1, &h, &desc), static_cast<uint32_t>(CKR_DEVICE_MEMORY));
        EXPECT_EQ(h, 0u);
    }
    EXPECT_EQ(Files(), files);
    std::string out;
    // The peer starts with no table of its own and has to build it from the token, which shows
    // that the limit on creation is low enough for any newcomer.
    ASSERT_EQ(objtest::RunPeer({"list"}, &out), 0);
    const auto listed = objtest::SortedLines(out);
    EXPECT_EQ(listed.size(), kPklibObjectTableRows);
    // Compares contents and not just the number. Both sides are sorted, so the order in which each
    // process lists the objects does not matter.
    EXPECT_EQ(listed, Described());
    // Room again once one is gone, for any kind.
    ASSERT_EQ(PKLib_DestroyObject(1, made.front()), 0u);
    EXPECT_NE(Create(CKO_SECRET_KEY, kinds[2]), 0u);
}

}  // namespace
