// Token object tests: a fresh simulated token in a private state directory,
// the token access library bound to the real simulated device library (with
// every device call counted).
#pragma once

#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_object.h"
#include "pklib/source/pklib_objhandle.h"
#include "tests/objects/objects_lists.h"

#include <gtest/gtest.h>

#include <sys/types.h>

namespace objtest {

class ObjectsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:

    // The simulated token's tool on this test's state directory.
    int Sim(const std::vector<std::string>& args) { return simtest::RunSim(args); }
    uint32_t Login();
    // Through the entry points; each expects CKR_OK.
    uint32_t Create(uint32_t objectClass, const List& list);
    Bytes Read(uint32_t handle, uint32_t* rv = nullptr);
    std::vector<uint32_t> Find(uint32_t filter = 0);
    // Names on the token, as the device lists them (its own handle).
    std::vector<std::string> Files();
    std::vector<std::string> Containers();
    // The container information block of a container.
    bool ContainerInfo(const std::string& name, DeviceContainerInfo* info);
    // A file's whole content through a handle with the user PIN verified.
    bool FileContent(const std::string& name, Bytes* out);
    // An RSA pair generated through the entry point under a label (class,
    // label, token; the public half with its bits, the private one
    // private). The handles when asked for.
    uint32_t GeneratePair(const std::string& label, uint32_t bits, uint32_t* pub = nullptr,
                          uint32_t* pri = nullptr);

    // Every object a listing gives that reads, described as objects_peer
    // list describes it; sorted.
    std::vector<std::string> Described();

    simtest::SimDir m_dir;
    DevHandle m_probe = 0;  // a device handle of the test's own, PIN verified
};

// Starts build/tests/objects_peer with the arguments, its standard output
// on a pipe: its pid, and *out the pipe's read end.
pid_t StartPeer(const std::vector<std::string>& args, int* out);
// Runs it to its end: its exit status, and *out what it wrote.
int RunPeer(const std::vector<std::string>& args, std::string* out);
// The lines of a text, sorted.
std::vector<std::string> SortedLines(const std::string& text);

}  // namespace objtest
