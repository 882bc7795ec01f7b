// Linux backend: named shared memory (shm_open/mmap) and flock-based locks.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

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

SharedMemory::Result SharedMemory::Create(const std::string& name, size_t size)
{
    Close();
    if (size == 0)
        return Result::Error;
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? Result::Exists : Result::Error;
    // Reserve every page now: a mapping that later finds /dev/shm full would
    // fault with SIGBUS on first write.
    const int rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (rc != 0) {
        close(fd);
        shm_unlink(name.c_str());
        return rc == ENOSPC ? Result::NoSpace : Result::Error;
    }
    m_fd = fd;
    const Result r = MapFd(size);
    if (r != Result::Ok) {
        Close();
        shm_unlink(name.c_str());
    }
    return r;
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

void SharedMemory::Abandon()
{
    m_data = nullptr;
    m_size = 0;
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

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
