// Frames of the simulated device's operations, and its slot-wide ones:
// events, slot list, bracket, device information, random numbers.
#include "simtoken/source/sim_crypto.h"
#include "simtoken/source/sim_ops.h"

#include <time.h>

#include <cstring>
#include <mutex>

namespace sim {

// ---------------------------------------------------------------- frames

namespace {

// The last step of a frame: the fault the call takes, if any. A plain one
// fails the call before its work. One that lets the call act defers its
// code to the end of the call (EndCall), after the work is stored, and a
// torn one also gives the bytes of a write that reach the file. A call
// that stores nothing has nothing to let through: it fails plainly, so that
// no handle an open would make is left behind.
uint32_t TakeFrameFault(Bracket& br, Op op, std::optional<uint32_t>* tornBytes)
{
    const std::optional<TakenFault> t = br.TakeFault(op);
    if (!t)
        return kOk;
    if (t->kind == FaultKind::Plain || !OpStoresChange(op))
        return t->code;
    DeferAnswer(t->code);
    if (t->kind == FaultKind::Torn && tornBytes != nullptr)
        *tornBytes = t->tornBytes;
    return kOk;
}

}  // namespace

SlotOp::SlotOp(Op op, uint32_t slot, bool needToken)
{
    if (slot < 1 || slot > kSlotCount) {
        rc = kErrNoDevice;
        return;
    }
    br.emplace(slot);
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
    rc = TakeFrameFault(*br, op, nullptr);
}

HandleOp::HandleOp(Op op, uint64_t handle, HandleKind kind)
{
    rec = FindHandle(handle);
    if (!rec || rec->kind != kind) {
        rc = kErrInvalidHandle;
        return;
    }
    br.emplace(rec->slot);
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
    rc = TakeFrameFault(*br, op, &torn);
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

// When a process must look at a slot's state file again: when the slot's
// word moved (another process, or this one, changed the file), and in any
// case once a second, for files replaced by hand, which move no word. When
// the root's words cannot be mapped, every pass looks at every slot. One
// watch per user of it, each under its own mutex.
class SlotWatch {
public:
    enum class Why { NotDue, Moved, Periodic };

    // Starts a pass; true when the root is another one than in the last
    // pass (everything seen under the old one is forgotten).
    bool Begin()
    {
        const bool newRoot = !m_rootSet || !StateRootIs(m_root);
        if (newRoot) {
            m_root = StateRoot();
            m_rootSet = true;
            m_words = SlotWords();
            m_anyKnown = false;
            m_scanned = false;
            for (Seen& s : m_seen)
                s = Seen{};
        }
        if (!m_words.Valid() && !m_root.empty())
            m_words = SlotWordsOf(m_root);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        m_nowMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
        m_periodic = !m_words.Valid() || !m_scanned || m_nowMs - m_lastScanMs >= kScanIntervalMs;
        m_quiet = false;
        if (m_words.Valid()) {
            m_anyNow = m_words.AnySlot();
            m_quiet = !m_periodic && m_anyKnown && m_anyNow == m_any;
        }
        return newRoot;
    }

    // The pass has been over every slot: what it saw counts as seen. A pass
    // that stopped early (a poll reporting an event) leaves the slots it did
    // not reach due for the next one.
    void End()
    {
        if (m_words.Valid()) {
            m_any = m_anyNow;
            m_anyKnown = true;
        }
        if (m_periodic) {
            m_scanned = true;
            m_lastScanMs = m_nowMs;
        }
    }

    // No slot is due in this pass: no word moved and no periodic look.
    bool Quiet() const { return m_quiet; }

    const std::string& Root() const { return m_root; }

    // The word is read before the file is looked at: a change made after
    // the look moves the word after it, and the next pass looks again.
    Why Due(uint32_t slot)
    {
        if (m_quiet)
            return Why::NotDue;
        Seen& s = m_seen[slot - 1];
        if (m_words.Valid()) {
            const uint64_t w = m_words.Load(slot);
            const bool moved = !s.known || w != s.word;
            s.word = w;
            s.known = true;
            if (moved)
                return Why::Moved;
        }
        return m_periodic ? Why::Periodic : Why::NotDue;
    }

    // A periodic look found the file changed although no word had moved:
    // moves it, so that the other processes look too.
    void Unannounced(uint32_t slot)
    {
        if (m_words.Valid())
            m_words.Bump(slot);
    }

private:
    static constexpr int64_t kScanIntervalMs = 1000;
    struct Seen {
        bool known = false;
        uint64_t word = 0;
    };
    std::string m_root;
    bool m_rootSet = false;
    SlotWords m_words;
    Seen m_seen[kSlotCount];
    bool m_anyKnown = false;
    uint64_t m_any = 0;     // the any-slot word as of the last whole pass
    uint64_t m_anyNow = 0;  // as read by this pass
    bool m_scanned = false;
    bool m_periodic = true;
    bool m_quiet = false;
    int64_t m_nowMs = 0;
    int64_t m_lastScanMs = 0;
};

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
SlotWatch g_pollWatch;
PollSlot g_poll[kSlotCount];

// True when the state file is another one than last time (or went away).
bool ReadPresence(const std::string& root, uint32_t slot, PollSlot& p)
{
    FileId id;
    if (root.empty() || !PathId(StatePath(root, slot), &id)) {
        const bool changed = p.fd.Valid();
        if (changed)
            NoteStateFileChanged(slot);
        p.fd.Reset();
        p.present = false;
        return changed;
    }
    if (p.fd.Valid() && id == p.id)
        return false;
    NoteStateFileChanged(slot);
    Loaded l = LoadState(root, slot);
    p.fd = std::move(l.fd);
    p.id = l.id;
    p.present = l.kind == LoadKind::Ok && l.state.present;
    p.epoch = l.state.epoch;
    return true;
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
    if (g_pollWatch.Begin()) {
        for (PollSlot& p : g_poll)
            p = PollSlot{};
    }
    const std::string& root = g_pollWatch.Root();
    for (uint32_t s = 1; s <= kSlotCount; ++s) {
        PollSlot& p = g_poll[s - 1];
        const SlotWatch::Why why = g_pollWatch.Due(s);
        if (why != SlotWatch::Why::NotDue && ReadPresence(root, s, p) &&
            why == SlotWatch::Why::Periodic)
            g_pollWatch.Unannounced(s);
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
    g_pollWatch.End();
    *slot = 0;
    *event = kDevEventNone;
    return kOk;
}

// ---------------------------------------------------------------- slots

namespace {

// Which slots have a state file, as last looked at, and the list of them.
struct ListedSlot {
    bool exists = false;
    FileId id;
};

std::mutex g_listMutex;
SlotWatch g_listWatch;
ListedSlot g_listed[kSlotCount];
uint32_t g_listIds[kSlotCount];
uint32_t g_listCount = 0;

}  // namespace

uint32_t Sim_EnumSlots(uint32_t* ids, uint32_t* count)
{
    if (count == nullptr)
        return kErrInvalidArg;
    uint32_t found[kSlotCount];
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> lk(g_listMutex);
        if (g_listWatch.Begin()) {
            for (ListedSlot& l : g_listed)
                l = ListedSlot{};
        }
        const std::string& root = g_listWatch.Root();
        if (g_listWatch.Quiet()) {
            n = g_listCount;
            std::memcpy(found, g_listIds, n * sizeof(uint32_t));
        }
        for (uint32_t s = 1; s <= kSlotCount && !g_listWatch.Quiet(); ++s) {
            ListedSlot& l = g_listed[s - 1];
            const SlotWatch::Why why = g_listWatch.Due(s);
            if (why != SlotWatch::Why::NotDue) {
                FileId id;
                const bool exists = !root.empty() && PathId(StatePath(root, s), &id);
                if (why == SlotWatch::Why::Periodic && (exists != l.exists || id != l.id))
                    g_listWatch.Unannounced(s);
                l.exists = exists;
                l.id = exists ? id : FileId{};
            }
            if (l.exists)
                found[n++] = s;
        }
        g_listWatch.End();
        g_listCount = n;
        std::memcpy(g_listIds, found, n * sizeof(uint32_t));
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
    // The bracket stores nothing: every fault of it is a plain failure, and
    // a failed lock holds nothing.
    uint32_t fault = kOk;
    if (FaultsPending(slot)) {
        Bracket inner(slot);
        if (inner.Result() == kOk) {
            if (const std::optional<TakenFault> t = inner.TakeFault(Op::LockDevice))
                fault = t->code;
        }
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
