// Listing a token's objects.
#include "pklib/source/pklib_layout.h"
#include "tests/objects/objects_fixture.h"

#include <algorithm>
#include <set>

namespace {

using objtest::Bytes;
using objtest::List;
using objtest::ObjectsTest;
using objtest::Parse;

// Checks which handles PKLib_FindObjects returns, in what order, and how it treats the caller's
// buffer. Container objects are compared through KindsOf, which reduces handles to key spec and
// type, while objects created in the test are compared by the handles that Create gave. Filter 0
// lists everything, 1 the public side and 2 the private side, with stand-alone certificates
// appearing under each. The remaining tests cover the count query with a null buffer, a buffer
// that is too small, and a device list much longer than the objects in it.
struct Kind {
    uint32_t keySpec;
    uint32_t type;
    bool operator==(const Kind& o) const { return keySpec == o.keySpec && type == o.type; }
};

// Keeps the order of the list, so comparing the result checks the listing order without fixing the
// handle values themselves.
std::vector<Kind> KindsOf(const std::vector<uint32_t>& handles)
{
    std::vector<Kind> k;
    for (uint32_t h : handles)
        k.push_back({PklibHandleKeySpec(h), PklibHandleType(h)});
    return k;
}

TEST_F(ObjectsTest, SixKindsOfAContainerUnderEachFilter)
{
    ASSERT_EQ(Sim({"issue", "1", "Both", "1", "--bits", "1024"}), 0);
    ASSERT_EQ(Sim({"issue", "1", "Both", "2", "--bits", "1024"}), 0);
    // The order is part of the expectation: public keys and certificates first, key spec 2 before
    // 1, then the two private keys. The first four entries are therefore the filter 1 result and
    // the last two the filter 2 result.
    const std::vector<Kind> all = {
        {2, kPklibTypePubKey}, {2, kPklibTypeCert}, {1, kPklibTypePubKey},
        {1, kPklibTypeCert},   {2, kPklibTypePriKey}, {1, kPklibTypePriKey},
    };
    struct Case {
        uint32_t filter;
        std::vector<Kind> kinds;
    } cases[] = {
        {0, all},
        {1, {all.begin(), all.begin() + 4}},
        {2, {all.begin() + 4, all.end()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        uint32_t count = 0;
        // With a null buffer the call only reports the number of objects. It must agree with what
        // a real listing under the same filter returns.
        ASSERT_EQ(PKLib_FindObjects(1, nullptr, &count, 0xFFFFFFFF, c.filter), 0u);
        EXPECT_EQ(count, c.kinds.size());
        const auto handles = Find(c.filter);
        EXPECT_EQ(handles.size(), count);
        EXPECT_TRUE(KindsOf(handles) == c.kinds);
    }
    // A later listing gives the same handles.
    EXPECT_EQ(Find(0), Find(0));
    // A missing count pointer is refused, and so is filter 3 below, even though that call has a
    // valid count pointer.
    EXPECT_EQ(PKLib_FindObjects(1, nullptr, nullptr, 0, 0), static_cast<uint32_t>(CKR_FUNCTION_FAILED));
    uint32_t count = 0;
    EXPECT_EQ(PKLib_FindObjects(1, nullptr, &count, 0, 3), static_cast<uint32_t>(CKR_FUNCTION_FAILED));
}

TEST_F(ObjectsTest, EachKeyHalfIsListedByItsOwnBit)
{
    ASSERT_EQ(Login(), 0u);
    // A public key imported for key spec 1 is no private key.
    const uint32_t pub = Create(CKO_PUBLIC_KEY, objtest::PubKeyList("KRSAKey1", objtest::TestKey()));
    EXPECT_EQ(Find(0), std::vector<uint32_t>{pub});
    ASSERT_EQ(Sim({"issue", "1", "Pair", "2", "--no-cert", "--bits", "1024"}), 0);
    // Holds the imported public key, then the public half and the private key of "Pair", so index
    // 1 is the half destroyed below.
    const auto before = Find(0);
    ASSERT_EQ(before.size(), 3u);
    // Its public half destroyed, a pair lists only its private key.
    ASSERT_EQ(PKLib_DestroyObject(1, before[1]), 0u);
    EXPECT_EQ(KindsOf(Find(0)), (std::vector<Kind>{{1, kPklibTypePubKey}, {2, kPklibTypePriKey}}));
}

TEST_F(ObjectsTest, OutputOrderAndFilters)
{
    ASSERT_EQ(Login(), 0u);
    const Bytes der = objtest::MakeCert(objtest::TestKey(), "S");
    // The objects are created in a different order from the one expected in the listing. The
    // container certificate, for instance, is created last and has to come first.
    const uint32_t standalone = Create(CKO_CERTIFICATE, objtest::CertList("SCert0", der));
    const uint32_t empty = Create(CKO_CERTIFICATE, objtest::CertList("Cert0", der));
    const uint32_t priData = Create(CKO_DATA, objtest::DataList("p", true));
    const uint32_t pubData = Create(CKO_DATA, objtest::DataList("d", false));
    const uint32_t secret = Create(CKO_SECRET_KEY, objtest::SecretList("s", Bytes(16, 1)));
    const uint32_t cert = Create(CKO_CERTIFICATE, objtest::CertList("KCert1", der));
    // Containers, then public data, then private data and secret keys in
    // list order, then stand-alone certificates.
    EXPECT_EQ(Find(0), (std::vector<uint32_t>{cert, pubData, priData, secret, standalone, empty}));
    // Filter 1 drops the private data and the secret key, and filter 2 drops the container
    // certificate and the public data. Both keep the two stand-alone certificates at the end.
    EXPECT_EQ(Find(1), (std::vector<uint32_t>{cert, pubData, standalone, empty}));
    EXPECT_EQ(Find(2), (std::vector<uint32_t>{priData, secret, standalone, empty}));
    // "Cert0" alone names the stand-alone certificate of the empty name.
    EXPECT_EQ(Parse(Read(empty)).Text(CKA_LABEL), "Cert0");
}

TEST_F(ObjectsTest, CountQueryRegistersNoContainerObjectsAndRoomIsHonoured)
{
    ASSERT_EQ(Sim({"issue", "1", "K", "1", "--bits", "1024"}), 0);
    const Bytes der = objtest::MakeCert(objtest::TestKey(), "S");
    Create(CKO_CERTIFICATE, objtest::CertList("SCert0", der));
    Create(CKO_DATA, objtest::DataList("d", false));
    uint32_t count = 0;
    ASSERT_EQ(PKLib_FindObjects(1, nullptr, &count, 0xFFFFFFFF, 0), 0u);
    // The issued container gives a public key, a certificate and a private key, and the
    // stand-alone certificate and the data object bring the total to 5.
    EXPECT_EQ(count, 5u);
    // Counting must leave the handle table alone for container objects. The row appears only after
    // the successful listing at the end of the test.
    EXPECT_FALSE(HasContainerObjectRow(0, "K", 1, kPklibTypePubKey));
    // One short of the total: nothing copied, the total given back.
    std::vector<uint32_t> handles(count, 0xAAAAAAAA);
    // In and out parameter: it goes in as 4, the number of handles that fit, and comes back as 5,
    // the number needed.
    uint32_t room = count - 1;
    EXPECT_EQ(PKLib_FindObjects(1, handles.data(), &room, 0xFFFFFFFF, 0),
              static_cast<uint32_t>(CKR_BUFFER_TOO_SMALL));
    EXPECT_EQ(room, count);
    // The fill value still stands in each slot, so not even the four handles that would have
    // fitted were written.
    EXPECT_EQ(std::count(handles.begin(), handles.end(), 0xAAAAAAAAu), static_cast<long>(count));
    room = count;
    ASSERT_EQ(PKLib_FindObjects(1, handles.data(), &room, 0xFFFFFFFF, 0), 0u);
    EXPECT_EQ(room, count);
    EXPECT_TRUE(HasContainerObjectRow(0, "K", 1, kPklibTypePubKey));
}

TEST_F(ObjectsTest, PublicListingsNeverCarryPrivateHandles)
{
    ASSERT_EQ(Login(), 0u);
    Create(CKO_DATA, objtest::DataList("p", true));
    Create(CKO_SECRET_KEY, objtest::SecretList("s", Bytes(16, 1)));
    ASSERT_EQ(Sim({"issue", "1", "K", "2", "--bits", "1024"}), 0);
    // Private data, secret key and the three objects of "K". Listing them all first means the
    // private handles already exist when the public listing runs.
    ASSERT_EQ(Find(0).size(), 5u);  // everything registered
    for (uint32_t h : Find(1)) {
        const uint32_t t = PklibHandleType(h);
        EXPECT_TRUE(t != kPklibTypeSecret && t != kPklibTypePriKey) << h;
        // The only data object on this token was created private, so any data handle under filter
        // 1 is a failure.
        if (t == kPklibTypeData)
            ADD_FAILURE() << "private data object listed";
    }
}

TEST_F(ObjectsTest, ThreeHundredFilesListedWithoutLoss)
{
    // 250 files that are not objects come first in the device's list; the
    // 50 data objects behind them must all be found.
    for (int i = 0; i < 250; ++i) {
        const std::string name = std::string("x").append(std::to_string(i));
        ASSERT_EQ(Dev_CreateFile(m_probe, name.c_str(), 1, 0, 0, 0), 0u);
    }
    for (int i = 0; i < 50; ++i)
        ASSERT_NE(Create(CKO_DATA, objtest::DataList("d" + std::to_string(i), false)), 0u);
    ASSERT_EQ(Files().size(), 301u);  // and the label file
    const auto handles = Find(0);
    EXPECT_EQ(handles.size(), 50u);
    std::set<std::string> labels;
    for (uint32_t h : handles)
        labels.insert(Parse(Read(h)).Text(CKA_LABEL));
    EXPECT_EQ(labels.size(), 50u);
    EXPECT_FALSE(labels.count("CSPInfo.bin"));
}

TEST_F(ObjectsTest, NamesThatOnlyBeginWithAnObjectPrefixAreNoDataObjects)
{
    // Files of certificates whose labels begin with a data-object or
    // secret-key prefix: each certificate is listed once, as a certificate.
    ASSERT_EQ(Login(), 0u);
    const Bytes der = objtest::MakeCert(objtest::TestKey(), "P");
    const std::string alone = std::string(kPublicDataPrefix) + "-xCert0";
    const std::string paired = std::string(kSecretKeyPrefix) + "-0000002ACert1";
    const uint32_t a = Create(CKO_CERTIFICATE, objtest::CertList(alone, der));
    const uint32_t b = Create(CKO_CERTIFICATE, objtest::CertList(paired, der));
    const uint32_t d = Create(CKO_DATA, objtest::DataList("data", false));
    auto handles = Find(0);
    std::sort(handles.begin(), handles.end());
    std::vector<uint32_t> expected = {a, b, d};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(handles, expected);
    ASSERT_EQ(PKLib_DestroyObject(1, a), 0u);
    EXPECT_EQ(Parse(Read(b)).Text(CKA_LABEL), paired);
    EXPECT_EQ(Parse(Read(d)).Text(CKA_LABEL), "data");
    EXPECT_EQ(Find(0).size(), 2u);
}

}  // namespace
