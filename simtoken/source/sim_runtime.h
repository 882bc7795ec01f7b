// In-process side of the simulated token: the device bracket, the cached
// state of each device and the handle table.
//
// The bracket of a slot is re-entrant per thread; other threads of the
// process wait for it on a process-private robust mutex, and across
// processes the outermost level holds the device's shared robust mutex
// (see sim_devlock.h). A thread or process that ends while it holds a
// level blocks nobody: the next taker is handed the mutexes as abandoned
// and reads the state again.
//
// Every writer holds the device mutex and bumps the device's generation, so
// the cached state can only go stale between brackets: it is checked once,
// when the outermost level is taken, by comparing the generation with the
// one it was read at. Reads inside a bracket never touch the disk.
//
// A state file put in place by anything other than this library (a copy by
// hand) bumps no generation: it is noticed once an event poll, which looks
// at every state file at least once a second, has seen it; the bracket then
// compares the file's identity with the one the cache was read from.
#pragma once

#include "simtoken/source/sim_codes.h"
#include "simtoken/source/sim_devlock.h"
#include "simtoken/source/sim_state.h"
#include "simtoken/source/sim_store.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sim {

// An injected fault a call took: how it fails, and with which code.
struct TakenFault {
    FaultKind kind = FaultKind::Plain;
    uint32_t code = kErrFailed;
    uint32_t tornBytes = 0;  // Torn: the bytes of the write that reach the file
};

// Takes one level of the slot's bracket for the object's lifetime.
class Bracket {
public:
    explicit Bracket(uint32_t slot);  // slot 1..32; blocks until taken
    ~Bracket();
    Bracket(const Bracket&) = delete;
    Bracket& operator=(const Bracket&) = delete;

    // 0, or the code why the bracket could not be taken (nothing is held).
    uint32_t Result() const { return m_rc; }
    uint32_t Slot() const { return m_slot; }

    LoadKind Kind() const;
    const std::string& CorruptReason() const;
    DeviceState& State();
    const std::string& Root() const;
    // Stores the cached state (generation + 1). On failure the cache is
    // read back from disk, dropping the change, and kErrStorage is returned.
    uint32_t Commit();
    // Counts the call against an injected fault of op: the fault when the
    // call must fail.
    std::optional<TakenFault> TakeFault(Op op);
    // Control tool: stores a whole new state (the device then exists), or
    // removes the device's state.
    uint32_t Store(DeviceState s);
    uint32_t Remove();

private:
    uint32_t m_slot;
    uint32_t m_rc = 0;
};

// Whether the slot's state holds injected faults; only for a thread that
// holds the slot's bracket.
bool FaultsPending(uint32_t slot);

// Tells the bracket of a slot to compare the state file's identity once:
// the event poll saw the file change.
void NoteStateFileChanged(uint32_t slot);

// The slot words of a state root (see sim_devlock.h), mapped once per root
// for the life of the process; invalid while the root does not exist.
SlotWords SlotWordsOf(const std::string& root);
// Moves the slot's word: its state file was replaced or removed, or may
// have been. Called after the change, so that whoever sees the word move
// finds the new file.
void AnnounceSlotChange(const std::string& root, uint32_t slot);

// Explicit bracket levels for Dev_LockDevice / Dev_UnlockDevice, which span
// calls. Release fails when the calling thread does not hold the slot.
uint32_t BracketAcquire(uint32_t slot);
uint32_t BracketRelease(uint32_t slot);

// ---------------------------------------------------------------- calls

// The end of one call of the device table. A fault that lets the call act
// is taken by the call's frame, which defers the fault's code
// (DeferAnswer); the call then does its work and stores it as on success,
// and EndCall gives the deferred code in place of the call's own result,
// whatever that was. A caller that sees a failure closes nothing, so the
// handles the call made meanwhile are closed by EndCall. Every entry of the
// table ends with it (and only frames of entries defer), so nothing
// deferred outlives its call.
uint32_t EndCall(uint32_t rc);
void DeferAnswer(uint32_t code);

// ---------------------------------------------------------------- handles

enum class HandleKind { App, File, Container, Key, SessionKey };

struct HandleRec {
    HandleKind kind = HandleKind::App;
    uint64_t value = 0;
    uint32_t slot = 0;
    uint64_t epoch = 0;        // the token insertion the handle belongs to
    uint64_t appInstance = 0;  // the application it was opened in (not for session keys)
    std::shared_ptr<HandleRec> app;  // the application handle it was opened through
    bool open = true;

    // App: PINs verified through this handle.
    bool userVerified = false;
    bool soVerified = false;

    // File, Container, Key: the object's id; Key: which key.
    uint64_t objectId = 0;
    uint32_t keySpec = 0;
    bool privateKey = false;

    // SessionKey.
    uint32_t algorithm = 0;
    uint8_t key[32] = {};
    uint32_t keyLen = 0;
    bool cbc = false;
    uint8_t iv[16] = {};

    ~HandleRec();
};

std::shared_ptr<HandleRec> NewHandle(HandleKind kind, uint32_t slot);
std::shared_ptr<HandleRec> FindHandle(uint64_t value);
// Closes a handle; closing an application handle also closes every handle
// opened through it. False for an unknown handle.
bool CloseHandleValue(uint64_t value);
// A key handle for (application handle, container, key) is made once and
// handed out again: callers never close key handles.
std::shared_ptr<HandleRec> FindKeyHandle(const std::shared_ptr<HandleRec>& app,
                                         uint64_t containerId, uint32_t keySpec, bool privateKey);
// Session keys are never closed by callers either; the oldest beyond this
// many are dropped.
constexpr size_t kMaxSessionKeys = 1024;
// Forgets every handle of a slot (token removed).
void DropSlotHandles(uint32_t slot);
// True when some open application handle of this process for that
// application has the SO PIN verified.
bool SoVerifiedInProcess(uint32_t slot, uint64_t epoch, uint64_t appInstance);
// Ends the PIN state of every handle of the application (it was deleted).
void ForgetApplication(uint32_t slot, uint64_t appInstance);

}  // namespace sim
