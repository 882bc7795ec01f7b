#include "logger/source/TraceText.h"

#include <cstdio>
#include <cstring>

void FormatTraceText(char (&text)[kTraceTextMax + 1], const char* format, va_list args)
{
    // Readers of the text stop at its first NUL, so the bytes after it need
    // no zeroing. A formatter that fails part-way, though, may leave bytes
    // unterminated: that rare case is formatted again into a zeroed buffer,
    // so no stack bytes reach the record.
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0) {
        std::memset(text, 0, sizeof text);
        n = std::vsnprintf(text, sizeof text, format, again);
    }
    va_end(again);
    if (n < 0 || n >= static_cast<int>(kTraceTextMax))
        text[kTraceTextMax] = '\0';
}

void FormatTraceTextF(char (&text)[kTraceTextMax + 1], const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatTraceText(text, format, args);
    va_end(args);
}

void FormatHexDumpText(char (&text)[kTraceTextMax + 1], const uint8_t* data, uint32_t length)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const uint32_t n = length < kHexDumpMaxBytes ? length : kHexDumpMaxBytes;
    for (uint32_t i = 0; i < n; ++i) {
        text[2 * i] = kDigits[data[i] >> 4];
        text[2 * i + 1] = kDigits[data[i] & 0xF];
    }
    text[2 * n] = '\0';
}
