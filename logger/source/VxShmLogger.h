// The ring writer: attaches this process to the shared trace ring and
// publishes records into it without taking a lock.
#pragma once

#include "logger/source/KernelObjectName.h"
#include "logger/source/LockfreeArrayQueue.h"
#include "logger/source/LogRecord.h"
#include "platform/platform.h"
#include "platform/shm_hold.h"

#include <atomic>
#include <cstdint>
#include <memory>

// Codes of the logger; they never leave it.
constexpr uint32_t kLogOk = 0;
constexpr uint32_t kLogLockFailed = 0xE0600001;
constexpr uint32_t kLogNoMemory = 0xE0600002;
constexpr uint32_t kLogRingRefused = 0xE0600003;
constexpr uint32_t kLogBadArgument = 0xE0600007;

// One opened ring mapping. The hold keeps the ring alive while this process
// is attached; the last holder to detach removes it. Nothing past the header
// is touched without asking the backing first.
struct ShmHandle {
    plat::SharedMemory mapping;
    std::unique_ptr<CRingBacking> backing;
    plat::ShmHold hold;
    uint8_t* view = nullptr;
    uint32_t dataSize = 0;  // the mapping's size less its size word
    bool created = false;
};

// Opens the ring `name` (a POSIX shared-memory name), or with a non-zero
// regionSize creates it when missing. An opened ring must be exactly as
// large as its size word says. A new ring takes pages only for its header;
// the rest comes as records need it. Callers hold the ring's NamedLock.
// Result: 0, kLogBadArgument, kLogNoMemory, kLogRingRefused or an errno value
// (ENOSPC: the file system has no room for the ring or its header).
uint32_t ShmOpenOrCreate(const char* name, uint32_t regionSize, ShmHandle** out);

struct ShmCloseOptions {
    bool removeIfLast = false;  // remove the ring when no other process holds it
};
// Closes and frees the record; *removed tells whether the ring was removed.
uint32_t ShmClose(ShmHandle* handle, ShmCloseOptions options = {}, bool* removed = nullptr);

class CVxShmLogger {
public:
    explicit CVxShmLogger(const TraceRingNames& names);
    virtual ~CVxShmLogger();
    CVxShmLogger(const CVxShmLogger&) = delete;
    CVxShmLogger& operator=(const CVxShmLogger&) = delete;

    bool Attach();
    bool Detach();
    bool Write(const LogRecord* record);
    // Lays the record out straight into its slot.
    bool Write(const LogRecordFields& fields);

    bool Attached() const { return m_attached.load(); }
    // Whether the last successful Attach created the ring.
    bool CreatedRing() const { return m_created; }
    const TraceRingNames& Names() const { return m_names; }
    CLockfreeArrayQueue* Queue() const { return m_queue.get(); }

private:
    bool WriteAttached(CLockfreeArrayQueue::SlotFill fill, const void* context);

    TraceRingNames m_names;  // the ring and the logger lock that guards it
    ShmHandle* m_handle = nullptr;
    std::atomic<bool> m_attached{false};
    bool m_created = false;
    std::unique_ptr<CLockfreeArrayQueue> m_queue;
    // Writes under way; detach unmaps only once none is left.
    std::atomic<uint32_t> m_writersInFlight{0};
};

// A writer waits at most this long for a reader to make room, then discards.
constexpr int64_t kWriteWaitMaxTicks = 100 * 10000;  // 100 ms
// How long detach waits for writes under way before leaving the view mapped.
constexpr uint32_t kDetachDrainMs = 500;
