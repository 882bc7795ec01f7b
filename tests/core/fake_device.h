// A device library in the test process: a function table whose entries
// record what they are asked and answer from a small, settable state.
#pragma once

#include "pklib/source/pklib_device.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct FakeDeviceState {
    std::vector<uint32_t> slots;          // what Dev_EnumSlots reports
    bool present[128] = {};               // flags bit 0 of Dev_GetDeviceInfo
    std::deque<std::pair<uint32_t, uint32_t>> events;  // (slot, event) to poll
    std::vector<std::string> calls;       // "lock 1", "unlock 1", "open 1", "close 7"
    uint32_t enumResult = 0;
    uint32_t lockResult = 0;
    uint32_t openResult = 0;
    uint64_t nextApp = 0x100;
    int lockDepth[128] = {};
};

// All access under Mutex(): the event thread polls while tests look.
FakeDeviceState& FakeDevice();
std::mutex& FakeDeviceMutex();
void FakeDeviceReset();
std::vector<std::string> FakeDeviceCalls();
int FakeDeviceLockDepth(uint32_t slot);
void FakeDevicePush(uint32_t slot, uint32_t event);
size_t FakeDevicePending();

uint32_t FakeDeviceGetter(DeviceFunctionList* table);
