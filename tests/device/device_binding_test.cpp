// The binder and the forwarders: binding failures, the unbound table, and
// the key-spec translations checked on a recording table.
#include "pklib/source/pklib_device.h"
#include "tests/simtoken/sim_test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// ---------------------------------------------------------------- recording table

struct Call {
    // Stays null until a recorder runs. After a reset this tells a forwarder that never reached
    // the table from one that passed the code 0.
    const char* entry = nullptr;
    uint32_t code = 0;     // the key code, spec or algorithm word the device got
    uint32_t extra = 0;    // a second word of interest
    // Holds the output pointer that RecCreateContainer received; the other recorders store null
    // here.
    const void* ptr = nullptr;
};
// One record shared by the recorders and overwritten on every recorded call, so a test has to read
// it before it calls the next forwarder.
Call g_last;
// The two table words as the getter found them on entry, which shows what the binder had written
// before calling it.
uint32_t g_word1 = 0, g_word2 = 0;

// The reserved argument is what the forwarder supplies by itself, since Dev_PollEvent takes two
// pointers and nothing else. It is kept as the code so the case table can check it.
uint32_t RecPoll(uint32_t*, uint32_t*, uint32_t reserved)
{
    g_last = {"PollEvent", reserved, 0, nullptr};
    return 0;
}
// The device takes the algorithm before the key code, while the record holds the code first. The
// swap lets the case table compare code for this entry as for the others, with the algorithm left
// in extra.
uint32_t RecGenRsa(DevHandle, DevHandle*, DevHandle*, uint32_t alg, uint32_t code)
{
    g_last = {"GenRsaKeyPair", code, alg, nullptr};
    return 0;
}
uint32_t RecGetKey(DevHandle, uint32_t code, DevHandle*)
{
    g_last = {"GetKeyHandle", code, 0, nullptr};
    return 0;
}
uint32_t RecDeleteKey(DevHandle, uint32_t code)
{
    g_last = {"DeleteKey", code, 0, nullptr};
    return 0;
}
uint32_t RecExportPub(DevHandle, uint8_t*, uint32_t*, uint32_t code)
{
    g_last = {"ExportPublicKey", code, 0, nullptr};
    return 0;
}
uint32_t RecImportCert(DevHandle, const uint8_t*, uint32_t, uint32_t code)
{
    g_last = {"ImportCertificate", code, 0, nullptr};
    return 0;
}
uint32_t RecExportCert(DevHandle, uint8_t*, uint32_t*, uint32_t code)
{
    g_last = {"ExportCertificate", code, 0, nullptr};
    return 0;
}
uint32_t RecImportKey(DevHandle, const uint8_t*, uint32_t, uint32_t code)
{
    g_last = {"ImportKey", code, 0, nullptr};
    return 0;
}
uint32_t RecDeleteCert(DevHandle, uint32_t spec)
{
    g_last = {"DeleteCertificate", spec, 0, nullptr};
    return 0;
}
// The pointer is recorded but not written through, so a null third argument is acceptable here.
uint32_t RecCreateContainer(DevHandle, const char*, DevHandle* out)
{
    g_last = {"CreateContainer", 0, 0, out};
    return 0;
}

// Fills only the entries above; every other stays NULL.
uint32_t RecordingGetter(DeviceFunctionList* t)
{
    // Read from the table before anything is filled in, because these words are the binder's input
    // to the getter and not the getter's answer.
    g_word1 = t->word1;
    g_word2 = t->word2;
    t->PollEvent = RecPoll;
    t->GenRsaKeyPair = RecGenRsa;
    t->GetKeyHandle = RecGetKey;
    t->DeleteKey = RecDeleteKey;
    t->ExportPublicKey = RecExportPub;
    t->ImportCertificate = RecImportCert;
    t->ExportCertificate = RecExportCert;
    t->ImportKey = RecImportKey;
    t->DeleteCertificate = RecDeleteCert;
    t->CreateContainer = RecCreateContainer;
    return 0;
}

// Fills one entry and then reports failure. If the binder kept the table anyway, Dev_PollEvent
// would return 0 through RecPoll instead of kDevNotBound.
uint32_t FailingGetter(DeviceFunctionList* t)
{
    t->PollEvent = RecPoll;
    return 1;
}

class DeviceBindingTest : public ::testing::Test {
protected:
    // The binding is state shared by the whole process. Undoing it here covers a test that a
    // failed ASSERT ended early, so the next test starts unbound.
    void TearDown() override { Dev_Unbind(); }
};

