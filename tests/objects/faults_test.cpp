// A device failure in the middle of a create, rewrite or destroy leaves the
// token as it was and the old object readable.
#include "pklib/source/pklib_layout.h"
#include "tests/objects/objects_fixture.h"

#include <functional>
#include <map>

namespace {

using objtest::Bytes;
using objtest::List;
using objtest::ObjectsTest;
using objtest::Parse;

// Arms one failure at a time in the simulated token, runs a call that has to hit it, and compares
// the state before and after. Snapshot() looks at the raw files and containers, while Read and
// Find go through the library, so both a leftover on the device and a lost handle show up. The
// table in the first test drives a loop in which each case rebuilds the token, creates an object,
// records the state, arms the fault and only then acts. The second test checks how a chosen device
// code reaches the caller.
class FaultTest : public ObjectsTest {
protected:
    // Every file with its content and every container with its information.
    std::map<std::string, Bytes> Snapshot()
    {
        // The map sorts by key, so two snapshots compare equal even if the device lists its files
        // in another order. The "file " and "container " prefixes keep a file and a container of
        // the same name from sharing an entry.
        std::map<std::string, Bytes> s;
        for (const std::string& f : Files()) {
            Bytes content;
            // EXPECT rather than ASSERT, since ASSERT needs a function returning void. A file that
            // cannot be read is reported by name and still gets an entry.
            EXPECT_TRUE(FileContent(f, &content)) << f;
            s["file " + f] = content;
        }
        for (const std::string& c : Containers()) {
            // Zeroed first, so the byte-by-byte comparison of two snapshots does not depend on
            // stack contents if the query fails.
            DeviceContainerInfo info{};
            EXPECT_TRUE(ContainerInfo(c, &info));
            s["container " + c] = Bytes(info.bytes, info.bytes + sizeof info.bytes);
        }
        return s;
    }
};

struct Step {
    const char* what;
    // The first word names the device function and is used again to clear the fault. With
    // "--after", "1" one call goes through and the next one fails, which stops a stand-alone
    // certificate between its two files.
    std::vector<std::string> fail;  // talvo-sim fail 1 ...
    // Gets the handle of the object that existed before the fault and returns the library's code,
    // which must not be 0. The create cases ignore the handle.
    std::function<uint32_t(ObjectsTest&, uint32_t)> action;
};

// Made once on the first call, so the existing certificate and the rewrites that pass Der() again
// carry identical certificate bytes and differ at most in the label.
const Bytes& Der()
{
    static const Bytes der = objtest::MakeCert(objtest::TestKey(), "F");
    return der;
}

// Hands back the return code and drops the new handle, because these calls are expected to fail.
uint32_t CreateRv(uint32_t cls, const List& l)
{
    PklibObjectDesc desc{cls, l.data(), l.size()};
    uint32_t h = 0;
    return PKLib_CreateObject(1, &h, &desc);
}

uint32_t SetRv(uint32_t h, const List& l) { return PKLib_SetObjectAttrs(1, h, l.data(), l.size()); }

TEST_F(FaultTest, EachInjectedFailureLeavesTheOldState)
{
    EVP_PKEY* key = objtest::TestKey();
    const List data = objtest::DataList("old", false);
    const List cert = objtest::CertList("KCert1", Der());
    const List standalone = objtest::CertList("SCert0", Der());
    const List pri = objtest::PriKeyList("KRSAKey2", key);

    // The creation cases also start with an object on the token, so that damage to a bystander
    // would be noticed. The existing pointers refer to the lists above, which outlive the table.
    struct Case {
        const char* what;
        uint32_t cls;         // the object that exists before
        const List* existing;
        Step step;
    } cases[] = {
        // Creation
        {"create data, CreateFile", CKO_DATA, &data, {"", {"CreateFile"},
            [](ObjectsTest&, uint32_t) { return CreateRv(CKO_DATA, objtest::DataList("n", false)); }}},
        {"create data, WriteFile", CKO_DATA, &data, {"", {"WriteFile"},
            [](ObjectsTest&, uint32_t) { return CreateRv(CKO_DATA, objtest::DataList("n", false)); }}},
        {"create certificate, ImportCertificate", CKO_DATA, &data, {"", {"ImportCertificate"},
            [](ObjectsTest&, uint32_t) { return CreateRv(CKO_CERTIFICATE, objtest::CertList("NCert1", Der())); }}},
        {"create private key, ImportPrivateKey", CKO_DATA, &data, {"", {"ImportPrivateKey"},
            [key](ObjectsTest&, uint32_t) { return CreateRv(CKO_PRIVATE_KEY, objtest::PriKeyList("NRSAKey1", key)); }}},
        {"create stand-alone, second file", CKO_DATA, &data, {"", {"CreateFile", "--after", "1"},
            [](ObjectsTest&, uint32_t) { return CreateRv(CKO_CERTIFICATE, objtest::CertList("NCert0", Der())); }}},
        // Rewriting under a fresh name
        {"rewrite data, CreateFile", CKO_DATA, &data, {"", {"CreateFile"},
            [](ObjectsTest&, uint32_t h) { return SetRv(h, objtest::DataList("new", false)); }}},
        {"rewrite data, WriteFile", CKO_DATA, &data, {"", {"WriteFile"},
            [](ObjectsTest&, uint32_t h) { return SetRv(h, objtest::DataList("new", false)); }}},
        {"rewrite data, DeleteFile of the old", CKO_DATA, &data, {"", {"DeleteFile"},
            [](ObjectsTest&, uint32_t h) { return SetRv(h, objtest::DataList("new", false)); }}},
        // Rewriting under a fixed name
        {"rewrite certificate, DeleteFile", CKO_CERTIFICATE, &cert, {"", {"DeleteFile"},
            [](ObjectsTest&, uint32_t h) { return SetRv(h, objtest::CertList("XCert1", Der())); }}},
        {"rewrite certificate, CreateFile", CKO_CERTIFICATE, &cert, {"", {"CreateFile"},
            [](ObjectsTest&, uint32_t h) { return SetRv(h, objtest::CertList("XCert1", Der())); }}},
        {"rewrite certificate, WriteFile", CKO_CERTIFICATE, &cert, {"", {"WriteFile"},
            [](ObjectsTest&, uint32_t h) { return SetRv(h, objtest::CertList("XCert1", Der())); }}},
        {"rewrite certificate, ImportCertificate", CKO_CERTIFICATE, &cert, {"", {"ImportCertificate"},
            [](ObjectsTest&, uint32_t h) {
                // A different certificate from the Der() the object was created with, so this
                // rewrite changes the value as well as the label.
                return SetRv(h, objtest::CertList("XCert1", objtest::MakeCert(objtest::TestKey(), "Y")));
            }}},
        {"rewrite private key, WriteFile", CKO_PRIVATE_KEY, &pri, {"", {"WriteFile"},
            [key](ObjectsTest&, uint32_t h) { return SetRv(h, objtest::PriKeyList("XRSAKey2", key)); }}},
        {"rewrite stand-alone, new label, second file", CKO_CERTIFICATE, &standalone,
            {"", {"CreateFile", "--after", "1"},
            [](ObjectsTest&, uint32_t h) { return SetRv(h, objtest::CertList("TCert0", Der())); }}},
        {"rewrite stand-alone, new label, old files", CKO_CERTIFICATE, &standalone,
            {"", {"DeleteFile", "--after", "1"},
            [](ObjectsTest&, uint32_t h) { return SetRv(h, objtest::CertList("TCert0", Der())); }}},
        {"rewrite stand-alone, same label, second file", CKO_CERTIFICATE, &standalone,
            {"", {"WriteFile", "--after", "1"},
            [](ObjectsTest&, uint32_t h) { return SetRv(h, objtest::CertList("SCert0", Der())); }}},
        // Destroying
        {"destroy data, DeleteFile", CKO_DATA, &data, {"", {"DeleteFile"},
            [](ObjectsTest&, uint32_t h) { return PKLib_DestroyObject(1, h); }}},
        {"destroy certificate, DeleteCertificate", CKO_CERTIFICATE, &cert, {"", {"DeleteCertificate"},
            [](ObjectsTest&, uint32_t h) { return PKLib_DestroyObject(1, h); }}},
        {"destroy certificate, its file", CKO_CERTIFICATE, &cert, {"", {"DeleteFile"},
            [](ObjectsTest&, uint32_t h) { return PKLib_DestroyObject(1, h); }}},
        {"destroy private key, DeleteKey", CKO_PRIVATE_KEY, &pri, {"", {"DeleteKey"},
            [](ObjectsTest&, uint32_t h) { return PKLib_DestroyObject(1, h); }}},
        {"destroy stand-alone, second file", CKO_CERTIFICATE, &standalone, {"", {"DeleteFile", "--after", "1"},
            [](ObjectsTest&, uint32_t h) { return PKLib_DestroyObject(1, h); }}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh token per case.
        ASSERT_EQ(Sim({"delete", "1"}), 0);
        ASSERT_EQ(Sim({"create", "1"}), 0);
        // The token under the library has just been replaced. Restarting the library keeps state
        // of the previous case from being carried over, and the probe handle, opened on the
        // deleted token, has to be opened again too.
        PKLib_Finalize();
        ASSERT_EQ(PKLib_Initialize(), 0u);
        Dev_CloseHandle(m_probe);
        ASSERT_EQ(Dev_OpenApplication(1, simtest::kApp, &m_probe), 0u);
        // The PIN is verified on the probe's own application handle, separately from the library's
        // Login below.
        ASSERT_EQ(simtest::Verify(m_probe, simtest::kUserPin, kDevPinUser), 0u);
        ASSERT_EQ(Login(), 0u);

        const uint32_t h = Create(c.cls, *c.existing);
        ASSERT_NE(h, 0u);
        // All three views are recorded before the fault is armed. Done later, their own device
        // calls could use up the fault meant for the action.
        const Bytes objectBefore = Read(h);
        const auto before = Snapshot();
        const auto listed = Find(0);
        std::vector<std::string> fail = {"fail", "1"};
        // For a second-file case this gives "fail 1 CreateFile --after 1".
        fail.insert(fail.end(), c.step.fail.begin(), c.step.fail.end());
        ASSERT_EQ(Sim(fail), 0);
        // Any non-zero code will do here. A wrong success is reported without leaving the loop, so
        // the comparisons below still run.
        EXPECT_NE(c.step.action(*this, h), 0u);
        // The fault was used up, and everything is as it was.
        ASSERT_EQ(Sim({"fail", "1", c.step.fail[0], "0"}), 0);
        // The snapshot finds half-written or missing files, the read proves that the old handle
        // still leads to the old list, and the listing proves that no handle was added, lost or
        // moved.
        EXPECT_EQ(Snapshot(), before);
        EXPECT_EQ(Read(h), objectBefore);
        EXPECT_EQ(Find(0), listed);
    }
}

TEST_F(FaultTest, FaultsCarryTheChosenCode)
{
    const uint32_t h = Create(CKO_DATA, objtest::DataList("d", false));
    ASSERT_EQ(Sim({"fail", "1", "OpenFile", "--code", "0xC0450033"}), 0);
    uint32_t rv = 0;
    // Only the code matters in this read, so the returned list is ignored.
    Read(h, &rv);
    EXPECT_EQ(rv, static_cast<uint32_t>(CKR_DEVICE_MEMORY));  // the code is mapped, not the default's
    // A single failure was armed and the read above consumed it, so the same handle reads normally
    // without any clearing call.
    EXPECT_EQ(Read(h).empty(), false);
}

}  // namespace
