#include "logger/source/WinLogger.h"

#include "logger/source/LogFile.h"
#include "logger/source/ThreadIdentity.h"
#include "platform/platform.h"

#include <cstddef>
#include <cstring>

LogRecordFields CaptureLogRecordFields(uint32_t level, const char* path, uint32_t line,
                                       const char* text)
{
    LogRecordFields f;
    f.level = level;
    f.line = line;
    f.processId = TraceProcessId();
    f.threadId = TraceThreadId();
    f.time = plat::UtcFileTime();
    f.counter = static_cast<uint64_t>(plat::MonotonicTicks());
    if (path != nullptr) {
        const size_t n = std::strlen(path);
        const size_t keep = n < kLogPathCapacity ? n : kLogPathCapacity - 1;
        f.path = path + (n - keep);
        f.pathLength = static_cast<uint32_t>(keep);
    }
    if (text != nullptr) {
        f.text = text;
        f.textLength = static_cast<uint32_t>(strnlen(text, kLogTextCapacity - 1));
    }
    return f;
}

namespace {

void PutWord(uint8_t* out, size_t offset, uint32_t value)
{
    std::memcpy(out + offset, &value, sizeof value);
}

// Copies n characters, ends them with a NUL and zeroes the rest of the field.
void PutText(uint8_t* out, size_t offset, size_t capacity, const char* text, size_t n)
{
    if (n != 0)
        std::memcpy(out + offset, text, n);
    std::memset(out + offset + n, 0, capacity - n);
}

}  // namespace

void LayOutLogRecord(uint8_t* out, const LogRecordFields& f)
{
    PutWord(out, offsetof(LogRecord, level), f.level);
    PutText(out, offsetof(LogRecord, path), kLogPathCapacity, f.path, f.pathLength);
    PutWord(out, offsetof(LogRecord, timeLow), static_cast<uint32_t>(f.time));
    PutWord(out, offsetof(LogRecord, timeHigh), static_cast<uint32_t>(f.time >> 32));
    PutWord(out, offsetof(LogRecord, processId), f.processId);
    PutWord(out, offsetof(LogRecord, threadId), f.threadId);
    PutWord(out, offsetof(LogRecord, line), f.line);
    PutText(out, offsetof(LogRecord, text), kLogTextCapacity, f.text, f.textLength);
    PutWord(out, offsetof(LogRecord, counterLow), static_cast<uint32_t>(f.counter));
    PutWord(out, offsetof(LogRecord, counterHigh), static_cast<uint32_t>(f.counter >> 32));
    std::memset(out + offsetof(LogRecord, zero), 0, sizeof(LogRecord::zero));
}
static_assert(offsetof(LogRecord, zero) + sizeof(LogRecord::zero) == kLogRecordSize);

void BuildLogRecord(LogRecord& rec, uint32_t level, const char* path, uint32_t line,
                    const char* text)
{
    LayOutLogRecord(reinterpret_cast<uint8_t*>(&rec),
                    CaptureLogRecordFields(level, path, line, text));
}

CWinLogger::CWinLogger(const TraceRingNames& names, uint32_t mode) : m_shm(names), m_mode(mode)
{
    if (mode == kLogModeRing)
        m_shm.Attach();
}

CWinLogger::~CWinLogger() { m_shm.Detach(); }

void CWinLogger::SetMode(const uint32_t* mode)
{
    if (mode == nullptr)
        return;
    m_mode.store(*mode);
    if (*mode == kLogModeRing && !m_shm.Attached())
        m_shm.Attach();
}

void CWinLogger::Log(uint32_t level, const char* path, uint32_t line, const char* text)
{
    // The ring's record is laid out straight into its slot; only the file
    // writer needs one of its own.
    const LogRecordFields fields = CaptureLogRecordFields(level, path, line, text);
    switch (m_mode.load()) {
    case kLogModeRing:
        m_shm.Write(fields);
        break;
    case kLogModeFile:
    case kLogModeFileToo: {
        LogRecord rec;
        LayOutLogRecord(reinterpret_cast<uint8_t*>(&rec), fields);
        WriteToFile(&rec);
        break;
    }
    default:
        break;
    }
}

bool CWinLogger::WriteToFile(const LogRecord* record)
{
    if (record == nullptr)
        return false;
    static const int anchor = 0;
    const std::string name = LogFileNameFor(plat::ModulePathOf(&anchor));
    if (name.empty())
        return false;
    return AppendLogRecord(DefaultLogDirectory(), name, *record);
}
