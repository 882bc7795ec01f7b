// Several programs on one token, each kept open while the others change
// it, as a browser, an agent and a command-line tool share a token: a
// handle names the object it was given for in every process, a change made
// anywhere keeps every handle, and a process open for long sees what a
// fresh one sees.
#include "tests/simtoken/sim_test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kOk = 0;
constexpr unsigned long kGone = 0x82;  // CKR_OBJECT_HANDLE_INVALID

// One answer of a peer: its CK_RV and the words after it.
struct Answer {
    // The default is no valid answer code, so a peer that died or never started cannot be taken
    // for one that answered kOk.
    unsigned long rv = ~0ul;
    std::vector<std::string> words;
    // The words are joined again with single blanks; an answer without words gives an empty
    // string.
    std::string Rest() const
    {
        std::string s;
        for (const std::string& w : words)
            s += (s.empty() ? "" : " ") + w;
        return s;
    }
    // A missing word gives 0, but a word that is not a number makes std::stoul throw.
    unsigned long Handle(size_t i = 0) const { return i < words.size() ? std::stoul(words[i]) : 0; }
};

// A program of its own on the token, logged in, kept open until destroyed.
class Peer {
public:
    Peer()
    {
        // Named from the child's side: the child reads from in and writes to out.
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        const std::string peer = simtest::BuildDir() + "/tests/sharing_peer";
        const std::string module = simtest::BuildDir() + "/TalvoPkcs.so";
        m_pid = fork();
        // The child puts its pipe ends on standard input and output and closes all four originals.
        // If it kept in[1], it would hold its own input open and never see end of file.
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            execl(peer.c_str(), peer.c_str(), module.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl failed. _exit skips the exit handlers and stdio buffers copied
            // from the test program; the parent then reads end of file and the peer is not ready.
            _exit(127);
        }
        // The parent gives up the child's ends. If it kept out[1], reading from a dead child would
        // block instead of reporting end of file.
        close(in[0]);
        close(out[1]);
        m_to = fdopen(in[1], "w");
        m_from = fdopen(out[0], "r");
        // Waits for the greeting, so a ready peer has already logged in before the test's next
        // statement runs.
        m_ready = ReadAnswer().rv == kOk;
    }
    ~Peer()
    {
        if (m_to != nullptr) {
            // Closing the pipe may not be enough to end the child: a peer started later inherits a
            // copy of this write end and keeps it open. The quit line works either way.
            std::fputs("quit\n", m_to);
            std::fclose(m_to);
        }
        if (m_from != nullptr)
            std::fclose(m_from);
        if (m_pid > 0) {
            int status = 0;
            // Waiting comes after quit and close, because the child runs until it gets one of
            // them. When the destructor returns, the process is gone, and the tests use scopes to
            // rely on that.
            waitpid(m_pid, &status, 0);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Ready() const { return m_ready; }

    // Each command waits for its answer before returning, so commands to several peers run
    // strictly in the order the test writes them.
    Answer operator()(const std::string& command)
    {
        if (m_to == nullptr)
            return {};
        std::fprintf(m_to, "%s\n", command.c_str());
        std::fflush(m_to);
        return ReadAnswer();
    }
    Answer operator()(const std::string& command, unsigned long handle, const std::string& more = "")
    {
        // Gives, for example, "label 5" or, with more, "setlabel 5 D2".
        return (*this)(command + " " + std::to_string(handle) + (more.empty() ? "" : " " + more));
    }
    // A search's handles, sorted.
    std::vector<unsigned long> Find(const std::string& label = "")
    {
        // An empty label sends "find " with nothing after it, which the peer takes as a search for
        // everything.
        const Answer a = (*this)("find " + label);
        EXPECT_EQ(a.rv, kOk) << "find " << label;
        std::vector<unsigned long> handles;
        for (size_t i = 0; i < a.words.size(); ++i)
            handles.push_back(a.Handle(i));
        // Sorting allows two results to be compared as whole vectors, whatever order the searches
        // returned.
        std::sort(handles.begin(), handles.end());
        return handles;
    }
    // The labels of every object a search finds, sorted.
    std::vector<std::string> Labels()
    {
        std::vector<std::string> labels;
        // One label for each object, so a generated pair contributes its label twice.
        for (unsigned long h : Find())
            labels.push_back((*this)("label", h).Rest());
        std::sort(labels.begin(), labels.end());
        return labels;
    }

private:
    Answer ReadAnswer()
    {
        Answer a;
        // An answer has to fit in one read: 100 handles of up to 20 digits with their blanks take
        // about 2100 characters.
        char line[1 << 16];
        // End of file gives the default answer, whose code matches neither kOk nor kGone.
        if (m_from == nullptr || std::fgets(line, sizeof line, m_from) == nullptr)
            return a;
        std::istringstream in(line);
        std::string rv;
        in >> rv;
        a.rv = std::stoul(rv, nullptr, 16);
        for (std::string w; in >> w;)
            a.words.push_back(w);
        return a;
    }

    pid_t m_pid = -1;
    FILE* m_to = nullptr;
    FILE* m_from = nullptr;
    bool m_ready = false;
};

class SharingTest : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so no peer is started
    // without the token.
    void SetUp() override { ASSERT_EQ(simtest::RunSim({"create", "1", "--label", "Shared"}), 0); }

    // A self-signed certificate of a fresh key, as a file; and the key's
    // public half.
    std::string CertFile(const std::string& name)
    {
        // The new key makes every certificate differ in value, even from one with the same name.
        simtest::Pkey key = simtest::GenerateRsaKey(1024);
        X509* x = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(x), ++m_serial);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key.get());
        X509_NAME* n = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
        // The issuer is a copy of the subject, which makes the certificate self-signed. Names,
        // dates and key all have to be set before X509_sign, as the signature covers them.
        X509_set_issuer_name(x, n);
        X509_sign(x, key.get(), EVP_sha256());
        unsigned char* der = nullptr;
        const int len = i2d_X509(x, &der);
        X509_free(x);
        const std::string path = m_dir.Path() + "/" + name + ".der";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is handed to a peer.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(der), len);
        OPENSSL_free(der);
        return path;
    }
    std::string PubKeyFile(const std::string& name)
    {
        simtest::Pkey key = simtest::GenerateRsaKey(1024);
        unsigned char* der = nullptr;
        // Writes a SubjectPublicKeyInfo, the form the peer's pubkey command parses.
        const int len = i2d_PUBKEY(key.get(), &der);
        const std::string path = m_dir.Path() + "/" + name + ".pub";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(der), len);
        OPENSSL_free(der);
        return path;
    }

    simtest::SimDir m_dir;
    long m_serial = 0;
};

