// The fixed-size trace record. It crosses process boundaries (the viewer
// parses it from the ring), so every offset below is part of the format.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

constexpr uint32_t kLogRecordSize = 5120;
constexpr uint32_t kLogPathCapacity = 128;   // 127 characters and the NUL
constexpr uint32_t kLogTextCapacity = 4104;  // 4103 characters and the NUL
constexpr uint32_t kTraceTextMax = 4096;     // what Log_Trace keeps of a message
constexpr uint32_t kHexDumpMaxBytes = 2048;  // what Log_HexDump shows of a buffer

// Plain 32-bit words only: the struct has no padding and alignment 4, since
// ring slots are only 4-aligned. Records are copied in and out with memcpy.
struct LogRecord {
    uint32_t level;                  // as the caller passed it
    char path[kLogPathCapacity];     // the last 127 characters of the source path
    uint32_t timeLow;                // UTC FILETIME (100 ns since 1601), low word first
    uint32_t timeHigh;
    uint32_t processId;
    uint32_t threadId;
    uint32_t line;
    char text[kLogTextCapacity];
    uint32_t counterLow;             // monotonic 100-ns counter when built
    uint32_t counterHigh;
    uint8_t zero[856];
};

// The words are stored in native order, which is the format's little-endian.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(LogRecord) == kLogRecordSize);
static_assert(alignof(LogRecord) == 4);
static_assert(offsetof(LogRecord, level) == 0);
static_assert(offsetof(LogRecord, path) == 4);
static_assert(offsetof(LogRecord, timeLow) == 132);
static_assert(offsetof(LogRecord, timeHigh) == 136);
static_assert(offsetof(LogRecord, processId) == 140);
static_assert(offsetof(LogRecord, threadId) == 144);
static_assert(offsetof(LogRecord, line) == 148);
static_assert(offsetof(LogRecord, text) == 152);
static_assert(offsetof(LogRecord, counterLow) == 4256);
static_assert(offsetof(LogRecord, counterHigh) == 4260);
static_assert(offsetof(LogRecord, zero) == 4264);

inline uint64_t RecordTime(const LogRecord& r)
{
    return (static_cast<uint64_t>(r.timeHigh) << 32) | r.timeLow;
}

inline int64_t RecordCounter(const LogRecord& r)
{
    return static_cast<int64_t>((static_cast<uint64_t>(r.counterHigh) << 32) | r.counterLow);
}

// What one record holds before it is laid out. The path and text pointers
// must stay valid until the record is laid out; their lengths are already
// cut to what the record keeps.
struct LogRecordFields {
    uint32_t level = 0;
    uint32_t line = 0;
    uint32_t processId = 0;
    uint32_t threadId = 0;
    uint64_t time = 0;     // UTC FILETIME
    uint64_t counter = 0;  // monotonic 100-ns ticks
    const char* path = nullptr;  // the kept tail of the source path
    uint32_t pathLength = 0;
    const char* text = nullptr;
    uint32_t textLength = 0;
};

// Given for a text whose length the caller does not know.
constexpr size_t kTextLengthUnknown = static_cast<size_t>(-1);

// The caller's fields with this thread's identity, the time and the counter
// taken now. A NULL path leaves the path empty; a NULL text an empty text.
// textLength, when known, is the text's strlen (it spares counting it again).
LogRecordFields CaptureLogRecordFields(uint32_t level, const char* path, uint32_t line,
                                       const char* text,
                                       size_t textLength = kTextLengthUnknown);
// Writes all kLogRecordSize bytes of a record at out, which needs no
// alignment: the fields, the NUL-terminated path and text, and zero in every
// other byte, so nothing that was there before shows through.
void LayOutLogRecord(uint8_t* out, const LogRecordFields& fields);

// The same bytes, laid out over a ring slot that holds a whole earlier
// record or zeros: the zero tail and the text's zeros beyond the old text
// are already there, so only the fields, the path and the text's extent
// are written. The text field is changed in address order, one store at a
// time, so a writer killed part-way still leaves characters followed by
// zeros for the next writer of the slot to rely on.
void LayOutLogRecordOver(uint8_t* slot, const LogRecordFields& fields);

// Copies a committed ring slot into a zeroed record: the fields, the path
// and the text up to its NUL. Every writer leaves the bytes after the text
// and the tail zero, so they are not read: a reader that keeps up with the
// writers then reads a few cache lines per record rather than all 5120
// bytes from memory.
void ReadLogRecordFrom(LogRecord& out, const uint8_t* slot);

// Fills a record with the caller's fields and this thread's identity, time
// and counter. A NULL path leaves the path empty; a NULL text an empty text.
void BuildLogRecord(LogRecord& record, uint32_t level, const char* path, uint32_t line,
                    const char* text);
