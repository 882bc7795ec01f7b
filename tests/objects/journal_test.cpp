// Lists written through journals: a journal counts only when its length and
// digest say it is whole; tokens written by the module before the journal
// header (bare lists, bare journals) read and work; searches and reads
// leave every file and container as they are, whoever wrote them.
#include "pklib/source/pklib_layout.h"
#include "pklib/source/pklib_listfile.h"
#include "tests/objects/objects_fixture.h"

#include <fstream>
#include <iterator>

namespace {

using objtest::Bytes;
using objtest::List;
using objtest::ObjectsTest;
using objtest::Parse;

TEST(JournalContent, WholeOnlyWhenLengthAndDigestAgree)
{
    const List l = objtest::DataList("journal", false);
    backend::SecureBuffer j;
    ASSERT_EQ(MakeJournal(l.bytes(), &j), 0u);
    const Bytes whole(j.Data(), j.Data() + j.Size());
    ByteList got;
    ASSERT_TRUE(JournalList(whole, &got));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), l.bytes().begin(), l.bytes().end()));
    // Cut short anywhere, the rest zeros or the bytes a new file held.
    for (size_t n = 0; n < whole.size(); ++n) {
        for (uint8_t fill : {uint8_t{0}, uint8_t{0xA5}}) {
            Bytes torn(whole.begin(), whole.begin() + static_cast<long>(n));
            torn.resize(whole.size(), fill);
            if (torn == whole)
                continue;
            EXPECT_FALSE(JournalList(torn, &got)) << n;
        }
        EXPECT_FALSE(JournalList(Bytes(whole.begin(), whole.begin() + static_cast<long>(n)), &got)) << n;
    }
    // One byte changed anywhere, or one more at the end.
    for (size_t i = 0; i < whole.size(); ++i) {
        Bytes changed = whole;
        changed[i] ^= 0x01;
        EXPECT_FALSE(JournalList(changed, &got)) << i;
    }
    Bytes longer = whole;
    longer.push_back(0);
    EXPECT_FALSE(JournalList(longer, &got));
}

