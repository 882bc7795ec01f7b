// A fresh simulated token for each test, the library initialised over it,
// and a record of the session-key calls the library makes to the device.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "newpkcs11/source/interface/p11_entry.h"

// The simulated token's control tool with the given arguments; its exit code.
int Sim(const std::string& args);

// One device call as the recorder saw it.
struct DevCall {
    std::string op;        // "Import", "SetKeyParam", "Encrypt", "Decrypt", "CloseKey", "Unblock"
    uint64_t key = 0;      // session-key handle (Import: the handle it gave)
    uint32_t param = 0;    // SetKeyParam: parameter id; Import: algorithm; crypt: flag
    std::vector<uint8_t> value;  // SetKeyParam value; Import: the key bytes
    uint32_t length = 0;   // Import: length argument; crypt: input length
};
// The calls recorded so far, copied under the record's lock (the event
// thread may close handles, and so record, while a test reads), and the
// clearing of the record.
std::vector<DevCall> RecordedCalls();
void ClearRecordedCalls();

class TokenTest : public ::testing::Test {
protected:
    // Slot 1 holds an initialised token (SO PIN 12345678, user PIN
    // 30571946, label "Unit"); override to make another.
    virtual std::string CreateArgs() const { return "--serial SN0001 --label Unit"; }
    void SetUp() override;
    void TearDown() override;

    CK_U32 Open(bool readWrite);
    CK_RV32 Login(CK_U32 session, CK_U32 userType, const std::string& pin);

    static constexpr const char* kSoPin = "12345678";
    static constexpr const char* kUserPin = "30571946";
};
