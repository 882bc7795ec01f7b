#include "logger/source/TraceText.h"

#include <cstdio>
#include <cstring>

void FormatTraceText(char (&text)[kTraceTextMax + 1], const char* format, va_list args)
{
    // Zero first: a formatter that fails part-way must not leave stack bytes
    // in the record.
    std::memset(text, 0, sizeof text);
    const int n = std::vsnprintf(text, sizeof text, format, args);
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
