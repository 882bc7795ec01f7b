// The reading side of the trace ring, as the outside viewer works it:
// registers as a reader, copies committed slots, then advances the read
// index by compare-and-swap and bumps the progress counter. Copies taken
// while a writer discarded underneath are dropped. Used by talvo-trace and
// by tests that check what was traced.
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

    explicit CTraceReader(const TraceRingNames& names);
    ~CTraceReader();
    CTraceReader(const CTraceReader&) = delete;
    CTraceReader& operator=(const CTraceReader&) = delete;

    // 0 when attached and registered; else the logger's code (ENOENT: no
    // ring and mode Existing).
    uint32_t Open(OpenMode mode);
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

private:
    TraceRingNames m_names;
    ShmHandle* m_handle = nullptr;
    CLockfreeArrayQueue m_queue;
    bool m_registered = false;
};

// One line for a record, without the line break:
// "2026-12-26 07:18:27.1234567 pid 4711 tid 4712 L1 path:line text".
// Control characters in path and text are escaped so a record stays on one line.
std::string FormatRecordLine(const LogRecord& record);
