// Linux backend: named locks and holds on shared-memory objects (flock on
// shm_open descriptors).
#include "platform/shm_hold.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace plat {

namespace {

bool Flock(int fd, int op)
{
    int rc;
    do {
        rc = flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool SameObject(int a, int b)
{
    struct stat sa{};
    struct stat sb{};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// True when the name still refers to the object behind fd.
bool NameRefersTo(const std::string& name, int fd)
{
    const int other = shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (other < 0)
        return false;
    const bool same = SameObject(fd, other);
    close(other);
    return same;
}

bool PrivateRegularFile(int fd)
{
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

}  // namespace

// ---------------------------------------------------------------- NamedLock

NamedLock::~NamedLock() { Release(); }

bool NamedLock::Acquire(const std::string& name)
{
    Release();
    // A holder may remove the name while we wait on its object; a few fresh
    // starts settle that.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        if (!PrivateRegularFile(fd) || !Flock(fd, LOCK_EX)) {
            close(fd);
            return false;
        }
        if (NameRefersTo(name, fd)) {
            m_name = name;
            m_fd = fd;
            return true;
        }
        Flock(fd, LOCK_UN);
        close(fd);
    }
    return false;
}

void NamedLock::Release(bool removeName)
{
    if (m_fd < 0)
        return;
    if (removeName)
        shm_unlink(m_name.c_str());
    // Unlock explicitly: a forked child may share this description.
    Flock(m_fd, LOCK_UN);
    close(m_fd);
    m_fd = -1;
}

// ---------------------------------------------------------------- ShmHold

// Every live hold of the process, so that a forked child gets holds of its
// own. The child's hold is locked before the fork, in the parent: a child
// that took it only after the fork could find the ring already removed by
// its parent detaching (the description both share is the parent's).
struct ShmHoldForkHook {
    std::mutex mutex;
    std::vector<ShmHold*> holds;

    static ShmHoldForkHook& Get()
    {
        // Never destroyed: holds may be released from static destructors.
        static ShmHoldForkHook* hook = [] {
            auto* h = new ShmHoldForkHook;
            pthread_atfork(&Prepare, &Parent, &Child);
            return h;
        }();
        return *hook;
    }

    static void Prepare()
    {
        ShmHoldForkHook& g = Get();
        g.mutex.lock();
        for (ShmHold* hold : g.holds)
            hold->PrepareFork();
    }
    static void Parent()
    {
        ShmHoldForkHook& g = Get();
        for (ShmHold* hold : g.holds)
            hold->ForkDone(false);
        g.mutex.unlock();
    }
    static void Child()
    {
        ShmHoldForkHook& g = Get();
        for (ShmHold* hold : g.holds)
            hold->ForkDone(true);
        g.mutex.unlock();
    }

    void Add(ShmHold* h)
    {
        std::lock_guard<std::mutex> guard(mutex);
        holds.push_back(h);
    }

    void Remove(ShmHold* h)
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (size_t i = 0; i < holds.size(); ++i) {
            if (holds[i] == h) {
                holds[i] = holds.back();
                holds.pop_back();
                break;
            }
        }
    }
};

ShmHold::~ShmHold() { Release(); }

bool ShmHold::Take(const std::string& name, int objectFd)
{
    Release();
    const int fd = shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Never waits: only a holder letting go takes the exclusive lock, and it
    // does so under the caller's NamedLock.
    if (!SameObject(fd, objectFd) || !Flock(fd, LOCK_SH | LOCK_NB)) {
        close(fd);
        return false;
    }
    m_name = name;
    m_fd = fd;
    ShmHoldForkHook::Get().Add(this);
    return true;
}

void ShmHold::PrepareFork()
{
    m_childFd = -1;
    if (m_fd < 0)
        return;
    const int fd = shm_open(m_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (!SameObject(fd, m_fd) || !Flock(fd, LOCK_SH | LOCK_NB)) {
        close(fd);
        return;
    }
    m_childFd = fd;
}

void ShmHold::ForkDone(bool inChild)
{
    if (m_fd < 0)
        return;
    if (inChild) {
        // The inherited description stays the parent's; ours is the new one
        // (or none, when it could not be taken).
        close(m_fd);
        m_fd = m_childFd;
    } else if (m_childFd >= 0) {
        close(m_childFd);
    }
    m_childFd = -1;
}

bool ShmHold::ReleaseAndRemoveIfLast()
{
    if (m_fd < 0)
        return false;
    ShmHoldForkHook::Get().Remove(this);
    bool removed = false;
    // Converting to exclusive drops our shared lock first; that is fine, we
    // are letting go anyway.
    if (Flock(m_fd, LOCK_EX | LOCK_NB) && NameRefersTo(m_name, m_fd))
        removed = shm_unlink(m_name.c_str()) == 0;
    Flock(m_fd, LOCK_UN);
    close(m_fd);
    m_fd = -1;
    return removed;
}

void ShmHold::Release()
{
    if (m_fd < 0)
        return;
    ShmHoldForkHook::Get().Remove(this);
    close(m_fd);
    m_fd = -1;
}

}  // namespace plat
