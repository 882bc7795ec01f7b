// The trace functions and the process's one logger.
#include "logger/source/Log.h"

#include "logger/source/TraceText.h"
#include "logger/source/WinLogger.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <new>

namespace {

// Storage that is constant-initialised and never destroyed: the logger is
// built by InitGlobalLogger before every other initialiser of the library
// and must outlive every thread that may still trace at exit.
union LoggerStorage {
    constexpr LoggerStorage() : bytes{} {}
    ~LoggerStorage() {}
    unsigned char bytes[sizeof(CWinLogger)];
    CWinLogger logger;
};

constinit LoggerStorage g_loggerStorage;
constinit std::atomic<bool> g_loggerReady{false};

__attribute__((constructor(101))) void InitGlobalLogger()
{
    new (&g_loggerStorage.logger) CWinLogger(GlobalLoggerRingChoice(), kLogModeRing);
    g_loggerReady.store(true);
}

// Runs after the C++ static destructors: detaching here leaves the object
// alive, so a late trace is dropped rather than touching freed memory.
__attribute__((destructor(101))) void DestroyGlobalLogger()
{
    if (g_loggerReady.load())
        g_loggerStorage.logger.Shm().Detach();
}

}  // namespace

constinit CWinLogger& g_logger = g_loggerStorage.logger;

// Weak, so that a program linking the logger may answer for itself; the
// library reads no setting to choose its ring.
__attribute__((weak)) TraceRingNames GlobalLoggerRingChoice() { return TraceRingNamesFor(nullptr); }

const TraceRingNames& GlobalLoggerRingNames()
{
    static const TraceRingNames* none = new TraceRingNames;
    return g_loggerReady.load() ? g_logger.Shm().Names() : *none;
}

void Log_Trace(uint32_t level, const char* path, uint32_t line, const char* format, ...)
{
    if (format == nullptr || !g_loggerReady.load(std::memory_order_acquire))
        return;
    char text[kTraceTextMax + 1];
    va_list args;
    va_start(args, format);
    const size_t length = FormatTraceText(text, format, args);
    va_end(args);
    g_logger.Log(level, path, line, text, length);
}

void Log_HexDump(uint32_t level, const char* path, uint32_t line, const uint8_t* data,
                 uint32_t length)
{
    if (data == nullptr || !g_loggerReady.load(std::memory_order_acquire))
        return;
    char text[kTraceTextMax + 1];
    const size_t textLength = FormatHexDumpText(text, data, length);
    g_logger.Log(level, path, line, text, textLength);
}
