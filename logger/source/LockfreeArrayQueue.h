// The trace ring: a header of free-running 32-bit indices and 32768 record
// slots, shared by writers in any number of processes. Every header word is
// accessed atomically (sequentially consistent), never by a plain load.
#pragma once

#include "logger/source/LogRecord.h"
#include "logger/source/RingBacking.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint32_t kRingCapacity = 32768;
constexpr uint32_t kRingMask = kRingCapacity - 1;
constexpr uint32_t kRingHeaderSize = 64;
// Header, slots and one spare byte; the mapping adds its 4-byte size word.
constexpr uint32_t kRingRegionSize = 0x0A000041;
constexpr uint32_t kRingMappingSize = kRingRegionSize + 4;
constexpr uint32_t kDiscardBatch = 4096;
// A claim left uncommitted this many rounds, and for at least this long, is
// taken to belong to a writer that died.
constexpr uint32_t kStealRounds = 1000;
constexpr int64_t kStealMinTicks = 100 * 10000;  // 100 ms in 100-ns ticks

struct ShmRingHeader {
    uint32_t capacity;  // 32768; also the validity mark (0: no ring)
    uint32_t reserve;   // slots claimed by writers
    uint32_t read;      // first slot not yet consumed
    uint32_t commit;    // slots fully written
    uint32_t progress;  // bumped by the reader as it reads
    uint32_t readers;   // registered readers; writers reset it when the reader stalls
    uint8_t reserved[40];
};
static_assert(sizeof(ShmRingHeader) == kRingHeaderSize);
static_assert(offsetof(ShmRingHeader, capacity) == 0);
static_assert(offsetof(ShmRingHeader, reserve) == 4);
static_assert(offsetof(ShmRingHeader, read) == 8);
static_assert(offsetof(ShmRingHeader, commit) == 12);
static_assert(offsetof(ShmRingHeader, progress) == 16);
static_assert(offsetof(ShmRingHeader, readers) == 20);
static_assert(offsetof(ShmRingHeader, reserved) == 24);
static_assert(kRingRegionSize == kRingHeaderSize + kRingCapacity * kLogRecordSize + 1);

// Atomic access to one header word (the header is only 4-aligned).
inline std::atomic_ref<uint32_t> HeaderWord(uint32_t& word) { return std::atomic_ref<uint32_t>(word); }
static_assert(std::atomic_ref<uint32_t>::required_alignment <= 4);

// Ring is full when one more claim would meet the read index.
inline bool RingFull(uint32_t reserve, uint32_t read)
{
    return ((reserve + 1) & kRingMask) == (read & kRingMask);
}

class CLockfreeArrayQueue {
public:
    // kNoRoom: the next slot's pages could not be backed, so nothing was
    // claimed and the record is dropped.
    enum PushResult : int { kStored = 0, kFull = -1, kNoRing = 1, kNoRoom = 2 };

    CLockfreeArrayQueue() = default;
    virtual ~CLockfreeArrayQueue() = default;
    CLockfreeArrayQueue(const CLockfreeArrayQueue&) = delete;
    CLockfreeArrayQueue& operator=(const CLockfreeArrayQueue&) = delete;

    // Binds the ring region (the mapping less its size word). A region made
    // here (existed false) is freshly created and therefore zero: only its
    // header is set. An existing one must carry the capacity 32768. With a
    // backing, no slot is touched before the backing has its pages (the
    // header's are the caller's to back); without one the whole region must
    // be backed already.
    bool Attach(uint8_t* region, uint32_t regionSize, uint32_t capacity, bool existed,
                CRingBacking* backing = nullptr);
    void Detach();

    // Fills the claimed slot (kLogRecordSize bytes, 4-aligned) before the
    // commit. The slot holds the record written there before (or zeros);
    // the fill must leave a whole record, with zero in every byte that is
    // not a field.
    using SlotFill = void (*)(uint8_t* slot, const void* context);

    int Push(const LogRecord* record);
    int Push(SlotFill fill, const void* context);
    // Throws away up to count committed records from the read index on; false
    // when the ring is invalid or a reader moved the read index meanwhile.
    bool Discard(uint32_t count);

    bool Valid() const;
    ShmRingHeader* Header() const { return m_header.load(); }
    uint8_t* Slot(uint32_t index) const;
    // Whether the slot of an index may be touched: its pages are backed.
    // Readers ask before they copy a slot.
    bool SlotBacked(uint32_t index) const;

private:
    std::atomic<ShmRingHeader*> m_header{nullptr};
    std::atomic<uint32_t> m_capacity{0};
    std::atomic<CRingBacking*> m_backing{nullptr};
};
