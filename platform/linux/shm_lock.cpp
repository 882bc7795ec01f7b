// Linux backend: named shared memory (shm_open/mmap) and flock-based locks.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace plat {

SharedMemory::~SharedMemory() { Close(); }

SharedMemory::Result SharedMemory::MapFd(size_t size)
{
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (p == MAP_FAILED)
        return Result::Error;
    m_data = p;
    m_size = size;
    return Result::Ok;
}

namespace {

// Whether the file system under fd could hold size more bytes now. A file
// system without a block limit (a tmpfs mounted without one) has no figure
// to compare with; it is bounded by memory, which Reserve meets as it goes.
bool RoomFor(int fd, size_t size)
{
    struct statvfs vfs{};
    if (fstatvfs(fd, &vfs) != 0)
        return false;
    if (vfs.f_blocks == 0)
        return true;
    const unsigned long long unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    return static_cast<unsigned long long>(vfs.f_bavail) * unit >= size;
}

}  // namespace

SharedMemory::Result SharedMemory::Create(const std::string& name, size_t size)
{
    Close();
    if (size == 0 || size > static_cast<size_t>(std::numeric_limits<off_t>::max()))
        return Result::Error;
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? Result::Exists : Result::Error;
    // The size only: no page is taken until Reserve asks for it. An object
    // the file system could not hold in full is refused at once rather than
    // left to fill it.
    Result r = Result::Ok;
    if (!RoomFor(fd, size))
        r = Result::NoSpace;
    else if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        r = errno == ENOSPC || errno == EFBIG ? Result::NoSpace : Result::Error;
    if (r == Result::Ok) {
        m_fd = fd;
        r = MapFd(size);
        if (r != Result::Ok)
            Close();
    } else {
        close(fd);
    }
    if (r != Result::Ok)
        shm_unlink(name.c_str());
    return r;
}

bool SharedMemory::Reserve(size_t offset, size_t length)
{
    if (m_fd < 0 || offset > m_size || length > m_size - offset)
        return false;
    if (length == 0)
        return true;
    // KEEP_SIZE: even a range past an end that someone else moved cannot
    // make the object grow.
    int rc;
    do {
        rc = fallocate(m_fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return false;
    // The pages now exist: map them into this process in one step rather
    // than one fault each as writers reach them. A kernel without the
    // request leaves them to those faults.
#ifdef MADV_POPULATE_WRITE
    if (m_data != nullptr) {
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const uintptr_t start = reinterpret_cast<uintptr_t>(m_data) + offset;
        const uintptr_t first = start & ~(page - 1);
        madvise(reinterpret_cast<void*>(first), length + (start - first), MADV_POPULATE_WRITE);
    }
#endif
    return true;
}

SharedMemory::Result SharedMemory::Open(const std::string& name, size_t expectedSize)
{
    Close();
    const int fd = shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return errno == ENOENT ? Result::NotFound : Result::Error;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0 || st.st_size <= 0 ||
        (expectedSize != 0 && static_cast<size_t>(st.st_size) != expectedSize)) {
        close(fd);
        return Result::Refused;
    }
    m_fd = fd;
    const Result r = MapFd(static_cast<size_t>(st.st_size));
    if (r != Result::Ok)
        Close();
    return r;
}

void SharedMemory::Close()
{
    if (m_abandoned)
        return;
    if (m_data != nullptr) {
        munmap(m_data, m_size);
        m_data = nullptr;
        m_size = 0;
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

void SharedMemory::Abandon() { m_abandoned = true; }

bool SharedMemory::Unlink(const std::string& name) { return shm_unlink(name.c_str()) == 0; }

namespace {

bool Flock(int fd, int op)
{
    int rc;
    do {
        rc = flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

bool FileLock(int fd, LockKind kind) { return Flock(fd, kind == LockKind::Shared ? LOCK_SH : LOCK_EX); }

bool FileTryLock(int fd, LockKind kind)
{
    return Flock(fd, (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
}

void FileUnlock(int fd) { Flock(fd, LOCK_UN); }

LockFile::~LockFile() { Release(); }

bool LockFile::Acquire(const std::string& path)
{
    Release();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (!FileLock(fd, LockKind::Exclusive)) {
        close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void LockFile::Release()
{
    if (m_fd >= 0) {
        FileUnlock(m_fd);
        close(m_fd);
        m_fd = -1;
    }
}

}  // namespace plat
