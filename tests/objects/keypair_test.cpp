// RSA key-pair generation in a container.
#include "pklib/source/pklib_layout.h"
#include "tests/objects/objects_fixture.h"

#include <openssl/core_names.h>

#include <algorithm>

namespace {

using objtest::Bytes;
using objtest::List;
using objtest::ObjectsTest;
using objtest::Parse;

// Runs PKLib_GenerateKeyPair against a simulated device and checks both its return value and what
// it leaves in containers, files and object lists. The template builders make the two attribute
// lists, and Generate wraps them in descriptors for the call. The fixture's helpers then read the
// token back. Tests that expect a pair to be made log in first, because the call answers
// CKR_KEY_NEEDED without the PIN. Device faults are switched on and off through Sim, so the order
// of Sim, Generate and the reads matters.
constexpr uint32_t kFailed = CKR_FUNCTION_FAILED;

// A negative size leaves CKA_MODULUS_BITS out altogether, which is how the "no bits" row asks for
// an incomplete template. The signed 64-bit parameter keeps that marker apart from any 32-bit
// size.
List PubTemplate(const std::string& label, int64_t bits)
{
    List l;
    l.U32(CKA_CLASS, CKO_PUBLIC_KEY).U32(CKA_KEY_TYPE, CKK_RSA).Add(CKA_LABEL, label);
    l.Bool(CKA_VERIFY, true);
    if (bits >= 0)
        l.U32(CKA_MODULUS_BITS, static_cast<uint32_t>(bits));
    return l;
}

List PriTemplate(const std::string& label)
{
    List l;
    l.U32(CKA_CLASS, CKO_PRIVATE_KEY).U32(CKA_KEY_TYPE, CKK_RSA).Add(CKA_LABEL, label);
    l.Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
    return l;
}

class KeyPairTest : public ObjectsTest {
protected:
    uint32_t Generate(const List& pub, const List& pri, uint32_t* hPub, uint32_t* hPri,
                      uint8_t flag = 0)
    {
        // The descriptors hold pointers into the callers' lists, so the lists must live until the
        // call returns. Temporaries built in the argument list do, since they last to the end of
        // the full expression.
        PklibObjectDesc pubDesc{CKO_PUBLIC_KEY, pub.data(), pub.size()};
        PklibObjectDesc priDesc{CKO_PRIVATE_KEY, pri.data(), pri.size()};
        return PKLib_GenerateKeyPair(flag, 1, &pubDesc, &priDesc, hPub, hPri);
    }
};

TEST_F(KeyPairTest, Rsa2048InANewContainer)
{
    ASSERT_EQ(Login(), 0u);
    uint32_t hPub = 0, hPri = 0;
    ASSERT_EQ(Generate(PubTemplate("XRSAKey2", 2048), PriTemplate("XRSAKey2"), &hPub, &hPri), 0u);
    // The label "XRSAKey2" splits into container "X" and key spec 2, so the handles returned must
    // equal those computed from that container, spec and object type.
    EXPECT_EQ(hPub, GetContainerObjectHandle(0, "X", 2, kPklibTypePubKey));
    EXPECT_EQ(hPri, GetContainerObjectHandle(0, "X", 2, kPklibTypePriKey));
    const auto files = Files();
    EXPECT_NE(std::find(files.begin(), files.end(), "XPrikA2"), files.end());
    EXPECT_NE(std::find(files.begin(), files.end(), "XPubkA2"), files.end());

    const auto pub = Parse(Read(hPub));
    const auto pri = Parse(Read(hPri));
    ASSERT_TRUE(pub.Has(CKA_MODULUS));
    // 2048 bits are 256 bytes. The exponent 65537 is stored big-endian without its leading zero,
    // as 01 00 01.
    EXPECT_EQ(pub.Find(CKA_MODULUS)->size(), 256u);
    EXPECT_EQ(*pub.Find(CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
    EXPECT_EQ(*pri.Find(CKA_MODULUS), *pub.Find(CKA_MODULUS));
    EXPECT_EQ(pri.Text(CKA_LABEL), "XRSAKey2");
    EXPECT_TRUE(pri.Has(CKA_SIGN));
    // The "PrikA" file is private: unreadable without the PIN.
    DevHandle app = 0, f = 0;
    // The test presents no PIN on this new application handle. Opening the file still succeeds; it
    // is the read that is refused.
    ASSERT_EQ(Dev_OpenApplication(1, simtest::kApp, &app), 0u);
    ASSERT_EQ(Dev_OpenFile(app, "XPrikA2", &f), 0u);
    uint8_t b[8];
    EXPECT_EQ(Dev_ReadFile(f, b, 0, sizeof b), kDevSwSecurityStatus);
    Dev_CloseHandle(app);
    // The generated key signs on the device.
    DevHandle c = 0, key = 0;
    ASSERT_EQ(Dev_OpenContainer(m_probe, "X", &c), 0u);
    ASSERT_EQ(Dev_GetKeyHandle(c, 2, false, &key), 0u);
    // An RSA signature is as long as the modulus, so a 2048-bit key needs all 256 bytes.
    uint8_t sig[256];
    uint32_t sigLen = sizeof sig;
    const uint8_t msg[20] = {1};
    EXPECT_EQ(Dev_RsaSign(key, msg, sizeof msg, sig, &sigLen), 0u);
    Dev_CloseHandle(c);
}

TEST_F(KeyPairTest, RefusedBeforeAnyDeviceCall)
{
    // Each row spoils one thing. "X" has no known ending, while "XCert0" parses but names a
    // certificate place that cannot hold a pair. "RSAKey1" has a valid ending with nothing before
    // it, so the container name is empty.
    struct Case {
        const char* what;
        List pub;
        List pri;
        uint8_t flag;
        uint32_t rv;
    } cases[] = {
        {"flag not 0", PubTemplate("XRSAKey1", 1024), PriTemplate("XRSAKey1"), 1, CKR_ARGUMENTS_BAD},
        {"labels differ", PubTemplate("XRSAKey1", 1024), PriTemplate("YRSAKey1"), 0,
         CKR_TEMPLATE_INCONSISTENT},
        {"no private label", PubTemplate("XRSAKey1", 1024), List().U32(CKA_CLASS, 3), 0,
         CKR_TEMPLATE_INCOMPLETE},
        {"no ending", PubTemplate("X", 1024), PriTemplate("X"), 0, kFailed},
        {"no bits", PubTemplate("XRSAKey1", -1), PriTemplate("XRSAKey1"), 0, CKR_TEMPLATE_INCOMPLETE},
        {"1536 bits", PubTemplate("XRSAKey1", 1536), PriTemplate("XRSAKey1"), 0, kFailed},
        {"stand-alone label", PubTemplate("XCert0", 1024), PriTemplate("XCert0"), 0, kFailed},
        {"empty container name", PubTemplate("RSAKey1", 1024), PriTemplate("RSAKey1"), 0,
         CKR_TEMPLATE_INCOMPLETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter is reset in every row so that the zero below speaks for this Generate alone.
        // There is no login here, as these refusals must come from the arguments and not from the
        // device.
        objtest::ResetDeviceCalls();
        uint32_t hPub = 5, hPri = 5;
        EXPECT_EQ(Generate(c.pub, c.pri, &hPub, &hPri, c.flag), c.rv);
        EXPECT_EQ(objtest::DeviceCalls(), 0u);
    }
    EXPECT_TRUE(Containers().empty());
}

TEST_F(KeyPairTest, OccupiedKeySpecIsRefusedAndLeftIntact)
{
    ASSERT_EQ(Login(), 0u);
    ASSERT_EQ(Sim({"issue", "1", "X", "1", "--bits", "1024"}), 0);
    // Handles and contents are both saved, because a refused call could keep the handles and still
    // overwrite a list behind them.
    const auto before = Find(0);
    std::vector<Bytes> lists;
    for (uint32_t h : before)
        lists.push_back(Read(h));
    uint32_t hPub = 0, hPri = 0;
    EXPECT_EQ(Generate(PubTemplate("XRSAKey1", 1024), PriTemplate("XRSAKey1"), &hPub, &hPri), kFailed);
    EXPECT_EQ(Find(0), before);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(Read(before[i]), lists[i]);
    // A pair with its attribute files keeps them when a second one is
    // refused.
    ASSERT_EQ(Generate(PubTemplate("ZRSAKey1", 1024), PriTemplate("ZRSAKey1"), &hPub, &hPri), 0u);
    const Bytes pubList = Read(hPub);
    const Bytes priList = Read(hPri);
    // Separate variables keep hPub and hPri on the first pair, which is read again after the
    // refusal.
    uint32_t again = 0, againPri = 0;
    EXPECT_EQ(Generate(PubTemplate("ZRSAKey1", 1024), PriTemplate("ZRSAKey1"), &again, &againPri), kFailed);
    EXPECT_EQ(Read(hPub), pubList);
    EXPECT_EQ(Read(hPri), priList);
    EXPECT_EQ(Parse(priList).Text(CKA_LABEL), "ZRSAKey1");
    // A certificate alone also holds its key spec.
    const Bytes der = objtest::MakeCert(objtest::TestKey(), "Y");
    const uint32_t cert = Create(CKO_CERTIFICATE, objtest::CertList("YCert2", der));
    // "YCert2" and "YRSAKey2" both lead to container "Y", key spec 2, so the certificate blocks
    // the pair even though no key is there.
    EXPECT_EQ(Generate(PubTemplate("YRSAKey2", 1024), PriTemplate("YRSAKey2"), &hPub, &hPri), kFailed);
    EXPECT_EQ(*Parse(Read(cert)).Find(CKA_VALUE), der);
    // The other key spec of the container is free.
    EXPECT_EQ(Generate(PubTemplate("X&RSAKey2", 1024), PriTemplate("X&RSAKey2"), &hPub, &hPri), 0u);
}

TEST_F(KeyPairTest, AFailureBeforeTheGenerationTakesBackWhatTheCallMade)
{
    ASSERT_EQ(Login(), 0u);
    struct Case {
        const char* what;
        // Arguments for the simulator's fail command. The first is the device call to break, and
        // it is used again below to switch the fault off.
        std::vector<std::string> fail;
    } cases[] = {
        {"public attribute file", {"CreateFile"}},
        {"private attribute file", {"WriteFile", "--after", "2"}},  // its journal
        {"generation itself", {"GenRsaKeyPair"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> fail = {"fail", "1"};
        fail.insert(fail.end(), c.fail.begin(), c.fail.end());
        ASSERT_EQ(Sim(fail), 0);
        uint32_t hPub = 0, hPri = 0;
        EXPECT_NE(Generate(PubTemplate("GRSAKey1", 1024), PriTemplate("GRSAKey1"), &hPub, &hPri), 0u);
        // The fault is cleared before the checks so that the next row meets its own fault and no
        // other.
        ASSERT_EQ(Sim({"fail", "1", c.fail[0], "0"}), 0);
        EXPECT_TRUE(Containers().empty());
        EXPECT_EQ(Files(), std::vector<std::string>{"CSPInfo.bin"});
    }
    // In an existing container only the files go.
    Create(CKO_CERTIFICATE, objtest::CertList("GCert2", objtest::MakeCert(objtest::TestKey(), "G")));
    ASSERT_EQ(Sim({"fail", "1", "GenRsaKeyPair"}), 0);
    uint32_t hPub = 0, hPri = 0;
    EXPECT_NE(Generate(PubTemplate("GRSAKey1", 1024), PriTemplate("GRSAKey1"), &hPub, &hPri), 0u);
    DeviceContainerInfo info{};
    ASSERT_TRUE(ContainerInfo("G", &info));
    // Key spec 1 must hold no key while the certificate at key spec 2 stays, so the clean-up may
    // not delete a container that was there before the call.
    EXPECT_EQ(ContainerInfo_KeyBits(info, 1), 0);
    EXPECT_NE(ContainerInfo_CertLength(info, 2), 0u);
    EXPECT_EQ(Files(), (std::vector<std::string>{"CSPInfo.bin", "GCertA2"}));
}

TEST_F(KeyPairTest, AfterTheGenerationThePairIsWholeWhateverFails)
{
    // The generation made the pair; a failing export leaves the private
    // key's file without the key's numbers, which it reads from the key.
    ASSERT_EQ(Login(), 0u);
    ASSERT_EQ(Sim({"fail", "1", "ExportPublicKey"}), 0);
    uint32_t hPub = 0, hPri = 0;
    ASSERT_EQ(Generate(PubTemplate("GRSAKey1", 1024), PriTemplate("GRSAKey1"), &hPub, &hPri), 0u);
    // The export has to work again before the reads below, since the modulus missing from the
    // private key's file is then fetched from the key.
    ASSERT_EQ(Sim({"fail", "1", "ExportPublicKey", "0"}), 0);
    Bytes priFile;
    ASSERT_TRUE(FileContent("GPrikA1", &priFile));
    EXPECT_FALSE(Parse(priFile).Has(CKA_MODULUS));
    const auto pub = Parse(Read(hPub));
    const auto pri = Parse(Read(hPri));
    ASSERT_TRUE(pub.Has(CKA_MODULUS));
    EXPECT_EQ(pub.Find(CKA_MODULUS)->size(), 128u);
    EXPECT_EQ(*pri.Find(CKA_MODULUS), *pub.Find(CKA_MODULUS));
    EXPECT_EQ(pri.Text(CKA_LABEL), "GRSAKey1");
    EXPECT_EQ(Find(), (std::vector<uint32_t>{hPub, hPri}));
}

TEST_F(KeyPairTest, WithoutThePinNothingIsLeft)
{
    uint32_t hPub = 0, hPri = 0;
    // With no login the call has to fail, and a container made on the way must be gone afterwards.
    EXPECT_EQ(Generate(PubTemplate("NRSAKey1", 1024), PriTemplate("NRSAKey1"), &hPub, &hPri),
              static_cast<uint32_t>(CKR_KEY_NEEDED));
    EXPECT_TRUE(Containers().empty());
}

}  // namespace