TEST_F(SharingTest, AStaleHandleNamesNothingWhateverWasCreatedSince)
{
    Peer a;
    Peer b;
    ASSERT_TRUE(a.Ready() && b.Ready());
    struct Case {
        const char* what;
        std::string label;
        std::string first;   // a's command that makes the object
        std::string second;  // a's command that makes another in its place
        // False for data and secret objects, because the peer gives those a fixed value and the
        // old and new ones could not be told apart by it.
        bool otherValue;     // the second one's value (certificate, modulus) differs
    } cases[] = {
        {"data object", "X", "data X", "data X", false},
        {"secret key", "K", "secret K", "secret K", false},
        {"certificate in a container", "kCert1", "cert kCert1 " + CertFile("one"),
         "cert kCert1 " + CertFile("two"), true},
        {"stand-alone certificate", "sCert0", "cert sCert0 " + CertFile("three"),
         "cert sCert0 " + CertFile("four"), true},
        {"public key", "pRSAKey1", "pubkey pRSAKey1 " + PubKeyFile("p1"),
         "pubkey pRSAKey1 " + PubKeyFile("p2"), true},
        {"generated pair", "gRSAKey2", "genpair gRSAKey2", "genpair gRSAKey2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer made = a(c.first);
        ASSERT_EQ(made.rv, kOk);
        // b has to obtain its handles before a destroys the object; otherwise there would be no
        // stale handle to try. A generated pair gives two handles, as both halves have the label.
        const std::vector<unsigned long> mine = b.Find(c.label);
        ASSERT_FALSE(mine.empty());
        std::vector<std::string> values;
        for (unsigned long h : mine)
            values.push_back(b("value", h).Rest());
        for (unsigned long h : a.Find(c.label))
            ASSERT_EQ(a("destroy", h).rv, kOk);
        const Answer again = a(c.second);
        ASSERT_EQ(again.rv, kOk);
        // b's handles were given for the first object: they name nothing now,
        // for reading and for destroying alike, and the new object stays.
        for (unsigned long h : mine) {
            EXPECT_EQ(b("value", h).rv, kGone) << h;
            EXPECT_EQ(b("label", h).rv, kGone) << h;
            // Destroying through a stale handle would do the most harm if it reached the new
            // object; the count taken from a below would then come out short.
            EXPECT_EQ(b("destroy", h).rv, kGone) << h;
        }
        const std::vector<unsigned long> theirs = a.Find(c.label);
        ASSERT_EQ(theirs.size(), mine.size());
        for (unsigned long h : theirs)
            EXPECT_EQ(a("label", h).Rest(), c.label);
        // b finds the new object under handles of its own.
        const std::vector<unsigned long> found = b.Find(c.label);
        ASSERT_EQ(found.size(), mine.size());
        for (size_t i = 0; i < found.size(); ++i) {
            // The replacement must not reuse a number b already knows, even though label and, in
            // two cases, value are the same.
            EXPECT_EQ(std::count(mine.begin(), mine.end(), found[i]), 0);
            if (c.otherValue) {
                EXPECT_EQ(std::count(values.begin(), values.end(), b("value", found[i]).Rest()), 0);
            }
        }
        // Leaves nothing with this label behind for the next case.
        for (unsigned long h : theirs)
            ASSERT_EQ(a("destroy", h).rv, kOk);
    }
}

TEST_F(SharingTest, AChangeInOneProcessKeepsTheOthersHandle)
{
    Peer a;
    Peer b;
    ASSERT_TRUE(a.Ready() && b.Ready());
    struct Case {
        const char* what;
        std::string make;
        std::string label;
        std::string relabel;
    } cases[] = {
        {"data object", "data D", "D", "D2"},
        {"private data object", "data P private", "P", "P2"},
        {"secret key", "secret S", "S", "S2"},
        {"certificate in a container", "cert cCert2 " + CertFile("c"), "cCert2", "renamed"},
        {"stand-alone certificate", "cert aloneCert0 " + CertFile("alone"), "aloneCert0", "otherCert0"},
        {"generated pair", "genpair kRSAKey1", "kRSAKey1", "kRenamed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(a(c.make).rv, kOk);
        const std::vector<unsigned long> mine = b.Find(c.label);
        ASSERT_FALSE(mine.empty());
        // a works with handles from its own search; b's handles are never passed to it.
        for (unsigned long h : a.Find(c.label))
            ASSERT_EQ(a("setlabel", h, c.relabel).rv, kOk);
        for (unsigned long h : mine)
            EXPECT_EQ(b("label", h).Rest(), c.relabel) << h;
        // The same numbers as before the change: b keeps its handles and also finds them by the
        // new label, while the old label finds nothing.
        EXPECT_EQ(b.Find(c.relabel), mine);
        EXPECT_TRUE(b.Find(c.label).empty());
        // And back, from the other side.
        for (unsigned long h : mine)
            ASSERT_EQ(b("setlabel", h, c.label).rv, kOk);
        // Only the count is compared, since the test does not assume that a and b number objects
        // alike.
        EXPECT_EQ(a.Find(c.label).size(), mine.size());
        for (unsigned long h : mine)
            ASSERT_EQ(b("destroy", h).rv, kOk);
        EXPECT_TRUE(a.Find(c.label).empty());
    }
}

TEST_F(SharingTest, AProcessOpenForLongSeesWhatAFreshOneSees)
{
    Peer longLived;
    ASSERT_TRUE(longLived.Ready());
    // This makes the long-lived process search the empty token first, so what it sees later has to
    // come from changes made after that.
    EXPECT_TRUE(longLived.Find().empty());
    // One file serves every certificate in this test; the objects differ only in label, such as
    // "r1c5Cert0".
    const std::string der = CertFile("many");
    // 300 certificates come and go in other processes, each a new program;
    // the long-lived one looks every time.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            // The inner scope ends this process before the long-lived one looks, so the objects
            // have to outlast the program that made them.
            Peer other;
            ASSERT_TRUE(other.Ready());
            for (int i = 0; i < 100; ++i)
                ASSERT_EQ(other("cert r" + std::to_string(round) + "c" + std::to_string(i) + "Cert0 " + der).rv, kOk);
        }
        // Still 100 in the third round: objects destroyed in earlier rounds must not be counted
        // again.
        EXPECT_EQ(longLived.Find().size(), 100u);
        {
            Peer other;
            ASSERT_TRUE(other.Ready());
            for (unsigned long h : other.Find())
                ASSERT_EQ(other("destroy", h).rv, kOk);
        }
        EXPECT_TRUE(longLived.Find().empty());
    }
    {
        Peer other;
        ASSERT_TRUE(other.Ready());
        ASSERT_EQ(other("cert lastCert0 " + der).rv, kOk);
    }
    EXPECT_EQ(longLived.Labels(), std::vector<std::string>{"lastCert0"});
    Peer fresh;
    ASSERT_TRUE(fresh.Ready());
    EXPECT_EQ(longLived.Labels(), fresh.Labels());
    // It can still make whatever the token has room for.
    EXPECT_EQ(longLived("cert mineCert0 " + der).rv, kOk);
    EXPECT_EQ(longLived("genpair mineRSAKey1").rv, kOk);
    // This time the older peer makes the changes and the fresh one has to follow. Both should list
    // lastCert0, mineCert0 and mineRSAKey1 twice, once for each half of the pair.
    EXPECT_EQ(longLived.Labels(), fresh.Labels());
}

}  // namespace
