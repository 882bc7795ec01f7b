// The texts of the two trace functions, built into a 4097-byte buffer.
#pragma once

#include "logger/source/LogRecord.h"

#include <cstdarg>
#include <cstdint>

// The first 4096 characters of the formatted message, NUL-terminated; the
// bytes after the NUL are left as they were. Gives the text's length.
size_t FormatTraceText(char (&text)[kTraceTextMax + 1], const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
size_t FormatTraceTextF(char (&text)[kTraceTextMax + 1], const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The first 2048 bytes as upper-case hex digit pairs, no separators. Gives
// the text's length.
size_t FormatHexDumpText(char (&text)[kTraceTextMax + 1], const uint8_t* data, uint32_t length);
