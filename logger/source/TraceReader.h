// The reading side of the trace ring, as the outside viewer works it:
// registers as a reader, copies committed slots, then advances the read
// index by compare-and-swap and bumps the progress counter. Copies taken
// while a writer discarded underneath are dropped. Used by talvo-trace and
// by tests that check what was traced.
//
// An observer reads the same records without consuming them: it is not
// registered (writers never wait for it), leaves the read index alone and
// keeps a cursor of its own. Any number of observers and consumers can share
// a ring; each observer sees every record that is not overwritten before it
// gets to it.
#pragma once

#include "logger/source/KernelObjectName.h"
#include "logger/source/LockfreeArrayQueue.h"
#include "logger/source/LogRecord.h"
#include "logger/source/VxShmLogger.h"

#include <cstdint>
#include <string>
#include <vector>

class CTraceReader {
public:
    enum class OpenMode { Existing, OpenOrCreate };
    enum class Role { Consumer, Observer };

    explicit CTraceReader(const TraceRingNames& names);
    ~CTraceReader();
    CTraceReader(const CTraceReader&) = delete;
    CTraceReader& operator=(const CTraceReader&) = delete;

    // 0 when attached (and, as a consumer, registered); else the logger's
    // code (ENOENT: no ring and mode Existing). An observer starts at the
    // oldest record not yet consumed.
    uint32_t Open(OpenMode mode, Role role = Role::Consumer);
    // Unregisters and detaches; the last process to detach removes the ring.
    void Close();
    bool IsOpen() const { return m_handle != nullptr; }

    // Appends up to max committed records to out and consumes them. Returns
    // the number appended (0 also when the copies had to be dropped).
    size_t Read(std::vector<LogRecord>& out, size_t max = 1024);
    // Reads until the ring holds no committed record.
    size_t Drain(std::vector<LogRecord>& out);
    // Records committed and not yet consumed.
    uint32_t Pending() const;
    CLockfreeArrayQueue& Queue() { return m_queue; }

    // Observer: appends up to max records committed from the cursor on and
    // moves the cursor past them; the ring is left as it was. Records that
    // writers overwrote before they could be copied are counted in Lost().
    size_t Peek(std::vector<LogRecord>& out, size_t max = 1024);
    // Observer: moves the cursor to the newest commit, so that only records
    // committed from now on are seen.
    void SkipToNewest();
    uint64_t Lost() const { return m_lost; }

private:
    TraceRingNames m_names;
    ShmHandle* m_handle = nullptr;
    CLockfreeArrayQueue m_queue;
    bool m_registered = false;
    uint32_t m_cursor = 0;  // observer: next index to copy
    uint64_t m_lost = 0;
};

// One line for a record, without the line break:
// "2026-12-26 07:18:27.1234567 pid 4711 tid 4712 L1 path:line text".
// Control characters in path and text are escaped so a record stays on one line.
std::string FormatRecordLine(const LogRecord& record);
