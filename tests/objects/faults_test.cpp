// A device call that fails in the middle of an object operation: for every
// call the operation makes, in turn, that one call fails once. The token
// then reads as it was before the operation or as the operation leaves it
// (never with default lists, never with both), the answer says which, and
// the labels can be used again.
#include "pklib/source/pklib_layout.h"
#include "pklib/source/pklib_listfile.h"
#include "tests/objects/objects_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <tuple>

namespace {

using objtest::Bytes;
using objtest::List;
using objtest::ObjectsTest;
using objtest::Parse;

constexpr uint32_t kGone = CKR_OBJECT_HANDLE_INVALID;

enum class Kind { kRead, kRewrite, kDestroy, kCreate };

// How the one failing call fails: at once; after it did its work; or, for a
// write, part-way.
enum class FaultKind { kPlain, kActed, kTorn };

struct Scenario {
    const char* what;
    Kind kind;
    // Makes the objects the operation starts from; the handle it works on
    // (0 for a creation).
    std::function<uint32_t(ObjectsTest&)> setup;
    // The operation, prepared from the token before any fault is set (a
    // rewrite reads the object first, as the Cryptoki layer does); it gives
    // its result and *made a created object's handle. Reads need none.
    using Op = std::function<uint32_t(uint32_t* made)>;
    std::function<Op(ObjectsTest&, uint32_t handle)> action;
};

class FaultTableTest : public ObjectsTest {
protected:
    // Every object a search finds, as it reads (a listed handle that names
    // nothing, debris, a search leaves out); sorted. A generated key's
    // numbers differ from one generation to the next and are left out.
    std::vector<std::string> TokenState()
    {
        std::vector<std::string> state;
        for (uint32_t h : Find(0)) {
            uint32_t rv = 0;
            const Bytes l = Read(h, &rv);
            if (rv == kGone)
                continue;
            EXPECT_EQ(rv, 0u) << "a listed object that does not read: 0x" << std::hex << h;
            std::string line = Parse(l).Text(CKA_LABEL) + " |";
            for (const auto& [type, value] : Parse(l).records) {
                if (type == CKA_MODULUS || type == CKA_PUBLIC_EXPONENT)
                    continue;
                char b[16];
                std::snprintf(b, sizeof b, " %X:", type);
                line += b;
                for (uint8_t v : value) {
                    std::snprintf(b, sizeof b, "%02x", v);
                    line += b;
                    if (line.size() > 4000)
                        break;
                }
            }
            state.push_back(line);
        }
        std::sort(state.begin(), state.end());
        return state;
    }

    // An empty token and fresh tables.
    void Wipe()
    {
        for (const std::string& f : Files()) {
            if (f != "CSPInfo.bin") {
                ASSERT_EQ(Dev_DeleteFile(m_probe, f.c_str()), 0u) << f;
            }
        }
        for (const std::string& c : Containers())
            ASSERT_EQ(Dev_DeleteContainer(m_probe, c.c_str()), 0u) << c;
        PKLib_Finalize();
        ASSERT_EQ(PKLib_Initialize(), 0u);
        Dev_CloseHandle(m_probe);
        ASSERT_EQ(Dev_OpenApplication(1, simtest::kApp, &m_probe), 0u);
        ASSERT_EQ(simtest::Verify(m_probe, simtest::kUserPin, kDevPinUser), 0u);
        ASSERT_EQ(Login(), 0u);
    }