// The handle 7 is arbitrary, because the recorders ignore it. What counts is which entry was
// reached and with which code.
TEST_F(DeviceBindingTest, KeySpecsBecomeDeviceCodes)
{
    ASSERT_EQ(Dev_BindGetter(RecordingGetter), 0u);
    EXPECT_EQ(g_word1, 1u);
    EXPECT_EQ(g_word2, 2u);

    DevHandle h = 0;
    uint8_t buf[8];
    uint32_t len = sizeof(buf);
    struct Case {
        const char* what;
        // The lambdas capture h, buf and len by reference and have different types; std::function
        // lets them share one array and defers each call until the loop has reset the record.
        std::function<uint32_t()> call;
        const char* entry;
        uint32_t code;
    };
    // For key handles, deletion and public export, the private codes are 1 and 2 and the public
    // ones are the same values shifted left by two: 1 becomes 4, 2 becomes 8. ImportKey codes have
    // the top bit set, plus 4 for spec 2 and 1 for a private key, so private spec 2 gives
    // 0x80000000 + 4 + 1 = 0x80000005.
    const Case cases[] = {
        {"private key, spec 1", [&] { return Dev_GetKeyHandle(7, 1, false, &h); }, "GetKeyHandle", 1},
        {"private key, spec 2", [&] { return Dev_GetKeyHandle(7, 2, false, &h); }, "GetKeyHandle", 2},
        {"public key, spec 1", [&] { return Dev_GetKeyHandle(7, 1, true, &h); }, "GetKeyHandle", 4},
        {"public key, spec 2", [&] { return Dev_GetKeyHandle(7, 2, true, &h); }, "GetKeyHandle", 8},
        // Every spec other than 1 is the signature pair.
        {"public key, spec 0", [&] { return Dev_GetKeyHandle(7, 0, true, &h); }, "GetKeyHandle", 8},
        {"delete private 1", [&] { return Dev_DeleteKey(7, 1, false); }, "DeleteKey", 1},
        {"delete public 2", [&] { return Dev_DeleteKey(7, 2, true); }, "DeleteKey", 8},
        {"delete public 1", [&] { return Dev_DeleteKey(7, 1, true); }, "DeleteKey", 4},
        {"export public 1", [&] { return Dev_ExportPublicKey(7, 1, buf, &len); }, "ExportPublicKey", 4},
        {"export public 2", [&] { return Dev_ExportPublicKey(7, 2, buf, &len); }, "ExportPublicKey", 8},
        {"import cert 1", [&] { return Dev_ImportCertificate(7, 1, buf, 1); }, "ImportCertificate", 1},
        {"import cert 2", [&] { return Dev_ImportCertificate(7, 2, buf, 1); }, "ImportCertificate", 2},
        {"export cert 1", [&] { return Dev_ExportCertificate(7, 1, buf, &len); }, "ExportCertificate", 1},
        {"export cert 3", [&] { return Dev_ExportCertificate(7, 3, buf, &len); }, "ExportCertificate", 2},
        {"import public 1", [&] { return Dev_ImportPublicKey(7, 1, buf, 1); }, "ImportKey", 0x80000000u},
        {"import public 2", [&] { return Dev_ImportPublicKey(7, 2, buf, 1); }, "ImportKey", 0x80000004u},
        {"import private 1", [&] { return Dev_ImportPrivateKey(7, 1, buf, 1); }, "ImportKey", 0x80000001u},
        {"import private 2", [&] { return Dev_ImportPrivateKey(7, 2, buf, 1); }, "ImportKey", 0x80000005u},
        {"generate spec 1", [&] { return Dev_GenRsaKeyPair(7, &h, &h, kDevAlgRsa2048, 1); }, "GenRsaKeyPair", 1},
        {"generate spec 2", [&] { return Dev_GenRsaKeyPair(7, &h, &h, kDevAlgRsa1024, 2); }, "GenRsaKeyPair", 2},
        // Passed unchanged.
        {"delete certificate", [&] { return Dev_DeleteCertificate(7, 2); }, "DeleteCertificate", 2},
        {"poll adds 0", [&] {
             uint32_t s = 0, e = 0;
             return Dev_PollEvent(&s, &e);
         }, "PollEvent", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this reset a forwarder that reached no entry could pass on the record left by
        // the case before it.
        g_last = Call{};
        EXPECT_EQ(c.call(), 0u);
        // An ASSERT, since comparing the name and code makes no sense when nothing was recorded.
        ASSERT_NE(g_last.entry, nullptr);
        EXPECT_STREQ(g_last.entry, c.entry);
        EXPECT_EQ(g_last.code, c.code);
    }

    // The table above compares code alone, so the algorithm word needs its own call. Spec 1 and
    // kDevAlgRsa1024 arrive as separate arguments, and extra holds the second.
    ASSERT_EQ(Dev_GenRsaKeyPair(7, &h, &h, kDevAlgRsa1024, 1), 0u);
    EXPECT_EQ(g_last.extra, kDevAlgRsa1024);  // the algorithm goes through unchanged
    // Set to a non-null value first, so that the null seen after the call must have come from the
    // recorder.
    g_last.ptr = &h;
    ASSERT_EQ(Dev_CreateContainer(7, "c"), 0u);
    EXPECT_EQ(g_last.ptr, nullptr);  // the third argument is NULL
}

TEST_F(DeviceBindingTest, EmptyEntriesAndUnboundTableGiveMinusOne)
{
    uint32_t count = 32;
    // Holds in a full run too, where an earlier test may have bound a table, because TearDown
    // unbinds after each test.
    EXPECT_EQ(Dev_EnumSlots(nullptr, &count), kDevNotBound);  // never bound

    ASSERT_EQ(Dev_BindGetter(RecordingGetter), 0u);
    EXPECT_TRUE(Dev_IsBound());
    EXPECT_EQ(Dev_EnumSlots(nullptr, &count), kDevNotBound);  // entry left NULL
    uint8_t flag = 0;
    // RecordingGetter fills neither this entry nor the one for CloseHandle, so a bound table still
    // answers kDevNotBound entry by entry.
    EXPECT_EQ(Dev_LockDevice(1, &flag), kDevNotBound);
    EXPECT_EQ(Dev_CloseHandle(1), kDevNotBound);

    Dev_Unbind();
    EXPECT_FALSE(Dev_IsBound());
    uint32_t s = 0, e = 0;
    EXPECT_EQ(Dev_PollEvent(&s, &e), kDevNotBound);  // filled before, zeroed now
    Dev_Unbind();  // a second call does nothing
}

TEST_F(DeviceBindingTest, BindingFailuresGiveMinusOneAndLeaveNothingBound)
{
    const std::string tests = simtest::BuildDir() + "/tests/";
    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"no such file", tests + "no-such-device-library.so"},
        {"no getter", tests + "fake_nogetter.so"},
        {"getter fails", tests + "fake_failgetter.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Dev_BindLibrary(c.path), kDevNotBound);
        EXPECT_FALSE(Dev_IsBound());
        // A library that stayed loaded would make the next case meaningless: binding again with
        // one loaded ignores the path, so the next module would not be tried.
        EXPECT_FALSE(Dev_LibraryLoaded());
        uint32_t count = 32;
        // The failing getter filled EnumSlots before failing: not trusted.
        EXPECT_EQ(Dev_EnumSlots(nullptr, &count), kDevNotBound);
    }
    // The same rule without a library: PollEvent was filled before the getter failed, and the call
    // below must still find it empty.
    EXPECT_EQ(Dev_BindGetter(FailingGetter), kDevNotBound);
    uint32_t s = 0, e = 0;
    EXPECT_EQ(Dev_PollEvent(&s, &e), kDevNotBound);
    EXPECT_EQ(Dev_BindGetter(nullptr), kDevNotBound);
}

