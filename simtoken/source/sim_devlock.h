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
#pragma once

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
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // Opens root/slot-NN/lock, creating it when missing, and maps its block.
    // A file that is not a regular file of this user without group or other
    // access, or of another size, is refused.
    OpenResult Open(const std::string& root, uint32_t slot);
    // Unmaps; only while no thread of this process holds the lock.
    void Close();
    bool Valid() const { return m_block != nullptr; }

    // Blocks until held; false when the lock cannot be taken. A previous
    // holder that died is recovered from: the generation is bumped.
    bool Lock();
    void Unlock();

    // Read and bumped only while held.
    uint64_t Generation() const;
    void BumpGeneration();

private:
    uint8_t* m_block = nullptr;
    int m_fd = -1;
};

}  // namespace sim
