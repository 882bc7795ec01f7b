// The program-wide logger: builds trace records and hands them to the output
// its mode selects. The one instance, g_logger, always writes to the ring.
#pragma once

#include "logger/source/KernelObjectName.h"
#include "logger/source/LogRecord.h"
#include "logger/source/VxShmLogger.h"

#include <atomic>
#include <cstdint>
#include <string>

class ILogger {
public:
    virtual void SetMode(const uint32_t* mode) = 0;
    // textLength: the text's strlen when the caller knows it, else
    // kTextLengthUnknown.
    virtual void Log(uint32_t level, const char* path, uint32_t line, const char* text,
                     size_t textLength = kTextLengthUnknown) = 0;
    virtual ~ILogger() = default;
};

constexpr uint32_t kLogModeRing = 1;
constexpr uint32_t kLogModeFile = 2;
constexpr uint32_t kLogModeFileToo = 3;  // the same file writer as mode 2

class CWinLogger : public ILogger {
public:
    // Mode 1 attaches the ring writer at once.
    explicit CWinLogger(const TraceRingNames& names, uint32_t mode = kLogModeRing);
    ~CWinLogger() override;

    void SetMode(const uint32_t* mode) override;
    void Log(uint32_t level, const char* path, uint32_t line, const char* text,
             size_t textLength = kTextLengthUnknown) override;
    // File writer of modes 2 and 3: appends the raw record to this module's
    // trace file; true when appended.
    bool WriteToFile(const LogRecord* record);

    CVxShmLogger& Shm() { return m_shm; }
    uint32_t Mode() const { return m_mode.load(); }

private:
    CVxShmLogger m_shm;
    std::atomic<uint32_t> m_mode;
};

// The process's logger. Its storage is never destroyed, so threads that
// still trace while the process exits find a valid object that merely drops
// their records once it has detached.
extern CWinLogger& g_logger;
// The ring names g_logger was built with.
const TraceRingNames& GlobalLoggerRingNames();

// The ring g_logger attaches to, asked once before main runs. The library's
// own answer is the user's ring under the built-in names. A program that
// links the logger may define this function to answer for itself: test
// programs give each process a private ring (tests/support), the trace
// viewer, which traces nothing, takes none.
TraceRingNames GlobalLoggerRingChoice();
