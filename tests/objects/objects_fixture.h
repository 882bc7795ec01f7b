// Token object tests: a fresh simulated token in a private state directory,
// the token access library bound to the real simulated device library (with
// every device call counted).
#pragma once

#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_object.h"
#include "pklib/source/pklib_objhandle.h"
#include "tests/objects/objects_lists.h"

#include <gtest/gtest.h>

namespace objtest {

class ObjectsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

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

    simtest::SimDir m_dir;
    DevHandle m_probe = 0;  // a device handle of the test's own, PIN verified
};

}  // namespace objtest
