#include "logger/source/TraceText.h"

#include <cstdio>
#include <cstring>

namespace {

// The conversions the trace texts use, formatted without the C library's
// stream machinery (which costs more than the rest of a record): %%, %c,
// %s, %d/%i, %u, %x/%X with an optional "l", an optional '0' flag and a
// width. Anything else is left to vsnprintf; so is a text that would not
// fit, so the cut is the library's. The output equals vsnprintf's for every
// format taken here.
class FastFormatter {
public:
    explicit FastFormatter(char* out) : m_out(out) {}

    bool Run(const char* format, va_list args)
    {
        for (const char* p = format; *p != '\0'; ++p) {
            if (*p != '%') {
                // A run of plain text up to the next conversion, in one copy.
                const char* next = std::strchr(p, '%');
                const size_t n = next != nullptr ? static_cast<size_t>(next - p) : std::strlen(p);
                if (!PutN(p, n))
                    return false;
                p += n;
                if (*p == '\0')
                    break;
            }
            ++p;
            bool zero = false;
            if (*p == '0') {
                zero = true;
                ++p;
            }
            unsigned width = 0;
            while (*p >= '0' && *p <= '9') {
                width = width * 10 + static_cast<unsigned>(*p - '0');
                if (width > 64)
                    return false;
                ++p;
            }
            bool isLong = false;
            if (*p == 'l') {
                isLong = true;
                ++p;
            }
            switch (*p) {
            case '%':
                if (zero || width != 0 || isLong || !Put('%'))
                    return false;
                break;
            case 'c':
                if (zero || isLong || !Pad(width, 1, ' ') ||
                    !Put(static_cast<char>(va_arg(args, int))))
                    return false;
                break;
            case 's': {
                if (zero || isLong)
                    return false;
                const char* str = va_arg(args, const char*);
                if (str == nullptr)
                    str = "(null)";
                const size_t n = std::strlen(str);
                if (!Pad(width, n, ' ') || !PutN(str, n))
                    return false;
                break;
            }
            case 'd':
            case 'i': {
                const long v = isLong ? va_arg(args, long) : va_arg(args, int);
                const unsigned long magnitude =
                    v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
                if (!Number(magnitude, 10, false, v < 0, zero, width))
                    return false;
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                const unsigned long v =
                    isLong ? va_arg(args, unsigned long) : va_arg(args, unsigned int);
                if (!Number(v, *p == 'u' ? 10 : 16, *p == 'X', false, zero, width))
                    return false;
                break;
            }
            default:
                return false;
            }
        }
        m_out[m_length] = '\0';
        return true;
    }
    size_t Length() const { return m_length; }

private:
    bool Put(char c)
    {
        if (m_length >= kTraceTextMax)
            return false;
        m_out[m_length++] = c;
        return true;
    }
    bool PutN(const char* s, size_t n)
    {
        if (n > kTraceTextMax - m_length)
            return false;
        std::memcpy(m_out + m_length, s, n);
        m_length += n;
        return true;
    }
    bool Pad(unsigned width, size_t used, char fill)
    {
        for (size_t i = used; i < width; ++i)
            if (!Put(fill))
                return false;
        return true;
    }
    bool Number(unsigned long v, unsigned base, bool upper, bool negative, bool zero,
                unsigned width)
    {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char buf[24];
        size_t n = 0;
        do {
            buf[n++] = digits[v % base];
            v /= base;
        } while (v != 0);
        const size_t used = n + (negative ? 1 : 0);
        if (!zero && !Pad(width, used, ' '))
            return false;
        if (negative && !Put('-'))
            return false;
        if (zero && !Pad(width, used, '0'))
            return false;
        while (n > 0)
            if (!Put(buf[--n]))
                return false;
        return true;
    }

    char* m_out;
    size_t m_length = 0;
};

}  // namespace

size_t FormatTraceText(char (&text)[kTraceTextMax + 1], const char* format, va_list args)
{
    {
        FastFormatter formatter(text);
        va_list fast;
        va_copy(fast, args);
        const bool done = formatter.Run(format, fast);
        va_end(fast);
        if (done)
            return formatter.Length();
    }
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
    return std::strlen(text);
}

size_t FormatTraceTextF(char (&text)[kTraceTextMax + 1], const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const size_t length = FormatTraceText(text, format, args);
    va_end(args);
    return length;
}

size_t FormatHexDumpText(char (&text)[kTraceTextMax + 1], const uint8_t* data, uint32_t length)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const uint32_t n = length < kHexDumpMaxBytes ? length : kHexDumpMaxBytes;
    for (uint32_t i = 0; i < n; ++i) {
        text[2 * i] = kDigits[data[i] >> 4];
        text[2 * i + 1] = kDigits[data[i] & 0xF];
    }
    text[2 * n] = '\0';
    return 2 * static_cast<size_t>(n);
}
