/*
 * Answers device calls from g_state, which tests set up and inspect through the helpers at the
 * end; FakeDeviceGetter puts the functions into the caller's table. The table functions and most
 * helpers take g_mutex themselves, whereas FakeDevice() returns the bare state and needs the
 * caller to hold it. That lock must be let go before calling anything here that locks, since
 * std::mutex is not recursive.
 */
#include "tests/core/fake_device.h"

#include <cstring>

namespace {

FakeDeviceState g_state;
// Kept outside the state so that FakeDeviceReset can replace the whole state while holding it.
std::mutex g_mutex;

// Takes no lock: its callers already hold g_mutex.
void Record(const std::string& call) { g_state.calls.push_back(call); }

uint32_t PollEvent(uint32_t* slot, uint32_t* event, uint32_t)
{
    // An empty queue also returns 0 and leaves both outputs as they were, so the caller can
    // recognise "no event" only by what it stored there beforehand.
    std::lock_guard lock(g_mutex);
    if (g_state.events.empty())
        return 0;
    *slot = g_state.events.front().first;
    *event = g_state.events.front().second;
    g_state.events.pop_front();
    return 0;
}

uint32_t EnumSlots(uint32_t* ids, uint32_t* count)
{
    std::lock_guard lock(g_mutex);
    if (g_state.enumResult != 0)
        return g_state.enumResult;
    // Read before *count is overwritten. With four slots and room for two, two IDs are written and
    // the count becomes 2; the cap applies with null `ids` as well.
    const uint32_t room = *count;
    uint32_t n = 0;
    for (uint32_t id : g_state.slots) {
        if (ids != nullptr && n < room)
            ids[n] = id;
        ++n;
    }
    *count = n < room ? n : room;
    return 0;
}

uint32_t LockDevice(uint32_t slot, uint8_t* locked)
{
    std::lock_guard lock(g_mutex);
    // Recorded before the result is decided, so a refused lock appears in the calls too, but
    // without raising the depth.
    Record("lock " + std::to_string(slot));
    if (g_state.lockResult != 0)
        return g_state.lockResult;
    *locked = 1;
    if (slot < 128)
        ++g_state.lockDepth[slot];
    return 0;
}

uint32_t UnlockDevice(uint32_t slot, uint8_t)
{
    std::lock_guard lock(g_mutex);
    Record("unlock " + std::to_string(slot));
    if (slot < 128)
        --g_state.lockDepth[slot];
    return 0;
}

uint32_t GetDeviceInfo(uint32_t slot, DeviceInfo* info)
{
    std::lock_guard lock(g_mutex);
    std::memset(info, 0, sizeof(*info));
    if (slot < 128 && g_state.present[slot])
        DevStoreLe32(info->bytes + kDeviceInfoFlagsOffset, kDeviceInfoFlagPresent);
    return 0;
}

uint32_t OpenApplication(uint32_t slot, const char*, DevHandle* app)
{
    std::lock_guard lock(g_mutex);
    Record("open " + std::to_string(slot));
    if (g_state.openResult != 0)
        return g_state.openResult;
    *app = g_state.nextApp++;
    return 0;
}

uint32_t CloseHandle(DevHandle handle)
{
    std::lock_guard lock(g_mutex);
    // The handle is written in decimal: the first one given out, 0x100, appears as "close 256".
    Record("close " + std::to_string(handle));
    return 0;
}

}  // namespace

FakeDeviceState& FakeDevice() { return g_state; }
std::mutex& FakeDeviceMutex() { return g_mutex; }

void FakeDeviceReset()
{
    std::lock_guard lock(g_mutex);
    g_state = FakeDeviceState{};
}

std::vector<std::string> FakeDeviceCalls()
{
    std::lock_guard lock(g_mutex);
    return g_state.calls;
}

int FakeDeviceLockDepth(uint32_t slot)
{
    std::lock_guard lock(g_mutex);
    return g_state.lockDepth[slot];
}

void FakeDevicePush(uint32_t slot, uint32_t event)
{
    std::lock_guard lock(g_mutex);
    g_state.events.emplace_back(slot, event);
}

uint32_t FakeDeviceGetter(DeviceFunctionList* table)
{
    table->PollEvent = &PollEvent;
    table->EnumSlots = &EnumSlots;
    table->LockDevice = &LockDevice;
    table->UnlockDevice = &UnlockDevice;
    table->GetDeviceInfo = &GetDeviceInfo;
    table->OpenApplication = &OpenApplication;
    table->CloseHandle = &CloseHandle;
    return 0;
}

size_t FakeDevicePending()
{
    std::lock_guard lock(g_mutex);
    return g_state.events.size();
}
