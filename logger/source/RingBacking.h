// Pages of the trace ring are taken from the file system only as records
// reach them, so that a ring costs memory for what it holds rather than its
// whole 160 MiB the moment it is created. A sparse shared object has a catch:
// touching a page that the file system cannot supply raises SIGBUS in
// whichever process touched it. So no slot is touched before its pages are
// known to be backed: the first touch of each chunk in a process reserves the
// chunk (cheap when another process did so already, since pages once backed
// stay backed for the life of the object), and a chunk that cannot be
// reserved makes the caller drop what it meant to do there.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class CRingBacking {
public:
    // 51 records: one reservation serves a good run of them, and a ring
    // that only ever holds a few costs no more than this.
    static constexpr size_t kChunkBytes = 256 * 1024;
    // After a failed reservation, further ones wait this long: a full file
    // system is not asked again on every record.
    static constexpr int64_t kRetryTicks = 1000 * 10000;  // 1 s in 100-ns ticks

    // The mapping must stay open (or be abandoned, never closed) while
    // anything may call Ensure.
    explicit CRingBacking(plat::SharedMemory& mapping);
    CRingBacking(const CRingBacking&) = delete;
    CRingBacking& operator=(const CRingBacking&) = delete;

    // True when every page of [offset, offset + length) of the mapping is
    // backed, reserving the chunks that this process has not seen backed
    // yet. False: the range must not be touched.
    bool Ensure(size_t offset, size_t length);
    // The same for the slot of a ring index (the ring region starts after
    // the mapping's 4-byte size word).
    bool EnsureSlot(uint32_t index);

    // Chunks this process knows to be backed.
    size_t BackedChunks() const;

private:
    bool Known(size_t chunk) const;
    bool ReserveChunk(size_t chunk);

    plat::SharedMemory& m_mapping;
    size_t m_chunks = 0;
    std::unique_ptr<std::atomic<uint64_t>[]> m_backed;
    std::atomic<int64_t> m_retryAfter{0};
};
