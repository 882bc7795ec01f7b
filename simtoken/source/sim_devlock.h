// The cross-process half of a device's bracket: a small block shared by
// every process through the device's "lock" file (mode 0600), holding a
// process-shared robust mutex and the state generation.
//
// The bracket is taken on every call the layers above make, so taking it
// must not cost a system call: an uncontended robust mutex is taken and
// released in user space, and the generation tells a process whether
// another one stored the state since it last read it, without a stat().
// Every writer bumps the generation under the mutex before it replaces the
// state file. A holder that dies leaves the mutex to the next process,
// which is told so and bumps the generation itself: whatever the dead
// holder got as far as storing is then read again by everyone.
//
// The kernel hands a dead holder's mutex on only while the block is still
// mapped in the holder's process when its thread ends: a block is therefore
// never unmapped while a thread of the process may hold it, not even when
// the library's destructors run (unload, exit).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// Layout of the lock file. The file holds nothing else; it is created
// empty and sized and set up once, under an flock, by the first process
// that maps it.
constexpr uint32_t kLockBlockMagic = 0x4B4C5354;  // "TSLK" when set up
constexpr size_t kLockBlockSize = 128;
constexpr size_t kLockMagicOffset = 0;       // u32, written last
constexpr size_t kLockSizeOffset = 4;        // u32, kLockBlockSize
constexpr size_t kLockGenerationOffset = 8;  // u64
constexpr size_t kLockMutexOffset = 64;      // pthread_mutex_t

class DeviceLock {
public:
    enum class OpenResult { Ok, NoDirectory, Refused };

    DeviceLock() = default;
    // Leaves the block mapped: see above.
    ~DeviceLock() = default;
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // Opens root/slot-NN/lock, creating it when missing, and maps its block.
    // A file that is not a regular file of this user without group or other
    // access, or of another size, is refused.
    OpenResult Open(const std::string& root, uint32_t slot);
    // Unmaps; only while no thread of this process holds the lock.
    void Close();
    bool Valid() const { return m_block != nullptr; }

    enum class LockResult { Held, Recovered, Failed };
    // Blocks until held. Recovered: the previous holder died holding it;
    // the generation is bumped, and whatever else that holder may have
    // left unannounced is for the caller to announce.
    LockResult Lock();
    void Unlock();

    // Read and bumped only while held.
    uint64_t Generation() const;
    void BumpGeneration();

private:
    uint8_t* m_block = nullptr;
};

// The state root's "slots" file: one u64 generation word per slot, which
// every process moves after it replaced or removed that slot's state file,
// and a word that moves after any of them. Processes that list the slots or
// poll for events compare the words with the ones they saw last and look at
// a slot's files again only when its word moved, so a slot list costs no
// system call while nothing changed. A zero-filled file is a valid block;
// the file holds nothing else.
constexpr size_t kSlotWordsSize = 33 * 8;  // u64 any-slot word, then slots 1..32

class SlotWords {
public:
    SlotWords() = default;
    // Maps root/slots, creating it when the root exists; an invalid object
    // when the root is missing or the file is refused (the same checks as
    // for a lock file). The mapping is never unmapped, so the object may be
    // copied and kept.
    static SlotWords Map(const std::string& root);
    bool Valid() const { return m_block != nullptr; }

    // Read before the slot's files are looked at; moved after they changed.
    // The any-slot word is read before the slot words and moved after them.
    uint64_t AnySlot() const { return Word(0).load(std::memory_order_acquire); }
    uint64_t Load(uint32_t slot) const { return Word(slot).load(std::memory_order_acquire); }
    void Bump(uint32_t slot) const
    {
        Word(slot).fetch_add(1, std::memory_order_release);
        Word(0).fetch_add(1, std::memory_order_release);
    }

private:
    explicit SlotWords(uint8_t* block) : m_block(block) {}
    std::atomic_ref<uint64_t> Word(uint32_t index) const
    {
        return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(m_block + 8 * index));
    }
    uint8_t* m_block = nullptr;
};

}  // namespace sim
