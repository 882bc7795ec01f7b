// A program killed (SIGKILL) at a random moment of a key-pair generation or
// a certificate creation: afterwards each label reads as the whole object
// or as nothing, and can be used again at once. The moments come from a
// seeded generator, spread over the time the operation takes.
#include "tests/objects/objects_fixture.h"
#include "tests/objects/objects_peer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

namespace {

using objtest::Bytes;
using objtest::List;
using objtest::ObjectsTest;
using objtest::Parse;
using Clock = std::chrono::steady_clock;

class KillTest : public ObjectsTest {
protected:
    // Runs objects_peer with the arguments; once it says "go", waits `delay`
    // (or, with a negative delay, lets it finish) and kills it. The time from
    // "go" to its end when it finished.
    Clock::duration RunPeer(const std::vector<std::string>& args, Clock::duration delay)
    {
        int out = -1;
        const pid_t pid = objtest::StartPeer(args, &out);
        char go[3] = {};
        const bool started = pid > 0 && read(out, go, sizeof go) == sizeof go;
        const auto t0 = Clock::now();
        if (started && delay >= Clock::duration::zero()) {
            std::this_thread::sleep_for(delay);
            kill(pid, SIGKILL);
        }
        int status = 0;
        if (pid > 0)
            waitpid(pid, &status, 0);
        close(out);
        EXPECT_TRUE(started);
        return Clock::now() - t0;
    }

    // The objects a search finds under a label, read.
    std::vector<objtest::Parsed> Under(const std::string& label, std::vector<uint32_t>* handles)
    {
        std::vector<objtest::Parsed> found;
        handles->clear();
        for (uint32_t h : Find(0)) {
            uint32_t rv = 0;
            const Bytes l = Read(h, &rv);
            if (rv == CKR_OBJECT_HANDLE_INVALID)
                continue;  // listed debris, which the read tidied away
            EXPECT_EQ(rv, 0u) << std::hex << h;
            const auto p = Parse(l);
            if (p.Text(CKA_LABEL) == label) {
                found.push_back(p);
                handles->push_back(h);
            }
        }
        return found;
    }
};

TEST_F(KillTest, EachLabelIsWholeOrAbsentAndUsableAgain)
{
    ASSERT_EQ(Login(), 0u);
    const Bytes der = objtest::MakeCert(objtest::TestKey(), "Killed");
    const std::string derFile = m_dir.Path() + "/cert.der";
    std::ofstream(derFile, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                                   static_cast<std::streamsize>(der.size()));

    // How long each operation takes here, to spread the kills over it.
    const auto pairTime = RunPeer({"genpair", "tRSAKey1", "1024"}, Clock::duration(-1));
    const auto certTime = RunPeer({"cert", "tCert0", derFile}, Clock::duration(-1));
    for (uint32_t h : Find(0))
        ASSERT_EQ(PKLib_DestroyObject(1, h), 0u);

    std::mt19937 rng(20270102);
    int whole = 0;
    int absent = 0;
    for (int i = 0; i < 60; ++i) {
        const bool pair = i % 2 == 0;
        // A few labels, each met again: what a kill left must not block it.
        const std::string label = pair ? "k" + std::to_string(i % 3) + (i % 4 < 2 ? "RSAKey1" : "RSAKey2")
                                       : "c" + std::to_string(i % 3) + (i % 4 < 2 ? "Cert0" : "Cert2");
        SCOPED_TRACE(label + " #" + std::to_string(i));
        const auto span = (pair ? pairTime : certTime) * 6 / 5;
        std::uniform_int_distribution<long> pick(0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
        const auto delay = std::chrono::microseconds(pick(rng));
        if (pair)
            RunPeer({"genpair", label, "1024"}, delay);
        else
            RunPeer({"cert", label, derFile}, delay);

        std::vector<uint32_t> handles;
        const auto found = Under(label, &handles);
        if (found.empty()) {
            ++absent;
        } else if (pair) {
            ++whole;
            ASSERT_EQ(found.size(), 2u);
            const auto& pub = found[0].Find(CKA_CLASS) && (*found[0].Find(CKA_CLASS))[0] == CKO_PUBLIC_KEY
                                  ? found[0]
                                  : found[1];
            const auto& pri = &pub == &found[0] ? found[1] : found[0];
            ASSERT_TRUE(pub.Has(CKA_MODULUS));
            EXPECT_EQ(pub.Find(CKA_MODULUS)->size(), 128u);
            EXPECT_EQ(*pri.Find(CKA_MODULUS), *pub.Find(CKA_MODULUS));
            EXPECT_TRUE(pri.Has(CKA_PRIVATE)) << "the caller's list, not the default one";
        } else {
            ++whole;
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(*found[0].Find(CKA_VALUE), der);
            EXPECT_TRUE(found[0].Has(CKA_CERTIFICATE_TYPE));
        }
        // Usable again: destroyed, made again, destroyed.
        for (uint32_t h : handles)
            ASSERT_EQ(PKLib_DestroyObject(1, h), 0u);
        if (pair) {
            EXPECT_EQ(GeneratePair(label, 1024), 0u);
        } else {
            const std::vector<uint8_t> l = objpeer::CertList(label, derFile);
            PklibObjectDesc desc{CKO_CERTIFICATE, l.data(), static_cast<uint32_t>(l.size())};
            uint32_t h = 0;
            EXPECT_EQ(PKLib_CreateObject(1, &h, &desc), 0u);
        }
        EXPECT_EQ(Under(label, &handles).size(), pair ? 2u : 1u);
        for (uint32_t h : handles)
            ASSERT_EQ(PKLib_DestroyObject(1, h), 0u);
    }
    // The kills hit both sides of each operation's commit.
    EXPECT_GT(whole, 0);
    EXPECT_GT(absent, 0);
    // Nothing is left over once everything is gone and the token was listed.
    EXPECT_TRUE(Find(0).empty());
    EXPECT_TRUE(Containers().empty());
    EXPECT_EQ(Files(), std::vector<std::string>{"CSPInfo.bin"});
}

}  // namespace