    void Run(const Scenario& s, FaultKind kind);
};

// Where a write cut short stops: in its first byte, inside the header (a
// journal's, or the first record's), inside the last record's value, one
// short of the end.
std::vector<uint32_t> TornPositions(const Bytes& data)
{
    constexpr size_t kJournalHeader = 28;
    size_t list = 0;
    ByteList content;
    if (JournalList(data, &content))
        list = kJournalHeader;
    size_t lastValue = list;
    for (size_t pos = list; pos + 8 <= data.size();) {
        const uint32_t n = DevLoadLe32(data.data() + pos + 4);
        if (n > data.size() - pos - 8)
            break;
        lastValue = pos + 8;
        pos += 8 + n;
    }
    std::vector<uint32_t> at;
    for (size_t p : {size_t{1}, size_t{5}, lastValue + (data.size() - lastValue) / 2, data.size() - 1})
        if (p > 0 && p < data.size() && std::find(at.begin(), at.end(), p) == at.end())
            at.push_back(static_cast<uint32_t>(p));
    return at;
}

void FaultTableTest::Run(const Scenario& s, FaultKind kind)
{
    SCOPED_TRACE(s.what);
    // The operation once without faults: the calls it makes, the writes,
    // and what it leaves.
    Wipe();
    uint32_t h = s.setup(*this);
    const std::vector<std::string> before = TokenState();
    const Bytes objectBefore = h != 0 ? Read(h) : Bytes();
    const auto operation = [&](uint32_t handle, Bytes* read) -> Scenario::Op {
        if (s.kind != Kind::kRead)
            return s.action(*this, handle);
        return [this, handle, read](uint32_t*) {
            uint32_t rv = 0;
            *read = Read(handle, &rv);
            return rv;
        };
    };
    std::vector<std::string> calls;
    std::vector<Bytes> writes;
    uint32_t made = 0;
    Bytes read;
    Scenario::Op op = operation(h, &read);
    objtest::RecordDeviceCalls(&calls);
    objtest::RecordWrites(&writes);
    const uint32_t clean = op(&made);
    objtest::RecordDeviceCalls(nullptr);
    objtest::RecordWrites(nullptr);
    ASSERT_EQ(clean, 0u);
    const std::vector<std::string> after = TokenState();
    ASSERT_FALSE(calls.empty());

    // The trials: each call that fails once in turn, plainly or after it
    // acted; or each write cut short at each of its positions.
    struct Trial {
        std::string call;
        int n;
        std::vector<std::string> more;
    };
    std::vector<Trial> trials;
    std::map<std::string, int> seen;
    for (const std::string& call : calls) {
        const int n = seen[call]++;
        if (call == "CloseHandle" || call == "LockDevice" || call == "UnlockDevice")
            continue;
        if (kind == FaultKind::kPlain)
            trials.push_back({call, n, {}});
        else if (kind == FaultKind::kActed)
            trials.push_back({call, n, {"--acted"}});
        else if (call == "WriteFile")
            for (uint32_t at : TornPositions(writes[static_cast<size_t>(n)]))
                trials.push_back({call, n, {"--torn", std::to_string(at)}});
    }
    if (kind == FaultKind::kTorn && writes.empty())
        return;
    ASSERT_FALSE(trials.empty());

    for (const Trial& t : trials) {
        std::string what = t.call + " #" + std::to_string(t.n + 1);
        for (const std::string& m : t.more)
            what += " " + m;
        SCOPED_TRACE(what);
        Wipe();
        h = s.setup(*this);
        op = operation(h, &read);
        std::vector<std::string> fail = {"fail", "1", t.call, "1", "--after", std::to_string(t.n)};
        fail.insert(fail.end(), t.more.begin(), t.more.end());
        ASSERT_EQ(Sim(fail), 0);
        made = 0;
        read.clear();
        const uint32_t rv = op(&made);
        ASSERT_EQ(Sim({"fail", "1", t.call, "0"}), 0);
        // One fault, and every later call works: the call can always tell
        // what happened, so a failure reads as before, CKR_OK as after.
        const std::vector<std::string> state = TokenState();
        switch (s.kind) {
        case Kind::kRead:
            if (rv == 0) {
                EXPECT_EQ(read, objectBefore);
            }
            EXPECT_EQ(state, before);
            EXPECT_EQ(Read(h), objectBefore);
            break;
        case Kind::kRewrite:
            EXPECT_EQ(state, rv == 0 ? after : before) << "rv 0x" << std::hex << rv;
            EXPECT_NE(Read(h).size(), 0u);  // the handle stays the object's
            break;
        case Kind::kDestroy: {
            EXPECT_EQ(state, rv == 0 ? after : before) << "rv 0x" << std::hex << rv;
            uint32_t readRv = 0;
            const Bytes now = Read(h, &readRv);
            if (rv == 0) {
                EXPECT_EQ(readRv, kGone);
            } else {
                EXPECT_EQ(now, objectBefore);
            }
            break;
        }
        case Kind::kCreate:
            EXPECT_EQ(state, rv == 0 ? after : before) << "rv 0x" << std::hex << rv;
            if (rv == 0) {
                EXPECT_NE(Read(made).size(), 0u);
            } else {
                EXPECT_EQ(made, 0u);
            }
            break;
        }
        // A process of its own reads the token the same.
        std::string out;
        EXPECT_EQ(objtest::RunPeer({"list"}, &out), 0);
        EXPECT_EQ(objtest::SortedLines(out), Described());
        // Whatever was left is invisible and in nobody's way: the labels
        // can be used again, and once their objects are destroyed nothing
        // else is left either.
        for (uint32_t o : Find(0))
            EXPECT_EQ(PKLib_DestroyObject(1, o), 0u);
        EXPECT_TRUE(Find(0).empty());
        h = s.setup(*this);
        if (s.kind == Kind::kCreate) {
            EXPECT_EQ(s.action(*this, h)(&made), 0u);
        }
        EXPECT_EQ(TokenState(), s.kind == Kind::kCreate ? after : before);
        for (uint32_t o : Find(0))
            EXPECT_EQ(PKLib_DestroyObject(1, o), 0u);
        EXPECT_TRUE(Containers().empty());
        EXPECT_EQ(Files(), std::vector<std::string>{"CSPInfo.bin"});
    }
}

uint32_t CreateRv(uint32_t cls, const List& l, uint32_t* made)
{
    PklibObjectDesc desc{cls, l.data(), l.size()};
    return PKLib_CreateObject(1, made, &desc);
}

uint32_t SetRv(uint32_t h, List l) { return PKLib_SetObjectAttrs(1, h, l.data(), l.size()); }

// A list as read back with one more record (a rewrite keeps the rest).
List Plus(ObjectsTest& t, uint32_t h, uint32_t type, const std::string& value)
{
    List l;
    for (const auto& [recordType, v] : Parse(t.Read(h)).records)
        if (recordType != type)
            l.Add(recordType, v);
    return l.Add(type, value);
}

// Made once on the first call, so the existing certificate and the rewrites that pass Der() again
// carry identical certificate bytes and differ at most in the label.
const Bytes& Der()
{
    static const Bytes der = objtest::MakeCert(objtest::TestKey(), "F");
    return der;
}

const std::vector<Scenario>& Scenarios()
{
    // Keys and certificates are made when a scenario runs, not when the
    // list is built (every test program of this folder builds it).
    static const auto key = [] { return objtest::TestKey(); };
    static const auto pair = [](ObjectsTest& t, bool wantPrivate) {
        const uint32_t pub = t.Create(CKO_PUBLIC_KEY, objtest::PubKeyList("KRSAKey1", key()));
        const uint32_t pri = t.Create(CKO_PRIVATE_KEY, objtest::PriKeyList("KRSAKey1", key()));
        t.Create(CKO_CERTIFICATE, objtest::CertList("KCert1", Der()));
        return wantPrivate ? pri : pub;
    };
    auto data = [](ObjectsTest& t) { return t.Create(CKO_DATA, objtest::DataList("old", true)); };
    auto secret = [](ObjectsTest& t) { return t.Create(CKO_SECRET_KEY, objtest::SecretList("sk", Bytes(24, 9))); };
    auto cert = [](ObjectsTest& t) { return t.Create(CKO_CERTIFICATE, objtest::CertList("CCert2", Der())); };
    auto standalone = [](ObjectsTest& t) { return t.Create(CKO_CERTIFICATE, objtest::CertList("SCert0", Der())); };
    auto nothing = [](ObjectsTest&) { return 0u; };
    using Op = Scenario::Op;
    auto destroy = [](ObjectsTest&, uint32_t h) -> Op {
        return [h](uint32_t*) { return PKLib_DestroyObject(1, h); };
    };
    auto set = [](uint32_t type, const char* value) {
        return [type, value](ObjectsTest& t, uint32_t h) -> Op {
            const List l = Plus(t, h, type, value);
            return [h, l](uint32_t*) { return SetRv(h, l); };
        };
    };
    auto create = [](uint32_t cls, std::function<List()> list) {
        return [cls, list](ObjectsTest&, uint32_t) -> Op {
            const List l = list();
            return [cls, l](uint32_t* made) { return CreateRv(cls, l, made); };
        };
    };
    auto none = [](ObjectsTest&, uint32_t) -> Op { return nullptr; };

    static const std::vector<Scenario> scenarios = {
        {"read private data", Kind::kRead, data, none},
        {"read public key", Kind::kRead, [](ObjectsTest& t) { return pair(t, false); }, none},
        {"read private key", Kind::kRead, [](ObjectsTest& t) { return pair(t, true); }, none},
        {"read certificate", Kind::kRead, cert, none},
        {"read stand-alone certificate", Kind::kRead, standalone, none},
        {"rewrite private data", Kind::kRewrite, data, set(CKA_LABEL, "new")},
        {"rewrite private data as public", Kind::kRewrite, data,
         [](ObjectsTest& t, uint32_t h) -> Op {
             List l;
             for (const auto& [type, v] : Parse(t.Read(h)).records)
                 if (type != CKA_PRIVATE)
                     l.Add(type, v);
             l.Bool(CKA_PRIVATE, false);
             return [h, l](uint32_t*) { return SetRv(h, l); };
         }},
        {"rewrite secret key", Kind::kRewrite, secret, set(CKA_LABEL, "sk2")},
        {"rewrite certificate", Kind::kRewrite, cert, set(CKA_LABEL, "renamed")},
        {"rewrite public key", Kind::kRewrite, [](ObjectsTest& t) { return pair(t, false); },
         set(CKA_APPLICATION, "changed")},
        {"rewrite private key", Kind::kRewrite, [](ObjectsTest& t) { return pair(t, true); },
         set(CKA_APPLICATION, "changed")},
        {"rewrite stand-alone certificate", Kind::kRewrite, standalone, set(CKA_LABEL, "TCert0")},
        {"destroy private data", Kind::kDestroy, data, destroy},
        {"destroy secret key", Kind::kDestroy, secret, destroy},
        {"destroy the container's last certificate", Kind::kDestroy, cert, destroy},
        {"destroy public key", Kind::kDestroy, [](ObjectsTest& t) { return pair(t, false); }, destroy},
        {"destroy private key", Kind::kDestroy, [](ObjectsTest& t) { return pair(t, true); }, destroy},
        {"destroy stand-alone certificate", Kind::kDestroy, standalone, destroy},
        {"create data", Kind::kCreate, nothing, create(CKO_DATA, [] { return objtest::DataList("n", false); })},
        {"create certificate", Kind::kCreate, nothing, create(CKO_CERTIFICATE, [] { return objtest::CertList("NCert1", Der()); })},
        {"create public key of key spec 2", Kind::kCreate, nothing,
         create(CKO_PUBLIC_KEY, [] { return objtest::PubKeyList("NRSAKey2", key()); })},
        {"create private key", Kind::kCreate, nothing, create(CKO_PRIVATE_KEY, [] { return objtest::PriKeyList("NRSAKey1", key()); })},
        {"create private key beside its public key", Kind::kCreate,
         [](ObjectsTest& t) { t.Create(CKO_PUBLIC_KEY, objtest::PubKeyList("NRSAKey1", key())); return 0u; },
         create(CKO_PRIVATE_KEY, [] { return objtest::PriKeyList("NRSAKey1", key()); })},
        {"create stand-alone certificate", Kind::kCreate, nothing,
         create(CKO_CERTIFICATE, [] { return objtest::CertList("NCert0", Der()); })},
        {"generate a key pair", Kind::kCreate, nothing, [](ObjectsTest& t, uint32_t) -> Op {
             return [&t](uint32_t* made) { return t.GeneratePair("GRSAKey2", 1024, made); };
         }},
    };
    return scenarios;
}

class EveryCallFailsOnce : public FaultTableTest,
                           public ::testing::WithParamInterface<std::tuple<size_t, FaultKind>> {};

TEST_P(EveryCallFailsOnce, InTurn)
{
    Run(Scenarios()[std::get<0>(GetParam())], std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, EveryCallFailsOnce,
    ::testing::Combine(::testing::Range<size_t>(0, Scenarios().size()),
                       ::testing::Values(FaultKind::kPlain, FaultKind::kActed, FaultKind::kTorn)),
    [](const ::testing::TestParamInfo<std::tuple<size_t, FaultKind>>& info) {
        std::string name;
        for (const char* p = Scenarios()[std::get<0>(info.param)].what; *p != 0; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        switch (std::get<1>(info.param)) {
        case FaultKind::kPlain:
            return name;
        case FaultKind::kActed:
            return name + "_acted";
        case FaultKind::kTorn:
            return name + "_torn";
        }
        return name;
    });

TEST_F(FaultTableTest, AFailedOpenIsAFailureNotAnAbsentFile)
{
    // A certificate of a container with its attribute file: a failing open
    // of that file must not read as the default list (label "fc"), and a
    // change made then must not write the defaults over the stored list.
    ASSERT_EQ(Login(), 0u);
    const uint32_t h = Create(CKO_CERTIFICATE, objtest::CertList("fcCert1", Der()));
    const Bytes before = Read(h);
    ASSERT_EQ(Parse(before).Text(CKA_LABEL), "fcCert1");
    // Which OpenFile of a read is the attribute file's does not matter:
    // each of the first few fails in turn.
    for (int after = 0; after < 3; ++after) {
        SCOPED_TRACE(after);
        ASSERT_EQ(Sim({"fail", "1", "OpenFile", "1", "--after", std::to_string(after)}), 0);
        uint32_t rv = 0;
        const Bytes got = Read(h, &rv);
        ASSERT_EQ(Sim({"fail", "1", "OpenFile", "0"}), 0);
        if (rv == 0) {
            EXPECT_EQ(got, before);
        }
    }
    const List change = Plus(*this, h, CKA_LABEL, "fcCert1");
    ASSERT_EQ(Sim({"fail", "1", "OpenFile", "1"}), 0);
    EXPECT_EQ(SetRv(h, change), static_cast<uint32_t>(CKR_FUNCTION_FAILED));
    ASSERT_EQ(Sim({"fail", "1", "OpenFile", "0"}), 0);
    EXPECT_EQ(Read(h), before);
    // A destroy under the fault fails and leaves the object, or ends it:
    // no file is left behind that blocks the label.
    ASSERT_EQ(Sim({"fail", "1", "OpenFile", "1"}), 0);
    const uint32_t rv = PKLib_DestroyObject(1, h);
    ASSERT_EQ(Sim({"fail", "1", "OpenFile", "0"}), 0);
    if (rv != 0) {
        EXPECT_EQ(Read(h), before);
        EXPECT_EQ(PKLib_DestroyObject(1, h), 0u);
    }
    EXPECT_EQ(Files(), std::vector<std::string>{"CSPInfo.bin"});
    EXPECT_NE(Create(CKO_CERTIFICATE, objtest::CertList("fcCert1", Der())), 0u);
}

TEST_F(FaultTableTest, FaultsCarryTheChosenCode)
{
    const uint32_t h = Create(CKO_DATA, objtest::DataList("d", false));
    ASSERT_EQ(Sim({"fail", "1", "OpenFile", "--code", "0xC0450033"}), 0);
    uint32_t rv = 0;
    Read(h, &rv);
    EXPECT_EQ(rv, static_cast<uint32_t>(CKR_DEVICE_MEMORY));  // the code is mapped, not the default's
    EXPECT_EQ(Read(h).empty(), false);
}

TEST_F(FaultTableTest, ASweepKeepsTheRowOfAnObjectItCouldNotLookAt)
{
    // This process's table is full; another process destroyed most of its
    // objects. A creation sweeps the table for rows of objects that are
    // gone; the one object whose look fails is not taken for gone.
    struct Case {
        const char* what;
        uint32_t cls;
        std::function<List(int)> list;
        // Deletes object i as another process would, through the device.
        std::function<void(FaultTableTest&, int)> destroyElsewhere;
    } cases[] = {
        {"data objects", CKO_DATA, [](int i) { return objtest::DataList("d" + std::to_string(i), false); },
         [](FaultTableTest& t, int i) {
             for (const std::string& f : t.Files()) {
                 Bytes content;
                 if (ObjectFilePrefixOf(f) != nullptr && t.FileContent(f, &content) &&
                     Parse(content).Text(CKA_LABEL) == "d" + std::to_string(i)) {
                     ASSERT_EQ(Dev_DeleteFile(t.m_probe, f.c_str()), 0u);
                 }
             }
         }},
        {"stand-alone certificates", CKO_CERTIFICATE,
         [](int i) { return objtest::CertList("c" + std::to_string(i) + "Cert0", Der()); },
         [](FaultTableTest& t, int i) {
             const std::string c = "c" + std::to_string(i);
             ASSERT_EQ(Dev_DeleteFile(t.m_probe, (c + "CertA0").c_str()), 0u);
             ASSERT_EQ(Dev_DeleteFile(t.m_probe, (c + "Cert0").c_str()), 0u);
         }},
    };
    constexpr int kKept = 56;
    constexpr int kLookFails = 17;  // a kept object's row, in row order
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wipe();
        std::vector<uint32_t> handles;
        for (uint32_t i = 0; i < kPklibObjectTableRows; ++i) {
            handles.push_back(Create(c.cls, c.list(static_cast<int>(i))));
            ASSERT_NE(handles.back(), 0u);
        }
        for (int i = kKept; i < static_cast<int>(kPklibObjectTableRows); ++i)
            c.destroyElsewhere(*this, i);
        // The sweep looks at each row's object in row order, first thing in
        // the creation.
        ASSERT_EQ(Sim({"fail", "1", "OpenFile", "1", "--after", std::to_string(kLookFails)}), 0);
        const uint32_t made = Create(c.cls, c.list(1000));
        ASSERT_EQ(Sim({"fail", "1", "OpenFile", "0"}), 0);
        EXPECT_NE(made, 0u);
        for (int i = 0; i < kKept; ++i) {
            uint32_t rv = 0;
            Read(handles[static_cast<size_t>(i)], &rv);
            EXPECT_EQ(rv, 0u) << i;
        }
    }
}

}  // namespace
