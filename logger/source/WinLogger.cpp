#include "logger/source/WinLogger.h"

#include "logger/source/LogFile.h"
#include "platform/platform.h"

#include <cstring>

void BuildLogRecord(LogRecord& rec, uint32_t level, const char* path, uint32_t line,
                    const char* text)
{
    rec.level = level;
    rec.processId = plat::ProcessId();
    rec.threadId = plat::ThreadId();
    rec.line = line;
    const uint64_t now = plat::UtcFileTime();
    rec.timeLow = static_cast<uint32_t>(now);
    rec.timeHigh = static_cast<uint32_t>(now >> 32);
    const auto counter = static_cast<uint64_t>(plat::MonotonicTicks());
    rec.counterLow = static_cast<uint32_t>(counter);
    rec.counterHigh = static_cast<uint32_t>(counter >> 32);
    if (path != nullptr) {
        const size_t n = std::strlen(path);
        const size_t keep = n < kLogPathCapacity ? n : kLogPathCapacity - 1;
        std::memcpy(rec.path, path + (n - keep), keep);
        rec.path[keep] = '\0';
    }
    if (text != nullptr) {
        const size_t n = strnlen(text, kLogTextCapacity - 1);
        std::memcpy(rec.text, text, n);
        rec.text[n] = '\0';
    }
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
    LogRecord rec;
    std::memset(&rec, 0, sizeof rec);
    BuildLogRecord(rec, level, path, line, text);
    switch (m_mode.load()) {
    case kLogModeRing:
        m_shm.Write(&rec);
        break;
    case kLogModeFile:
    case kLogModeFileToo:
        WriteToFile(&rec);
        break;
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
