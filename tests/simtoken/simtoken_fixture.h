// Base fixture: a fresh simulated token in slot 1 of a private state
// directory, reached through the real binder; a derived one logs the user in.
#pragma once

#include "tests/simtoken/sim_test_support.h"

#include <gtest/gtest.h>

class SimTokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(simtest::BindSim());
        ASSERT_EQ(simtest::RunSim({"create", "1", "--serial", "SERIAL0001", "--label", "Lab"}), 0);
        ASSERT_EQ(Dev_OpenApplication(1, simtest::kApp, &m_app), 0u);
    }
    void TearDown() override
    {
        if (m_app != 0)
            Dev_CloseHandle(m_app);
    }

    // The file's whole content, read through a fresh handle of app.
    uint32_t ReadWhole(DevHandle app, const char* name, std::vector<uint8_t>* out)
    {
        DevHandle f = 0;
        uint32_t rc = Dev_OpenFile(app, name, &f);
        if (rc != 0)
            return rc;
        DeviceFileInfo info{};
        rc = Dev_GetFileInfo(f, &info);
        if (rc == 0) {
            out->assign(FileInfo_Size(info), 0xEE);
            rc = Dev_ReadFile(f, out->data(), 0, static_cast<uint32_t>(out->size()));
        }
        Dev_CloseHandle(f);
        return rc;
    }
    uint32_t WriteWhole(DevHandle app, const char* name, const std::vector<uint8_t>& data)
    {
        DevHandle f = 0;
        uint32_t rc = Dev_OpenFile(app, name, &f);
        if (rc != 0)
            return rc;
        rc = Dev_WriteFile(f, data.data(), 0, static_cast<uint32_t>(data.size()));
        Dev_CloseHandle(f);
        return rc;
    }

    simtest::SimDir m_dir;
    DevHandle m_app = 0;
};

class SimLoggedInTest : public SimTokenTest {
protected:
    void SetUp() override
    {
        SimTokenTest::SetUp();
        ASSERT_EQ(simtest::Verify(m_app, simtest::kUserPin, kDevPinUser), 0u);
    }
};
