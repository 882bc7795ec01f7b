#include "simtoken/source/sim_devlock.h"

#include "simtoken/source/sim_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace sim {

static_assert(kLockMagicOffset + 4 <= kLockSizeOffset);
static_assert(kLockSizeOffset + 4 <= kLockGenerationOffset);
static_assert(kLockGenerationOffset % alignof(uint64_t) == 0);
static_assert(kLockGenerationOffset + 8 <= kLockMutexOffset);
static_assert(kLockMutexOffset % alignof(pthread_mutex_t) == 0);
static_assert(kLockMutexOffset + sizeof(pthread_mutex_t) <= kLockBlockSize);
static_assert(std::atomic_ref<uint64_t>::required_alignment <= 8);

namespace {

std::atomic_ref<uint32_t> Word32(uint8_t* block, size_t offset)
{
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(block + offset));
}

std::atomic_ref<uint64_t> Word64(uint8_t* block, size_t offset)
{
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(block + offset));
}

pthread_mutex_t* MutexOf(uint8_t* block)
{
    return reinterpret_cast<pthread_mutex_t*>(block + kLockMutexOffset);
}

bool FlockRetrying(int fd, int op)
{
    for (;;) {
        if (flock(fd, op) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Only called while the file's flock is held and before the magic says the
// block is set up, so no process can be using the mutex.
bool SetUpBlock(uint8_t* block)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    const bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
                    pthread_mutex_init(MutexOf(block), &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!ok)
        return false;
    Word32(block, kLockSizeOffset).store(static_cast<uint32_t>(kLockBlockSize));
    Word64(block, kLockGenerationOffset).store(0);
    Word32(block, kLockMagicOffset).store(kLockBlockMagic);
    return true;
}

// Opens (creating when missing) a block file of the given size that only
// this user may use, and maps it; NULL when it cannot be used. With setUp,
// a file of size 0 is sized and the block set up under an flock of the
// file (the magic written last); without, a zero-filled block is valid as
// it is. The descriptor is not kept: the mapping holds the file.
uint8_t* MapBlockFile(const std::string& path, size_t size, bool setUp, bool* noDirectory)
{
    *noDirectory = false;
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid()) {
        *noDirectory = errno == ENOENT;
        return nullptr;
    }
    // The flock only orders the processes that set a lock block up.
    if (setUp && !FlockRetrying(fd.Get(), LOCK_EX))
        return nullptr;
    struct stat st{};
    uint8_t* block = nullptr;
    bool ok = fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (st.st_mode & 077) == 0;
    // Processes that size a zero-filled block at once all give it the same
    // size, and ftruncate to the size it has keeps the contents.
    if (ok && st.st_size == 0)
        ok = ftruncate(fd.Get(), static_cast<off_t>(size)) == 0;
    else if (ok)
        ok = st.st_size == static_cast<off_t>(size);
    if (ok) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
        ok = p != MAP_FAILED;
        if (ok)
            block = static_cast<uint8_t*>(p);
    }
    if (setUp) {
        if (ok && Word32(block, kLockMagicOffset).load() != kLockBlockMagic)
            ok = SetUpBlock(block);
        if (ok)
            ok = Word32(block, kLockSizeOffset).load() == kLockBlockSize;
        FlockRetrying(fd.Get(), LOCK_UN);
    }
    if (!ok && block != nullptr) {
        munmap(block, size);
        block = nullptr;
    }
    return block;
}

}  // namespace

DeviceLock::OpenResult DeviceLock::Open(const std::string& root, uint32_t slot)
{
    Close();
    if (root.empty())
        return OpenResult::NoDirectory;
    bool noDirectory = false;
    m_block = MapBlockFile(DeviceDir(root, slot) + "/lock", kLockBlockSize, true, &noDirectory);
    if (m_block != nullptr)
        return OpenResult::Ok;
    return noDirectory ? OpenResult::NoDirectory : OpenResult::Refused;
}

void DeviceLock::Close()
{
    if (m_block != nullptr)
        munmap(m_block, kLockBlockSize);
    m_block = nullptr;
}

DeviceLock::LockResult DeviceLock::Lock()
{
    if (m_block == nullptr)
        return LockResult::Failed;
    const int rc = pthread_mutex_lock(MutexOf(m_block));
    if (rc == 0)
        return LockResult::Held;
    if (rc != EOWNERDEAD)
        return LockResult::Failed;
    // The state file is whole either way (it is replaced by rename), but
    // the dead holder may have replaced it without its bump having reached
    // anyone: make every cache look again.
    if (pthread_mutex_consistent(MutexOf(m_block)) != 0) {
        pthread_mutex_unlock(MutexOf(m_block));
        return LockResult::Failed;
    }
    BumpGeneration();
    return LockResult::Recovered;
}

void DeviceLock::Unlock()
{
    if (m_block != nullptr)
        pthread_mutex_unlock(MutexOf(m_block));
}

uint64_t DeviceLock::Generation() const
{
    return Word64(m_block, kLockGenerationOffset).load(std::memory_order_relaxed);
}

void DeviceLock::BumpGeneration()
{
    Word64(m_block, kLockGenerationOffset).fetch_add(1, std::memory_order_relaxed);
}

static_assert(kSlotWordsSize == (kSlotCount + 1) * sizeof(uint64_t));

SlotWords SlotWords::Map(const std::string& root)
{
    if (root.empty())
        return SlotWords();
    bool noDirectory = false;
    return SlotWords(MapBlockFile(root + "/slots", kSlotWordsSize, false, &noDirectory));
}

}  // namespace sim
