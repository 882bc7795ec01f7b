/*
 * Routes each trace call to the output that the current mode selects, the shared ring or this
 * module's trace file. The ring writer takes the captured fields as they are, while the file
 * branch first builds a complete record on the stack. The mode is atomic, so it may change while
 * other threads log; a value without a case drops the record.
 */
#include "logger/source/WinLogger.h"

#include "logger/source/LogFile.h"
#include "platform/platform.h"

#include <cstring>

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
    // Leaving ring mode does not detach, so a later return to it attaches only when no attachment
    // exists.
    if (*mode == kLogModeRing && !m_shm.Attached())
        m_shm.Attach();
}

void CWinLogger::Log(uint32_t level, const char* path, uint32_t line, const char* text,
                     size_t textLength)
{
    // The ring's record is laid out straight into its slot; only the file
    // writer needs one of its own.
    const LogRecordFields fields = CaptureLogRecordFields(level, path, line, text, textLength);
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
