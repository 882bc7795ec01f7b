#include "logger/source/LogRecord.h"

#include "logger/source/ThreadIdentity.h"
#include "platform/platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The wall clock is read once per thread every 100 ms of the monotonic
// clock and carried forward with it in between: one clock read per record
// instead of two, and a step of the wall clock shows within 100 ms.
constexpr int64_t kWallClockRefreshTicks = 1000000;

uint64_t UtcAt(TraceThreadState& thread, int64_t counter)
{
    if (!thread.clockValid || counter - thread.clockCounter >= kWallClockRefreshTicks ||
        counter < thread.clockCounter) {
        thread.clockTime = plat::UtcFileTime();
        thread.clockCounter = counter;
        thread.clockValid = true;
    }
    return thread.clockTime + static_cast<uint64_t>(counter - thread.clockCounter);
}

}  // namespace

LogRecordFields CaptureLogRecordFields(uint32_t level, const char* path, uint32_t line,
                                       const char* text, size_t textLength)
{
    LogRecordFields f;
    f.level = level;
    f.line = line;
    f.processId = TraceProcessId();
    TraceThreadState& thread = TraceThread();
    f.threadId = thread.threadId;
    const int64_t counter = plat::MonotonicTicks();
    f.counter = static_cast<uint64_t>(counter);
    f.time = UtcAt(thread, counter);
    if (path != nullptr) {
        const size_t n = std::strlen(path);
        const size_t keep = n < kLogPathCapacity ? n : kLogPathCapacity - 1;
        f.path = path + (n - keep);
        f.pathLength = static_cast<uint32_t>(keep);
    }
    if (text != nullptr) {
        f.text = text;
        f.textLength = static_cast<uint32_t>(
            textLength < kLogTextCapacity ? textLength : strnlen(text, kLogTextCapacity - 1));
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

namespace {

// One machine store each, never reordered: release stores keep program order.
void StoreByte(uint8_t* p, uint8_t v)
{
    std::atomic_ref<uint8_t>(*p).store(v, std::memory_order_release);
}

void StoreWord(uint8_t* p, uint32_t v)
{
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)).store(v, std::memory_order_release);
}

bool WordAligned(const uint8_t* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

// Writes text[0, n) at dst, lowest address first.
void CopyUpwards(uint8_t* dst, const char* text, size_t n)
{
    size_t i = 0;
    for (; i < n && !WordAligned(dst + i); ++i)
        StoreByte(dst + i, static_cast<uint8_t>(text[i]));
    for (; i + 4 <= n; i += 4) {
        uint32_t w;
        std::memcpy(&w, text + i, sizeof w);
        StoreWord(dst + i, w);
    }
    for (; i < n; ++i)
        StoreByte(dst + i, static_cast<uint8_t>(text[i]));
}

// Zeroes base[from, to), highest address first.
void ZeroDownwards(uint8_t* base, size_t from, size_t to)
{
    size_t i = to;
    for (; i > from && !WordAligned(base + i); --i)
        StoreByte(base + i - 1, 0);
    for (; i >= from + 4; i -= 4)
        StoreWord(base + i - 4, 0);
    for (; i > from; --i)
        StoreByte(base + i - 1, 0);
}

}  // namespace

// Every writer of a slot leaves its text field as characters, a NUL and
// zeros (a fresh ring is all zeros), so the old text's length tells what to
// clear: shrinking, the old characters beyond the new end are zeroed from
// the top down; growing, the new characters are written from the bottom up
// over zeros. Either way a part-way write keeps that shape. The rest of the
// text field and the zero tail are never written, so they stay zero.
void LayOutLogRecordOver(uint8_t* slot, const LogRecordFields& f)
{
    uint8_t* text = slot + offsetof(LogRecord, text);
    const size_t oldLength = strnlen(reinterpret_cast<const char*>(text), kLogTextCapacity);
    const size_t n = f.textLength;
    if (oldLength > n)
        ZeroDownwards(text, n, oldLength);
    CopyUpwards(text, f.text, n);
    PutWord(slot, offsetof(LogRecord, level), f.level);
    PutText(slot, offsetof(LogRecord, path), kLogPathCapacity, f.path, f.pathLength);
    PutWord(slot, offsetof(LogRecord, timeLow), static_cast<uint32_t>(f.time));
    PutWord(slot, offsetof(LogRecord, timeHigh), static_cast<uint32_t>(f.time >> 32));
    PutWord(slot, offsetof(LogRecord, processId), f.processId);
    PutWord(slot, offsetof(LogRecord, threadId), f.threadId);
    PutWord(slot, offsetof(LogRecord, line), f.line);
    PutWord(slot, offsetof(LogRecord, counterLow), static_cast<uint32_t>(f.counter));
    PutWord(slot, offsetof(LogRecord, counterHigh), static_cast<uint32_t>(f.counter >> 32));
}

void BuildLogRecord(LogRecord& rec, uint32_t level, const char* path, uint32_t line,
                    const char* text)
{
    LayOutLogRecord(reinterpret_cast<uint8_t*>(&rec),
                    CaptureLogRecordFields(level, path, line, text));
}

void ReadLogRecordFrom(LogRecord& out, const uint8_t* slot)
{
    auto* o = reinterpret_cast<uint8_t*>(&out);
    std::memcpy(o, slot, offsetof(LogRecord, text));
    const size_t n = strnlen(reinterpret_cast<const char*>(slot + offsetof(LogRecord, text)),
                             kLogTextCapacity);
    std::memcpy(o + offsetof(LogRecord, text), slot + offsetof(LogRecord, text), n);
    std::memcpy(o + offsetof(LogRecord, counterLow), slot + offsetof(LogRecord, counterLow),
                offsetof(LogRecord, zero) - offsetof(LogRecord, counterLow));
}
