// The program-wide trace interface. Every call becomes one fixed-size record
// in the shared trace ring; with no ring attached the record is dropped.
// Tracing never fails towards its caller and takes no lock.
#pragma once

#include <cstdint>

// Levels as the callers use them; the logger stores them, never filters.
constexpr uint32_t LOG_INFO = 1;   // information and successful ends
constexpr uint32_t LOG_DUMP = 2;   // template and mechanism dumps
constexpr uint32_t LOG_ERROR = 3;  // errors and ends with a result other than CKR_OK

// printf-style message; a NULL format makes no record. The text is cut to
// its first 4096 characters.
void Log_Trace(uint32_t level, const char* path, uint32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The first 2048 bytes of data as upper-case hex digits; NULL data makes no
// record, a length of 0 an empty text.
void Log_HexDump(uint32_t level, const char* path, uint32_t line, const uint8_t* data,
                 uint32_t length);

// Convenience forms that pass the caller's own source file and line.
#define TRACE(level, ...) Log_Trace((level), __FILE__, __LINE__, __VA_ARGS__)
#define TRACE_HEX(level, data, len) Log_HexDump((level), __FILE__, __LINE__, (data), (len))
