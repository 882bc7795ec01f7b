// Device brackets, state caches and handles of the simulated token.
#include "simtoken/source/sim_runtime.h"

#include "simtoken/source/sim_devlock.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sim {

namespace {

struct SlotRuntime {
    // The in-process level: a process-private robust mutex (see Acquire).
    pthread_mutex_t* local = nullptr;

    // The device's lock block, mapped once per root. A forked child shares
    // the mapping, which names the same mutex, but none of its holds.
    DeviceLock lock;
    std::string lockRoot;
    bool held = false;  // a thread of this process holds the device mutex

    // Cache, used only while the bracket is held. It is current while the
    // generation is the one it was read at and no poll saw the state file
    // change behind the library's back.
    std::string root;
    bool rootSet = false;
    LoadKind kind = LoadKind::NoDevice;
    UniqueFd stateFd;
    FileId id;
    DeviceState state;
    std::string why;
    bool cacheCurrent = false;
    uint64_t cacheGeneration = 0;
    std::atomic<bool> recheck{false};
};

SlotRuntime g_slots[kSlotCount];

SlotRuntime& Rt(uint32_t slot) { return g_slots[slot - 1]; }

// getpid() is a system call; the bracket asks on every level, so the value
// is kept and renewed in the child after each fork.
std::atomic<pid_t> g_pid{0};

bool InitLocalMutex(pthread_mutex_t* m)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    const bool ok = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
                    pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// A child of fork() holds no level, whatever threads of the parent held:
// its in-process mutexes start free (the device mutexes stay the parent's,
// and the child waits for them like any other process), and its caches are
// read again.
void AfterForkInChild()
{
    g_pid.store(getpid());
    for (SlotRuntime& rt : g_slots) {
        if (rt.local != nullptr)
            InitLocalMutex(rt.local);
        rt.held = false;
        rt.cacheCurrent = false;
    }
}

// The in-process mutexes live in a mapping that is never unmapped, for the
// same reason as the lock blocks: a thread may hold one while the library
// is unloaded, and the kernel walks that thread's list of held robust
// mutexes when it ends. False when they cannot be set up.
bool LocalMutexesReady()
{
    static const bool ready = [] {
        g_pid.store(getpid());
        void* p = mmap(nullptr, kSlotCount * sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return false;
        auto* mutexes = static_cast<pthread_mutex_t*>(p);
        for (uint32_t i = 0; i < kSlotCount; ++i) {
            if (!InitLocalMutex(&mutexes[i]))
                return false;
        }
        if (pthread_atfork(nullptr, nullptr, AfterForkInChild) != 0)
            return false;
        for (uint32_t i = 0; i < kSlotCount; ++i)
            g_slots[i].local = &mutexes[i];
        return true;
    }();
    return ready;
}

// Bracket levels of the calling thread, per slot. They die with the thread:
// a thread that ends holding a level leaves its mutexes to the kernel,
// which hands them to the next taker as abandoned. A forked child's copy
// of the forking thread's levels is dropped (pid).
struct ThreadLevels {
    pid_t pid = 0;
    uint32_t depth[kSlotCount] = {};
};
thread_local ThreadLevels t_levels;

uint32_t& DepthOf(uint32_t slot)
{
    ThreadLevels& lv = t_levels;
    const pid_t me = g_pid.load(std::memory_order_relaxed);
    if (lv.pid != me) {
        lv = ThreadLevels{};
        lv.pid = me;
    }
    return lv.depth[slot - 1];
}

// The root's slot words, one mapping per root for the life of the process.
std::mutex g_wordsMutex;
std::vector<std::pair<std::string, SlotWords>> g_words;

void DropCache(SlotRuntime& rt)
{
    rt.kind = LoadKind::NoDevice;
    rt.stateFd.Reset();
    rt.id = FileId{};
    rt.state = DeviceState{};
    rt.why.clear();
    rt.cacheCurrent = false;
}

// Called with the bracket held: no writer can change the state meanwhile.
void Refresh(SlotRuntime& rt, uint32_t slot)
{
    if (!rt.lock.Valid()) {
        // No device directory: no device, and nothing to compare.
        DropCache(rt);
        return;
    }
    const uint64_t generation = rt.lock.Generation();
    const bool outsideChange =
        rt.recheck.load(std::memory_order_relaxed) && rt.recheck.exchange(false);
    if (rt.cacheCurrent && generation == rt.cacheGeneration && !outsideChange)
        return;
    FileId cur;
    if (!PathId(StatePath(rt.root, slot), &cur)) {
        DropCache(rt);
        rt.cacheCurrent = true;
        rt.cacheGeneration = generation;
        return;
    }
    rt.cacheCurrent = true;
    rt.cacheGeneration = generation;
    if (rt.stateFd.Valid() && cur == rt.id)
        return;
    const uint64_t oldEpoch = rt.kind == LoadKind::Ok ? rt.state.epoch : 0;
    Loaded l = LoadState(rt.root, slot);
    rt.kind = l.kind;
    rt.stateFd = std::move(l.fd);
    rt.id = l.id;
    rt.state = std::move(l.state);
    rt.why = std::move(l.why);
    if (oldEpoch != 0 && (rt.kind != LoadKind::Ok || rt.state.epoch != oldEpoch))
        DropSlotHandles(slot);
}

void GiveUpLevel(SlotRuntime& rt, uint32_t slot)
{
    DepthOf(slot) = 0;
    pthread_mutex_unlock(rt.local);
}

// Takes the in-process level; the outermost level also takes the device's
// mutex and brings the cache up to date.
//
// The in-process level is a robust mutex rather than a count beside a
// condition variable, so that a thread that ends holding it (pthread_exit,
// cancellation, a thread that took Dev_LockDevice and returned) blocks no
// other thread of the process: the next one is handed the mutex as
// abandoned, just as the next process is handed the device mutex.
uint32_t Acquire(uint32_t slot)
{
    if (slot < 1 || slot > kSlotCount)
        return kErrNoDevice;
    if (!LocalMutexesReady())
        return kErrStorage;
    SlotRuntime& rt = Rt(slot);
    uint32_t& depth = DepthOf(slot);
    if (depth > 0) {
        ++depth;
        return kOk;
    }
    const int rc = pthread_mutex_lock(rt.local);
    if (rc == EOWNERDEAD) {
        // What the dead thread left in the cache is not trusted; the device
        // mutex it may have held is handed on by the kernel as well.
        if (pthread_mutex_consistent(rt.local) != 0) {
            pthread_mutex_unlock(rt.local);
            return kErrStorage;
        }
        rt.held = false;
        rt.cacheCurrent = false;
    } else if (rc != 0) {
        return kErrStorage;
    }
    depth = 1;
    if (!rt.rootSet || !StateRootIs(rt.root)) {
        DropCache(rt);
        rt.root = StateRoot();
        rt.rootSet = true;
    }
    if (rt.lock.Valid() && rt.lockRoot != rt.root)
        rt.lock.Close();  // no thread of this process holds it: we hold the level
    if (!rt.lock.Valid()) {
        // Without a device directory the bracket holds nothing: there is no
        // device to guard. A lock file that cannot be used is an error.
        if (rt.lock.Open(rt.root, slot) == DeviceLock::OpenResult::Refused) {
            GiveUpLevel(rt, slot);
            return kErrStorage;
        }
        rt.lockRoot = rt.root;
    }
    if (rt.lock.Valid()) {
        const DeviceLock::LockResult r = rt.lock.Lock();
        if (r == DeviceLock::LockResult::Failed) {
            GiveUpLevel(rt, slot);
            return kErrStorage;
        }
        rt.held = true;
        // The dead holder may have replaced the state file without telling
        // the slot lists and polls of other processes.
        if (r == DeviceLock::LockResult::Recovered)
            AnnounceSlotChange(rt.root, slot);
    }
    Refresh(rt, slot);
    return kOk;
}

uint32_t Release(uint32_t slot)
{
    if (slot < 1 || slot > kSlotCount)
        return kErrNoDevice;
    uint32_t& depth = DepthOf(slot);
    if (depth == 0)
        return kErrNotLocked;
    if (--depth == 0) {
        SlotRuntime& rt = Rt(slot);
        if (rt.held) {
            rt.lock.Unlock();
            rt.held = false;
        }
        pthread_mutex_unlock(rt.local);
    }
    return kOk;
}

}  // namespace

SlotWords SlotWordsOf(const std::string& root)
{
    std::lock_guard<std::mutex> lk(g_wordsMutex);
    for (const auto& [r, words] : g_words)
        if (r == root)
            return words;
    const SlotWords words = SlotWords::Map(root);
    if (words.Valid())
        g_words.emplace_back(root, words);
    return words;
}

void AnnounceSlotChange(const std::string& root, uint32_t slot)
{
    if (slot < 1 || slot > kSlotCount)
        return;
    const SlotWords words = SlotWordsOf(root);
    if (words.Valid())
        words.Bump(slot);
}

void NoteStateFileChanged(uint32_t slot)
{
    if (slot >= 1 && slot <= kSlotCount)
        Rt(slot).recheck.store(true);
}

// ---------------------------------------------------------------- Bracket

Bracket::Bracket(uint32_t slot) : m_slot(slot) { m_rc = Acquire(slot); }

Bracket::~Bracket()
{
    if (m_rc == kOk)
        Release(m_slot);
}

LoadKind Bracket::Kind() const { return Rt(m_slot).kind; }
const std::string& Bracket::CorruptReason() const { return Rt(m_slot).why; }
DeviceState& Bracket::State() { return Rt(m_slot).state; }
const std::string& Bracket::Root() const { return Rt(m_slot).root; }

uint32_t Bracket::Commit()
{
    SlotRuntime& rt = Rt(m_slot);
    if (rt.kind != LoadKind::Ok)
        return kErrNoToken;
    ++rt.state.generation;
    // Bumped before the file is replaced: a writer that dies in between
    // makes the others read a state that did not change, never miss one.
    rt.lock.BumpGeneration();
    UniqueFd fd;
    FileId id;
    if (!StoreState(rt.root, m_slot, rt.state, &fd, &id)) {
        AnnounceSlotChange(rt.root, m_slot);  // the file may have been replaced all the same
        rt.stateFd.Reset();
        rt.cacheCurrent = false;
        Refresh(rt, m_slot);
        return kErrStorage;
    }
    AnnounceSlotChange(rt.root, m_slot);
    rt.stateFd = std::move(fd);
    rt.id = id;
    rt.cacheCurrent = true;
    rt.cacheGeneration = rt.lock.Generation();
    return kOk;
}

bool FaultsPending(uint32_t slot)
{
    if (slot < 1 || slot > kSlotCount)
        return false;
    const SlotRuntime& rt = Rt(slot);
    return rt.kind == LoadKind::Ok && !rt.state.faults.empty();
}

std::optional<TakenFault> Bracket::TakeFault(Op op)
{
    SlotRuntime& rt = Rt(m_slot);
    if (rt.kind != LoadKind::Ok || rt.state.faults.empty())
        return std::nullopt;
    for (auto it = rt.state.faults.begin(); it != rt.state.faults.end(); ++it) {
        if (it->op != static_cast<uint32_t>(op))
            continue;
        // Every counted call is stored, so that a fault armed for the second
        // of two calls holds across processes too.
        if (it->after > 0) {
            --it->after;
            Commit();
            return std::nullopt;
        }
        const TakenFault taken{it->kind, it->code != 0 ? it->code : kErrFailed, it->tornBytes};
        if (--it->count == 0)
            rt.state.faults.erase(it);
        Commit();  // the fault is used up even when storing fails
        return taken;
    }
    return std::nullopt;
}

uint32_t Bracket::Store(DeviceState s)
{
    SlotRuntime& rt = Rt(m_slot);
    if (!rt.lock.Valid())
        return kErrStorage;  // the device directory must exist, and be locked
    rt.state = std::move(s);
    rt.kind = LoadKind::Ok;
    return Commit();
}

uint32_t Bracket::Remove()
{
    SlotRuntime& rt = Rt(m_slot);
    if (rt.lock.Valid())
        rt.lock.BumpGeneration();
    const bool removed = RemoveState(rt.root, m_slot);
    AnnounceSlotChange(rt.root, m_slot);
    if (!removed) {
        rt.cacheCurrent = false;
        return kErrStorage;
    }
    DropCache(rt);
    if (rt.lock.Valid()) {
        rt.cacheCurrent = true;
        rt.cacheGeneration = rt.lock.Generation();
    }
    return kOk;
}

uint32_t BracketAcquire(uint32_t slot) { return Acquire(slot); }
uint32_t BracketRelease(uint32_t slot) { return Release(slot); }

// ---------------------------------------------------------------- calls

namespace {

// What the call of the device table the thread is in deferred. Entries
// never call other entries, so one per thread is enough. Plain data, so
// that the look every call's end takes costs no initialisation check; the
// handles made while deferred are kept apart.
struct CallState {
    bool deferred;
    uint32_t code;
};
thread_local CallState t_call = {false, 0};

std::vector<uint64_t>& MadeHandles()
{
    thread_local std::vector<uint64_t> made;
    return made;
}

}  // namespace

uint32_t EndCall(uint32_t rc)
{
    CallState& c = t_call;
    if (!c.deferred)
        return rc;
    c.deferred = false;
    for (const uint64_t h : MadeHandles())
        CloseHandleValue(h);
    MadeHandles().clear();
    return c.code;
}

void DeferAnswer(uint32_t code)
{
    t_call.deferred = true;
    t_call.code = code;
}

// ---------------------------------------------------------------- handles

namespace {

std::mutex g_handleMutex;
std::unordered_map<uint64_t, std::shared_ptr<HandleRec>> g_handles;
std::deque<uint64_t> g_sessionKeys;
uint64_t g_nextHandle = 0x1001;

}  // namespace

HandleRec::~HandleRec() { OPENSSL_cleanse(key, sizeof(key)); }

std::shared_ptr<HandleRec> NewHandle(HandleKind kind, uint32_t slot)
{
    auto rec = std::make_shared<HandleRec>();
    rec->kind = kind;
    rec->slot = slot;
    // Reserved first, so that noting the handle cannot fail once it exists.
    const bool deferred = t_call.deferred;
    if (deferred)
        MadeHandles().reserve(MadeHandles().size() + 1);
    std::lock_guard<std::mutex> lk(g_handleMutex);
    rec->value = g_nextHandle++;
    if (deferred)
        MadeHandles().push_back(rec->value);
    g_handles.emplace(rec->value, rec);
    if (kind == HandleKind::SessionKey) {
        g_sessionKeys.push_back(rec->value);
        while (g_sessionKeys.size() > kMaxSessionKeys) {
            g_handles.erase(g_sessionKeys.front());
            g_sessionKeys.pop_front();
        }
    }
    return rec;
}

std::shared_ptr<HandleRec> FindHandle(uint64_t value)
{
    std::lock_guard<std::mutex> lk(g_handleMutex);
    const auto it = g_handles.find(value);
    return it == g_handles.end() ? nullptr : it->second;
}

bool CloseHandleValue(uint64_t value)
{
    std::lock_guard<std::mutex> lk(g_handleMutex);
    const auto it = g_handles.find(value);
    if (it == g_handles.end())
        return false;
    const std::shared_ptr<HandleRec> rec = it->second;
    rec->open = false;
    g_handles.erase(it);
    if (rec->kind == HandleKind::App) {
        for (auto c = g_handles.begin(); c != g_handles.end();) {
            if (c->second->app == rec) {
                c->second->open = false;
                c = g_handles.erase(c);
            } else {
                ++c;
            }
        }
    }
    if (rec->kind == HandleKind::SessionKey) {
        for (auto s = g_sessionKeys.begin(); s != g_sessionKeys.end(); ++s) {
            if (*s == value) {
                g_sessionKeys.erase(s);
                break;
            }
        }
    }
    return true;
}

std::shared_ptr<HandleRec> FindKeyHandle(const std::shared_ptr<HandleRec>& app,
                                         uint64_t containerId, uint32_t keySpec, bool privateKey)
{
    std::lock_guard<std::mutex> lk(g_handleMutex);
    for (const auto& [value, rec] : g_handles) {
        if (rec->kind == HandleKind::Key && rec->app == app && rec->objectId == containerId &&
            rec->keySpec == keySpec && rec->privateKey == privateKey)
            return rec;
    }
    return nullptr;
}

void DropSlotHandles(uint32_t slot)
{
    std::lock_guard<std::mutex> lk(g_handleMutex);
    for (auto it = g_handles.begin(); it != g_handles.end();) {
        if (it->second->slot == slot) {
            it->second->open = false;
            it = g_handles.erase(it);
        } else {
            ++it;
        }
    }
    for (auto s = g_sessionKeys.begin(); s != g_sessionKeys.end();) {
        if (g_handles.find(*s) == g_handles.end())
            s = g_sessionKeys.erase(s);
        else
            ++s;
    }
}

bool SoVerifiedInProcess(uint32_t slot, uint64_t epoch, uint64_t appInstance)
{
    std::lock_guard<std::mutex> lk(g_handleMutex);
    for (const auto& [value, rec] : g_handles) {
        if (rec->kind == HandleKind::App && rec->open && rec->slot == slot &&
            rec->epoch == epoch && rec->appInstance == appInstance && rec->soVerified)
            return true;
    }
    return false;
}

void ForgetApplication(uint32_t slot, uint64_t appInstance)
{
    std::lock_guard<std::mutex> lk(g_handleMutex);
    for (const auto& [value, rec] : g_handles) {
        if (rec->kind == HandleKind::App && rec->slot == slot && rec->appInstance == appInstance) {
            rec->userVerified = false;
            rec->soVerified = false;
        }
    }
}

}  // namespace sim
