#include "logger/source/LockfreeArrayQueue.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstring>

bool CLockfreeArrayQueue::Attach(uint8_t* region, uint32_t regionSize, uint32_t /*capacity*/,
                                 bool existed, CRingBacking* backing)
{
    if (region == nullptr || regionSize != kRingRegionSize)
        return false;
    if (Valid())
        return false;
    auto* header = reinterpret_cast<ShmRingHeader*>(region);
    if (!existed) {
        for (uint32_t* w : {&header->reserve, &header->read, &header->commit, &header->progress,
                            &header->readers})
            HeaderWord(*w).store(0);
        HeaderWord(header->capacity).store(kRingCapacity);
    } else if (HeaderWord(header->capacity).load() != kRingCapacity) {
        return false;
    }
    m_capacity.store(kRingCapacity);
    m_backing.store(backing);
    m_header.store(header);
    return true;
}

void CLockfreeArrayQueue::Detach()
{
    m_header.store(nullptr);
    m_capacity.store(0);
    m_backing.store(nullptr);
}

bool CLockfreeArrayQueue::Valid() const
{
    ShmRingHeader* h = m_header.load();
    if (h == nullptr)
        return false;
    const uint32_t cap = HeaderWord(h->capacity).load();
    return cap != 0 && cap == m_capacity.load();
}

uint8_t* CLockfreeArrayQueue::Slot(uint32_t index) const
{
    return reinterpret_cast<uint8_t*>(m_header.load()) + kRingHeaderSize +
           static_cast<size_t>(index & kRingMask) * kLogRecordSize;
}

bool CLockfreeArrayQueue::SlotBacked(uint32_t index) const
{
    CRingBacking* backing = m_backing.load();
    return backing == nullptr || backing->EnsureSlot(index);
}

namespace {

// The ring is far larger than the caches, so the slot a writer fills is
// always cold and filling it waits for memory. The next writer most likely
// takes the next slot: asking now for the lines a typical record writes
// (the fields, path and start of the text, and the counter) lets them
// arrive while the caller does its own work. Only a hint; it touches
// nothing.
void PrefetchForWrite(const uint8_t* slot)
{
    for (uint32_t offset = 0; offset < offsetof(LogRecord, text) + 128; offset += 64)
        __builtin_prefetch(slot + offset, 1, 3);
    __builtin_prefetch(slot + offsetof(LogRecord, counterLow), 1, 3);
}

}  // namespace

// Writers claim a slot only while no other claim is pending, so claims and
// commits alternate and commit never passes a slot still being written. A
// claim that stays pending is taken over only when the same (reserve, commit)
// pair has been seen for all of kStealRounds rounds and kStealMinTicks: a
// writer that is merely descheduled keeps its slot. A slot is claimed only
// once its pages are backed: a claim is always committed in the end (by its
// writer or by a takeover), and readers then touch the slot.
int CLockfreeArrayQueue::Push(const LogRecord* record)
{
    return Push([](uint8_t* slot, const void* r) { std::memcpy(slot, r, kLogRecordSize); },
                record);
}

int CLockfreeArrayQueue::Push(SlotFill fill, const void* context)
{
    if (!Valid())
        return kNoRing;
    ShmRingHeader* h = m_header.load();
    auto reserve = HeaderWord(h->reserve);
    auto read = HeaderWord(h->read);
    auto commit = HeaderWord(h->commit);

    uint32_t r = reserve.load();
    uint32_t c = commit.load();
    if (RingFull(r, read.load()))
        return kFull;

    uint32_t spins = 0;
    uint32_t seenR = r;
    uint32_t seenC = c;
    int64_t stuckSince = 0;
    for (;;) {
        bool claimed = false;
        if (c != r) {
            if (r != seenR || c != seenC || spins == 0) {
                seenR = r;
                seenC = c;
                spins = 0;
                stuckSince = plat::MonotonicTicks();
            }
            ++spins;
            if (spins < kStealRounds ||
                plat::MonotonicTicks() - stuckSince < kStealMinTicks) {
                plat::YieldThread();
            } else if (!SlotBacked(r)) {
                return kNoRoom;
            } else {
                uint32_t expected = c;
                if (commit.compare_exchange_strong(expected, r)) {
                    spins = 0;
                    uint32_t want = r;
                    claimed = reserve.compare_exchange_strong(want, r + 1);
                }
            }
        } else {
            spins = 0;
            if (!SlotBacked(r))
                return kNoRoom;
            uint32_t want = r;
            claimed = reserve.compare_exchange_strong(want, r + 1);
        }
        if (claimed)
            break;
        r = reserve.load();
        c = commit.load();
        if (RingFull(r, read.load()))
            return kFull;
    }

    fill(Slot(r), context);
    uint32_t expected = r;
    commit.compare_exchange_strong(expected, r + 1);
    PrefetchForWrite(Slot(r + 1));
    return kStored;
}

bool CLockfreeArrayQueue::Discard(uint32_t count)
{
    if (!Valid())
        return false;
    ShmRingHeader* h = m_header.load();
    auto read = HeaderWord(h->read);
    const uint32_t d = read.load();
    const uint32_t n = std::min(m_capacity.load(), count);
    if (n == 0)
        return true;
    const uint32_t c = HeaderWord(h->commit).load() & kRingMask;
    uint32_t k = 0;
    while (k < n && ((d + k) & kRingMask) != c)
        ++k;
    if (k == 0)
        return true;
    uint32_t expected = d;
    return read.compare_exchange_strong(expected, d + k);
}
