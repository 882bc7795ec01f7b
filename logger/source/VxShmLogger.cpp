#include "logger/source/VxShmLogger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

uint32_t ErrorOf(plat::SharedMemory::Result r)
{
    switch (r) {
    case plat::SharedMemory::Result::Ok:
        return kLogOk;
    case plat::SharedMemory::Result::NotFound:
        return ENOENT;
    case plat::SharedMemory::Result::Exists:
        return EEXIST;
    case plat::SharedMemory::Result::Refused:
        return kLogRingRefused;
    case plat::SharedMemory::Result::NoSpace:
        return ENOSPC;
    case plat::SharedMemory::Result::Error:
        break;
    }
    return EIO;
}

uint32_t SizeWord(const plat::SharedMemory& m)
{
    uint32_t w = 0;
    std::memcpy(&w, m.Data(), sizeof w);
    return w;
}

}  // namespace

uint32_t ShmOpenOrCreate(const char* name, uint32_t regionSize, ShmHandle** out)
{
    if (name == nullptr || out == nullptr)
        return kLogBadArgument;
    auto* h = new (std::nothrow) ShmHandle;
    if (h == nullptr)
        return kLogNoMemory;

    plat::SharedMemory::Result r = h->mapping.Open(name, 0);
    if (r == plat::SharedMemory::Result::NotFound && regionSize != 0) {
        r = h->mapping.Create(name, static_cast<size_t>(regionSize) + 4);
        h->created = r == plat::SharedMemory::Result::Ok;
    }
    if (r == plat::SharedMemory::Result::Ok) {
        h->backing.reset(new (std::nothrow) CRingBacking(h->mapping));
        if (!h->backing)
            r = plat::SharedMemory::Result::Error;
    }
    // Even an opened ring gets its header backed before it is read: a ring
    // whose creator died before backing it has a hole there, and reading a
    // hole faults as well when the file system is full.
    if (r == plat::SharedMemory::Result::Ok &&
        !h->backing->Ensure(0, std::min<size_t>(h->mapping.Size(), 4 + kRingHeaderSize)))
        r = plat::SharedMemory::Result::NoSpace;
    if (r == plat::SharedMemory::Result::Ok && h->created) {
        const uint32_t total = regionSize + 4;
        std::memcpy(h->mapping.Data(), &total, sizeof total);
    }
    if (r != plat::SharedMemory::Result::Ok) {
        if (h->created)
            plat::SharedMemory::Unlink(name);
        delete h;
        return ErrorOf(r);
    }
    // The size word must tell the truth about the object: a short object
    // would fault on the first slot beyond its end.
    if (h->mapping.Size() < 4 || SizeWord(h->mapping) != h->mapping.Size()) {
        delete h;
        return kLogRingRefused;
    }
    if (!h->hold.Take(name, h->mapping.Fd())) {
        if (h->created)
            plat::SharedMemory::Unlink(name);
        delete h;
        return EIO;
    }
    h->view = static_cast<uint8_t*>(h->mapping.Data());
    h->dataSize = static_cast<uint32_t>(h->mapping.Size() - 4);
    *out = h;
    return kLogOk;
}

uint32_t ShmClose(ShmHandle* handle, ShmCloseOptions options, bool* removed)
{
    if (removed != nullptr)
        *removed = false;
    if (handle == nullptr || handle->view == nullptr)
        return kLogBadArgument;
    handle->mapping.Close();
    const bool gone = options.removeIfLast ? handle->hold.ReleaseAndRemoveIfLast()
                                           : (handle->hold.Release(), false);
    if (removed != nullptr)
        *removed = gone;
    delete handle;
    return kLogOk;
}

CVxShmLogger::CVxShmLogger(const TraceRingNames& names)
    : m_names(names), m_queue(new (std::nothrow) CLockfreeArrayQueue)
{
}

CVxShmLogger::~CVxShmLogger() { Detach(); }

bool CVxShmLogger::Attach()
{
    if (!m_queue || !m_names.Enabled())
        return false;
    // Failures are not traced: they happen while no ring is attached, where
    // a trace reaches nobody (and the reader tools carry no global logger).
    plat::NamedLock lock;
    if (!lock.Acquire(m_names.lock))
        return false;
    if (m_attached.load())
        return true;
    if (m_handle != nullptr) {
        // Left mapped by an earlier detach that could not wait for its writers.
        return false;
    }

    ShmHandle* h = nullptr;
    bool existed = true;
    uint32_t rc = ShmOpenOrCreate(m_names.ring.c_str(), 0, &h);
    if (rc == ENOENT) {
        existed = false;
        rc = ShmOpenOrCreate(m_names.ring.c_str(), kRingRegionSize, &h);
        if (rc != kLogOk) {
            // No ring exists under the name, so nothing needs its lock.
            lock.Release(true);
            return false;
        }
    }
    if (rc != kLogOk || h == nullptr)
        return false;
    if (!m_queue->Attach(h->view + 4, h->dataSize, kRingCapacity, existed, h->backing.get())) {
        ShmClose(h, {.removeIfLast = !existed});
        return false;
    }
    m_handle = h;
    m_created = h->created;
    m_attached.store(true);
    return true;
}

