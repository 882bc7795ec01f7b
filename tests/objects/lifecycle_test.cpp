// One program creates, lists, reads, rewrites and destroys objects of every
// class and generates an RSA-2048 key pair; a second process sees the same.
#include "tests/objects/objects_fixture.h"
#include "tests/objects/objects_peer.h"

#include <algorithm>
#include <sstream>

namespace {

using objtest::Bytes;
using objtest::List;
using objtest::ObjectsTest;
using objtest::Parse;

using objtest::RunPeer;

std::vector<std::string> Lines(const std::string& text) { return objtest::SortedLines(text); }

using LifecycleTest = ObjectsTest;

TEST_F(LifecycleTest, EveryClassThroughItsLifeAndASecondProcessSeesIt)
{
    ASSERT_EQ(Login(), 0u);
    EVP_PKEY* key = objtest::TestKey();
    const Bytes der = objtest::MakeCert(key, "Life");
    struct Made {
        uint32_t cls;
        List list;
        uint32_t handle = 0;
    };
    std::vector<Made> made = {
        {CKO_DATA, objtest::DataList("public data", false)},
        {CKO_DATA, objtest::DataList("private data", true)},
        {CKO_SECRET_KEY, objtest::SecretList("secret", Bytes(32, 0x5C))},
        {CKO_CERTIFICATE, objtest::CertList("LifeCert1", der)},
        {CKO_PUBLIC_KEY, objtest::PubKeyList("LifeRSAKey1", key)},
        {CKO_PRIVATE_KEY, objtest::PriKeyList("LifeRSAKey1", key)},
        {CKO_CERTIFICATE, objtest::CertList("AloneCert0", der)},
    };
    for (Made& m : made)
        m.handle = Create(m.cls, m.list);

    // An RSA-2048 pair generated in a container of its own.
    uint32_t genPub = 0, genPri = 0;
    ASSERT_EQ(GeneratePair("GenRSAKey2", 2048, &genPub, &genPri), 0u);

    auto handles = Find(0);
    EXPECT_EQ(handles.size(), made.size() + 2);
    for (const Made& m : made)
        EXPECT_NE(std::find(handles.begin(), handles.end(), m.handle), handles.end());
    EXPECT_EQ(Parse(Read(genPub)).Find(CKA_MODULUS)->size(), 256u);

    std::string out;
    ASSERT_EQ(RunPeer({"list"}, &out), 0);
    EXPECT_EQ(Lines(out), Described());

    // Rewrite every one of them with a new label (keys and certificates
    // keep their place), and the other process sees the new lists.
    for (Made& m : made) {
        List l = m.list;
        l.Add(CKA_APPLICATION, "rewritten");
        ASSERT_EQ(PKLib_SetObjectAttrs(1, m.handle, l.data(), l.size()), 0u) << m.cls;
        EXPECT_TRUE(Parse(Read(m.handle)).Has(CKA_APPLICATION));
    }
    out.clear();
    ASSERT_EQ(RunPeer({"list"}, &out), 0);
    EXPECT_EQ(Lines(out), Described());

    // What the other process creates, this one finds.
    ASSERT_EQ(RunPeer({"create", "from the peer"}, &out), 0);
    handles = Find(0);
    ASSERT_EQ(handles.size(), made.size() + 3);
    bool found = false;
    for (uint32_t h : handles)
        found = found || Parse(Read(h)).Text(CKA_LABEL) == "from the peer";
    EXPECT_TRUE(found);

    // Everything destroyed leaves the token as it came.
    for (uint32_t h : Find(0))
        ASSERT_EQ(PKLib_DestroyObject(1, h), 0u) << h;
    EXPECT_TRUE(Find(0).empty());
    EXPECT_TRUE(Containers().empty());
    EXPECT_EQ(Files(), std::vector<std::string>{"CSPInfo.bin"});
    out.clear();
    ASSERT_EQ(RunPeer({"list"}, &out), 0);
    EXPECT_TRUE(out.empty());
}

}  // namespace