TEST(JournalContent, NamesByTheirWholeForm)
{
    const std::string data = MakePublicDataFileName(0x2A);
    struct Case {
        std::string name;
        ObjectFileKind kind;
        bool journal;
    } cases[] = {
        {data, ObjectFileKind::kPublicData, false},
        {JournalName(data), ObjectFileKind::kPublicData, true},
        {MakePrivateDataFileName(7), ObjectFileKind::kPrivateData, false},
        {JournalName(MakeSecretKeyFileName(0xFFFFFFFF)), ObjectFileKind::kSecretKey, true},
        {data + "Cert0", ObjectFileKind::kNone, false},    // a certificate's file
        {data + "CertA0", ObjectFileKind::kNone, false},   // and its attribute file
        {data.substr(0, data.size() - 1), ObjectFileKind::kNone, false},
        {std::string(kPublicDataPrefix) + "-0000002a", ObjectFileKind::kNone, false},  // lower case
        {std::string(kPublicDataPrefix) + "_0000002A", ObjectFileKind::kNone, false},
        {"J" + data, ObjectFileKind::kNone, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool journal = !c.journal;
        EXPECT_EQ(ObjectFileKindOf(c.name, &journal), c.kind);
        if (c.kind != ObjectFileKind::kNone) {
            EXPECT_EQ(journal, c.journal);
        }
    }
    EXPECT_EQ(DataFileOfJournal(JournalName(data)), data);
    EXPECT_EQ(JournalName("KPubkA1"), "KPubkT1");
    EXPECT_EQ(JournalName("CertA0"), "CertT0");  // the empty name's stand-alone certificate
    EXPECT_EQ(JournalName(data + "Cert0"), "");
}

class EarlierTokens : public ObjectsTest {
protected:
    void Put(const std::string& name, const Bytes& content, bool isPrivate)
    {
        const uint32_t w = isPrivate ? 1 : 0;
        ASSERT_EQ(Dev_CreateFile(m_probe, name.c_str(), static_cast<uint32_t>(content.size()), w, w, w), 0u)
            << name;
        DevHandle f = 0;
        ASSERT_EQ(Dev_OpenFile(m_probe, name.c_str(), &f), 0u);
        if (!content.empty()) {
            EXPECT_EQ(Dev_WriteFile(f, content.data(), 0, static_cast<uint32_t>(content.size())), 0u);
        }
        Dev_CloseHandle(f);
    }
    // Every file with its content, every container with its information.
    std::vector<std::pair<std::string, Bytes>> Everything()
    {
        std::vector<std::pair<std::string, Bytes>> all;
        for (const std::string& f : Files()) {
            Bytes b;
            EXPECT_TRUE(FileContent(f, &b)) << f;
            all.emplace_back(f, b);
        }
        for (const std::string& c : Containers()) {
            DeviceContainerInfo info{};
            EXPECT_TRUE(ContainerInfo(c, &info));
            const auto* p = reinterpret_cast<const uint8_t*>(&info);
            all.emplace_back("container " + c, Bytes(p, p + sizeof info));
        }
        return all;
    }
    std::vector<std::string> Labels(uint32_t filter = 0)
    {
        std::vector<std::string> labels;
        for (uint32_t h : Find(filter)) {
            uint32_t rv = 0;
            const Bytes l = Read(h, &rv);
            if (rv == 0)
                labels.push_back(Parse(l).Text(CKA_LABEL));
        }
        std::sort(labels.begin(), labels.end());
        return labels;
    }
};

TEST_F(EarlierTokens, BareListsAndBareJournalsReadAndWork)
{
    ASSERT_EQ(Login(), 0u);
    const Bytes one = objtest::DataList("one", false).bytes();
    const Bytes two = objtest::DataList("two", false).bytes();
    const std::string f = MakePublicDataFileName(1);
    const std::string j = JournalName(f);
    struct Case {
        const char* what;
        bool file, journal;
        Bytes fileContent, journalContent;
        std::vector<std::string> labels;
    } cases[] = {
        {"a bare list", true, false, one, {}, {"one"}},
        {"a replacement before its commit", true, true, one, two, {"one"}},
        {"after its commit, the file not yet written", true, true, Bytes(one.size(), 0), two, {"two"}},
        {"after its commit, the file deleted", false, true, {}, two, {"two"}},
        {"a creation that did not write its file", true, false, Bytes(one.size(), 0), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : Files()) {
            if (name != "CSPInfo.bin") {
                ASSERT_EQ(Dev_DeleteFile(m_probe, name.c_str()), 0u);
            }
        }
        if (c.file)
            Put(f, c.fileContent, false);
        if (c.journal)
            Put(j, c.journalContent, false);
        const auto before = Everything();
        EXPECT_EQ(Labels(), c.labels);
        EXPECT_EQ(Everything(), before);
        const auto handles = Find(0);
        if (c.labels.empty())
            continue;
        // A rewrite and a destroy take over whatever the earlier module left.
        ASSERT_EQ(handles.size(), 1u);
        const List three = objtest::DataList("three", false);
        ASSERT_EQ(PKLib_SetObjectAttrs(1, handles[0], three.data(), three.size()), 0u);
        EXPECT_EQ(Labels(), std::vector<std::string>{"three"});
        EXPECT_EQ(Files(), (std::vector<std::string>{"CSPInfo.bin", f}));
        ASSERT_EQ(PKLib_DestroyObject(1, handles[0]), 0u);
        EXPECT_EQ(Files(), std::vector<std::string>{"CSPInfo.bin"});
    }
}

TEST_F(EarlierTokens, AnAttributeFilesBareJournalReadsAfterItsCommit)
{
    ASSERT_EQ(Login(), 0u);
    const Bytes der = objtest::MakeCert(objtest::TestKey(), "K");
    const uint32_t h = Create(CKO_CERTIFICATE, objtest::CertList("KCert1", der));
    // The previous module's replacement had deleted the file after writing
    // its journal: the journal's list is the certificate's.
    List stored;
    stored.U32(CKA_CLASS, CKO_CERTIFICATE).U32(CKA_CERTIFICATE_TYPE, CKC_X_509).Add(CKA_LABEL, "KCert1");
    stored.Add(CKA_APPLICATION, "replaced");
    ASSERT_EQ(Dev_DeleteFile(m_probe, "KCertA1"), 0u);
    Put("KCertT1", stored.bytes(), false);
    const auto before = Everything();
    const auto p = Parse(Read(h));
    EXPECT_EQ(p.Text(CKA_APPLICATION), "replaced");
    EXPECT_EQ(*p.Find(CKA_VALUE), der);
    EXPECT_EQ(Everything(), before);
    ASSERT_EQ(PKLib_DestroyObject(1, h), 0u);
    EXPECT_TRUE(Containers().empty());
    EXPECT_EQ(Files(), std::vector<std::string>{"CSPInfo.bin"});
}

TEST_F(EarlierTokens, SearchesAndReadsLeaveEveryFileAndContainer)
{
    // What this module's interrupted operations leave and what other
    // programs write: an empty container, a certificate file without an
    // attribute file, a journal cut short, an attribute file of no key, a
    // file of no object. Nothing of it is an object, and nothing of it goes.
    ASSERT_EQ(Dev_CreateContainer(m_probe, "Other"), 0u);
    Put("fooCert0", objtest::MakeCert(objtest::TestKey(), "foo"), false);
    Put(JournalName(MakePrivateDataFileName(9)), Bytes(40, 0x89), true);
    Put("LonePubkA1", objtest::DataList("lone", false).bytes(), false);
    Put("notes", Bytes{'h', 'i'}, false);
    const uint32_t data = Create(CKO_DATA, objtest::DataList("d", false));
    const uint32_t cert = Create(CKO_CERTIFICATE, objtest::CertList("KCert2", objtest::MakeCert(objtest::TestKey(), "K")));
    for (bool loggedIn : {false, true}) {
        SCOPED_TRACE(loggedIn ? "user" : "public");
        if (loggedIn) {
            ASSERT_EQ(Login(), 0u);
        }
        const auto before = Everything();
        // Only a logged-in session lists private objects.
        EXPECT_EQ(Labels(loggedIn ? 0 : 1), (std::vector<std::string>{"KCert2", "d"}));
        for (uint32_t filter : loggedIn ? std::vector<uint32_t>{0, 1, 2} : std::vector<uint32_t>{1})
            Find(filter);
        uint32_t length = 0;
        EXPECT_EQ(PKLib_ReadObject(1, data, nullptr, &length), 0u);
        EXPECT_EQ(Parse(Read(cert)).Text(CKA_LABEL), "KCert2");
        EXPECT_EQ(Everything(), before);
    }
    // A creation under the label takes the certificate file over.
    const Bytes der = objtest::MakeCert(objtest::TestKey(), "mine");
    const uint32_t mine = Create(CKO_CERTIFICATE, objtest::CertList("fooCert0", der));
    EXPECT_EQ(*Parse(Read(mine)).Find(CKA_VALUE), der);
}

}  // namespace