bool CVxShmLogger::Detach()
{
    if (!m_attached.load() || !m_queue)
        return false;
    plat::NamedLock lock;
    lock.Acquire(m_names.lock);
    if (!m_attached.exchange(false))
        return false;

    // A writer counts itself in before it looks at the attached flag, and the
    // flag is cleared before the count is read: once the count is seen at 0
    // no writer can still reach the view.
    bool drained = false;
    for (uint32_t waited = 0;; ++waited) {
        if (m_writersInFlight.load() == 0) {
            drained = true;
            break;
        }
        if (waited >= kDetachDrainMs)
            break;
        plat::SleepMs(1);
    }
    bool removed = false;
    if (drained) {
        m_queue->Detach();
        ShmClose(m_handle, {.removeIfLast = true}, &removed);
        m_handle = nullptr;
    } else {
        // Keep the view, its descriptor and backing (and the queue's binding)
        // for the writers still in it.
        ShmHandle* h = m_handle;
        h->mapping.Abandon();
        removed = h->hold.ReleaseAndRemoveIfLast();
    }
    lock.Release(removed);
    return true;
}

bool CVxShmLogger::Write(const LogRecord* record)
{
    if (record == nullptr)
        return false;
    m_writersInFlight.fetch_add(1);
    const bool ok = m_attached.load() && m_queue &&
                    WriteAttached([](uint8_t* slot, const void* r) {
                        std::memcpy(slot, r, kLogRecordSize);
                    }, record);
    m_writersInFlight.fetch_sub(1);
    return ok;
}

bool CVxShmLogger::Write(const LogRecordFields& fields)
{
    m_writersInFlight.fetch_add(1);
    const bool ok = m_attached.load() && m_queue &&
                    WriteAttached([](uint8_t* slot, const void* f) {
                        LayOutLogRecordOver(slot, *static_cast<const LogRecordFields*>(f));
                    }, &fields);
    m_writersInFlight.fetch_sub(1);
    return ok;
}

// When the ring is full: nobody reading means the oldest records go; a
// reader that makes progress is waited for; a reader whose counter stays put
// for 100 sleeps, or a wait longer than kWriteWaitMaxTicks in all, counts as
// gone: records are discarded and its registration is cleared. Nothing is
// printed: this runs inside the caller's process.
bool CVxShmLogger::WriteAttached(CLockfreeArrayQueue::SlotFill fill, const void* context)
{
    CLockfreeArrayQueue& q = *m_queue;
    ShmRingHeader* h = q.Header();
    // The header's line moves between the writers and the reader. Asking
    // for it writable at once, as the claim needs it, saves fetching it for
    // the first load and again for the compare-and-swap.
    __builtin_prefetch(h, 1, 3);
    auto progress = [&] { return q.Valid() ? HeaderWord(h->progress).load() : 0u; };
    uint32_t p = progress();
    int r = q.Push(fill, context);
    if (r != CLockfreeArrayQueue::kFull)
        return r == CLockfreeArrayQueue::kStored;

    const int64_t start = plat::MonotonicTicks();
    uint32_t stalls = 0;
    while (r == CLockfreeArrayQueue::kFull) {
        const uint32_t readers = q.Valid() ? HeaderWord(h->readers).load() : 0;
        if (!q.Valid() || readers == 0) {
            q.Discard(kDiscardBatch);
        } else {
            const uint32_t now = progress();
            bool giveUp = plat::MonotonicTicks() - start >= kWriteWaitMaxTicks;
            if (!giveUp && now != p) {
                plat::YieldThread();
                p = now;
                stalls = 0;
            } else if (!giveUp && ++stalls <= 100) {
                plat::SleepMs(1);
            } else {
                giveUp = true;
            }
            if (giveUp) {
                stalls = 0;
                q.Discard(kDiscardBatch);
                uint32_t expected = readers;
                HeaderWord(h->readers).compare_exchange_strong(expected, 0);
            }
        }
        r = q.Push(fill, context);
    }
    return r == CLockfreeArrayQueue::kStored;
}
