/*
 * Keeps one bit per 256 KiB chunk of the mapping, set once a reservation succeeded, so Ensure asks
 * the mapping only about chunks whose bit is still clear.
 */
#include "logger/source/RingBacking.h"

#include "logger/source/LockfreeArrayQueue.h"

#include <algorithm>
#include <new>

CRingBacking::CRingBacking(plat::SharedMemory& mapping) : m_mapping(mapping)
{
    // Rounds up so a partial last chunk counts: 300 KiB gives 2 chunks, held in one 64-bit word.
    const size_t chunks = (mapping.Size() + kChunkBytes - 1) / kChunkBytes;
    m_backed.reset(new (std::nothrow) std::atomic<uint64_t>[(chunks + 63) / 64]());
    // Without its bitmap nothing counts as backed, so nothing is touched.
    if (m_backed)
        m_chunks = chunks;
}

bool CRingBacking::Known(size_t chunk) const
{
    return (m_backed[chunk / 64].load(std::memory_order_acquire) >> (chunk % 64)) & 1;
}

bool CRingBacking::ReserveChunk(size_t chunk)
{
    // One failure holds back every chunk not yet known; Ensure still passes known ones.
    if (plat::MonotonicTicks() < m_retryAfter.load(std::memory_order_relaxed))
        return false;
    const size_t offset = chunk * kChunkBytes;
    const size_t length = std::min(kChunkBytes, m_mapping.Size() - offset);
    if (!m_mapping.Reserve(offset, length)) {
        m_retryAfter.store(plat::MonotonicTicks() + kRetryTicks, std::memory_order_relaxed);
        return false;
    }
    // An atomic OR keeps bits that other threads set in the same word; release pairs with the
    // acquire in Known.
    m_backed[chunk / 64].fetch_or(uint64_t{1} << (chunk % 64), std::memory_order_release);
    return true;
}

bool CRingBacking::Ensure(size_t offset, size_t length)
{
    // Subtracting, rather than adding offset and length, cannot wrap.
    if (length == 0 || offset >= m_mapping.Size() || length > m_mapping.Size() - offset)
        return false;
    const size_t first = offset / kChunkBytes;
    const size_t last = (offset + length - 1) / kChunkBytes;
    if (last >= m_chunks)
        return false;
    for (size_t chunk = first; chunk <= last; ++chunk) {
        if (!Known(chunk) && !ReserveChunk(chunk))
            return false;
    }
    return true;
}

bool CRingBacking::EnsureSlot(uint32_t index)
{
    // The mask wraps a running index onto its slot; a slot may straddle two chunks, and Ensure
    // then needs both.
    return Ensure(4 + kRingHeaderSize + static_cast<size_t>(index & kRingMask) * kLogRecordSize,
                  kLogRecordSize);
}

size_t CRingBacking::BackedChunks() const
{
    size_t n = 0;
    for (size_t chunk = 0; chunk < m_chunks; ++chunk)
        n += Known(chunk) ? 1 : 0;
    return n;
}
