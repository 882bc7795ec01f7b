// Frames of the simulated device's operations, and its slot-wide ones:
// events, slot list, bracket, device information, random numbers.
#include "simtoken/source/sim_crypto.h"
#include "simtoken/source/sim_ops.h"

#include <cstring>
#include <mutex>

namespace sim {

// ---------------------------------------------------------------- frames

SlotOp::SlotOp(Op op, uint32_t slot, bool needToken)
{
    if (slot < 1 || slot > kSlotCount) {
        rc = kErrNoDevice;
        return;
    }
    br = std::make_unique<Bracket>(slot);
    if ((rc = br->Result()) != kOk)
        return;
    if (br->Kind() == LoadKind::NoDevice) {
        rc = kErrNoDevice;
        return;
    }
    if (needToken && (br->Kind() != LoadKind::Ok || !br->State().present)) {
        rc = kErrNoToken;
        return;
    }
    st = br->Kind() == LoadKind::Ok ? &br->State() : nullptr;
    br->TakeFault(op, &rc);
}

HandleOp::HandleOp(Op op, uint64_t handle, HandleKind kind)
{
    rec = FindHandle(handle);
    if (!rec || rec->kind != kind) {
        rc = kErrInvalidHandle;
        return;
    }
    br = std::make_unique<Bracket>(rec->slot);
    if ((rc = br->Result()) != kOk)
        return;
    if (br->Kind() != LoadKind::Ok || !br->State().present) {
        rc = br->Kind() == LoadKind::NoDevice ? kErrInvalidHandle : kErrNoToken;
        return;
    }
    st = &br->State();
    if (!rec->open || rec->epoch != st->epoch) {
        rc = kErrInvalidHandle;
        return;
    }
    if (kind != HandleKind::SessionKey) {
        if (!st->app || st->app->instanceId != rec->appInstance) {
            rc = kErrInvalidHandle;
            return;
        }
        app = &*st->app;
    }
    br->TakeFault(op, &rc);
}

SimFile* FindFileById(SimApp& app, uint64_t id)
{
    for (SimFile& f : app.files)
        if (f.id == id)
            return &f;
    return nullptr;
}

SimContainer* FindContainerById(SimApp& app, uint64_t id)
{
    for (SimContainer& c : app.containers)
        if (c.id == id)
            return &c;
    return nullptr;
}

bool Fits(const DeviceState& s, uint64_t addBytes, uint64_t freedBytes)
{
    const uint64_t used = UsedMemory(s);
    return used - std::min(used, freedBytes) + addBytes <= s.totalMemory;
}

uint32_t WriteNameList(const std::vector<const std::string*>& names, char* buffer,
                       uint32_t* length)
{
    if (length == nullptr)
        return kErrInvalidArg;
    uint64_t needed = 1;
    for (const std::string* n : names)
        needed += n->size() + 1;
    if (buffer == nullptr) {
        *length = static_cast<uint32_t>(needed);
        return kOk;
    }
    if (*length < needed) {
        *length = static_cast<uint32_t>(needed);
        return kErrBufferTooSmall;
    }
    char* p = buffer;
    for (const std::string* n : names) {
        std::memcpy(p, n->data(), n->size());
        p += n->size();
        *p++ = 0;
    }
    *p = 0;
    *length = static_cast<uint32_t>(needed);
    return kOk;
}

// ---------------------------------------------------------------- events

namespace {

// What the poll last read of each slot, and what it last reported. Poll
// reads the state files without the device lock: a state file is replaced
// by rename, never rewritten, so any file opened is a whole one.
struct PollSlot {
    UniqueFd fd;
    FileId id;
    bool present = false;
    uint64_t epoch = 0;
    bool seenPresent = false;  // as last reported to this process
    uint64_t seenEpoch = 0;
};

std::mutex g_pollMutex;
PollSlot g_poll[kSlotCount];
std::string g_pollRoot;
bool g_pollRootSet = false;

void ReadPresence(const std::string& root, uint32_t slot, PollSlot& p)
{
    FileId id;
    if (!PathId(StatePath(root, slot), &id)) {
        if (p.fd.Valid())
            NoteStateFileChanged(slot);
        p.fd.Reset();
        p.present = false;
        return;
    }
    if (p.fd.Valid() && id == p.id)
        return;
    NoteStateFileChanged(slot);
    Loaded l = LoadState(root, slot);
    p.fd = std::move(l.fd);
    p.id = l.id;
    p.present = l.kind == LoadKind::Ok && l.state.present;
    p.epoch = l.state.epoch;
}

}  // namespace

void Sim_RestartEvents()
{
    std::lock_guard<std::mutex> lk(g_pollMutex);
    for (PollSlot& p : g_poll)
        p.seenPresent = false;
}

uint32_t Sim_PollEvent(uint32_t* slot, uint32_t* event, uint32_t /*reserved*/)
{
    if (slot == nullptr || event == nullptr)
        return kErrInvalidArg;
    std::lock_guard<std::mutex> lk(g_pollMutex);
    const std::string root = StateRoot();
    if (!g_pollRootSet || root != g_pollRoot) {
        for (PollSlot& p : g_poll)
            p = PollSlot{};
        g_pollRoot = root;
        g_pollRootSet = true;
    }
    for (uint32_t s = 1; s <= kSlotCount; ++s) {
        PollSlot& p = g_poll[s - 1];
        ReadPresence(root, s, p);
        // A token taken out and put back between two polls comes back with
        // a new epoch: report its removal first, the insertion next time.
        if (p.seenPresent && (!p.present || p.epoch != p.seenEpoch)) {
            p.seenPresent = false;
            *slot = s;
            *event = kDevEventRemoved;
            return kOk;
        }
        if (!p.seenPresent && p.present) {
            p.seenPresent = true;
            p.seenEpoch = p.epoch;
            *slot = s;
            *event = kDevEventInserted;
            return kOk;
        }
    }
    *slot = 0;
    *event = kDevEventNone;
    return kOk;
}

// ---------------------------------------------------------------- slots

uint32_t Sim_EnumSlots(uint32_t* ids, uint32_t* count)
{
    if (count == nullptr)
        return kErrInvalidArg;
    const std::string root = StateRoot();
    uint32_t found[kSlotCount];
    uint32_t n = 0;
    for (uint32_t s = 1; s <= kSlotCount; ++s) {
        FileId id;
        if (!root.empty() && PathId(StatePath(root, s), &id))
            found[n++] = s;
    }
    if (ids == nullptr) {
        *count = n;
        return kOk;
    }
    if (*count < n) {
        *count = n;
        return kErrBufferTooSmall;
    }
    std::memcpy(ids, found, n * sizeof(uint32_t));
    *count = n;
    return kOk;
}

uint32_t Sim_LockDevice(uint32_t slot, uint8_t* locked)
{
    if (locked == nullptr)
        return kErrInvalidArg;
    const uint32_t rc = BracketAcquire(slot);
    if (rc != kOk)
        return rc;
    uint32_t fault = kOk;
    if (FaultsPending(slot)) {
        Bracket inner(slot);
        if (inner.Result() == kOk)
            inner.TakeFault(Op::LockDevice, &fault);
    }
    if (fault != kOk) {
        BracketRelease(slot);
        return fault;
    }
    *locked = 1;
    return kOk;
}

uint32_t Sim_UnlockDevice(uint32_t slot, uint8_t /*locked*/) { return BracketRelease(slot); }

uint32_t Sim_GetDeviceInfo(uint32_t slot, DeviceInfo* info)
{
    if (info == nullptr)
        return kErrInvalidArg;
    SlotOp f(Op::GetDeviceInfo, slot, false);
    if (f.rc != kOk)
        return f.rc;
    std::memset(info->bytes, 0, sizeof(info->bytes));
    // An absent token, or one whose state cannot be read, reads as "no
    // token" with success: the callers learn presence from the flag.
    if (f.st == nullptr || !f.st->present)
        return kOk;
    std::memcpy(info->bytes + kDeviceInfoSerialOffset, f.st->serial.data(),
                std::min<size_t>(f.st->serial.size(), kDeviceInfoSerialMax));
    DevStoreLe32(info->bytes + kDeviceInfoTotalMemOffset, f.st->totalMemory);
    DevStoreLe32(info->bytes + kDeviceInfoFreeMemOffset, FreeMemory(*f.st));
    DevStoreLe32(info->bytes + kDeviceInfoFlagsOffset, kDeviceInfoFlagPresent);
    return kOk;
}

uint32_t Sim_GenRandom(uint32_t slot, uint8_t* buffer, uint32_t length)
{
    SlotOp f(Op::GenRandom, slot, true);
    if (f.rc != kOk)
        return f.rc;
    if (length > 0 && buffer == nullptr)
        return kErrInvalidArg;
    return RandomBytes(buffer, length) ? kOk : kErrFailed;
}

uint32_t Sim_DeviceControl(uint32_t slot, uint32_t code, void* /*data*/, uint32_t /*length*/)
{
    SlotOp f(Op::DeviceControl, slot, true);
    if (f.rc != kOk)
        return f.rc;
    return code == kDevControlInitDone ? kOk : kErrInvalidArg;
}

uint32_t Sim_CloseHandle(DevHandle handle)
{
    return CloseHandleValue(handle) ? kOk : kErrInvalidHandle;
}

}  // namespace sim