TEST_F(DeviceBindingTest, BindsTheSimulatedTokenAndUnbindKeepsItMapped)
{
    simtest::SimDir dir;
    ASSERT_EQ(Dev_BindLibrary(simtest::SimLibraryPath()), 0u);
    EXPECT_TRUE(Dev_LibraryLoaded());
    // Loaded already: binding again only calls the getter again.
    ASSERT_EQ(Dev_BindLibrary("/nonexistent/ignored.so"), 0u);
    // Goes in as the room in ids and comes back as the number of slots found, here 0 of a possible
    // 32.
    uint32_t count = 32;
    uint32_t ids[32];
    EXPECT_EQ(Dev_EnumSlots(ids, &count), 0u);
    EXPECT_EQ(count, 0u);
    uint8_t locked = 0;
    ASSERT_EQ(Dev_LockDevice(1, &locked), 0u);  // the bracket registers a fork handler
    ASSERT_EQ(Dev_UnlockDevice(1, 1), 0u);
    Dev_Unbind();
    EXPECT_EQ(Dev_EnumSlots(ids, &count), kDevNotBound);
    // Code of the library may still run (its fork handlers, a late thread):
    // it stays mapped, and binding again uses the same copy.
    EXPECT_TRUE(Dev_LibraryLoaded());
    EXPECT_EQ(simtest::RunSim({"list"}), 0);
    // The path does not exist, so success shows that the mapped library was used and its getter
    // refilled the table that Dev_Unbind had cleared.
    ASSERT_EQ(Dev_BindLibrary("/nonexistent/ignored.so"), 0u);
    EXPECT_EQ(Dev_EnumSlots(ids, &count), 0u);
}

}  // namespace
