// Linux backend: recursive mutexes, threads, sleeping and yielding.
#include "platform/platform.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace plat {

namespace {

pthread_mutex_t* Native(unsigned char* storage)
{
    return reinterpret_cast<pthread_mutex_t*>(storage);
}

timespec DeadlineAfter(uint32_t ms)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

}  // namespace

RecursiveMutex::RecursiveMutex()
{
    static_assert(sizeof(pthread_mutex_t) <= sizeof(m_storage));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(new (m_storage) pthread_mutex_t, &attr);
    pthread_mutexattr_destroy(&attr);
}

RecursiveMutex::~RecursiveMutex() { pthread_mutex_destroy(Native(m_storage)); }

namespace {

// Whether a lock call left the mutex held. A dead owner's mutex is taken
// over and marked consistent; should that fail, it is let go again so that
// a false result always means nothing is held.
bool Acquired(pthread_mutex_t* mutex, int rc)
{
    if (rc == EOWNERDEAD) {
        if (pthread_mutex_consistent(mutex) == 0)
            return true;
        pthread_mutex_unlock(mutex);
        return false;
    }
    return rc == 0;
}

}  // namespace

bool RecursiveMutex::Lock()
{
    pthread_mutex_t* mutex = Native(m_storage);
    return Acquired(mutex, pthread_mutex_lock(mutex));
}

bool RecursiveMutex::TryLock()
{
    pthread_mutex_t* mutex = Native(m_storage);
    return Acquired(mutex, pthread_mutex_trylock(mutex));
}

bool RecursiveMutex::TryLockFor(uint32_t timeoutMs)
{
    const timespec deadline = DeadlineAfter(timeoutMs);
    int rc;
    do {
        rc = pthread_mutex_timedlock(Native(m_storage), &deadline);
    } while (rc == EINTR);
    return Acquired(Native(m_storage), rc);
}

void RecursiveMutex::Unlock() { pthread_mutex_unlock(Native(m_storage)); }

struct Thread::State {
    pthread_t id{};
    ThreadFunc fn = nullptr;
    void* arg = nullptr;
    std::atomic<bool> finished{false};
};

namespace {

void* ThreadTrampoline(void* p)
{
    auto* st = static_cast<Thread::State*>(p);
    st->fn(st->arg);
    st->finished.store(true);
    return nullptr;
}

}  // namespace

Thread::~Thread() { Detach(); }

bool Thread::Start(ThreadFunc fn, void* arg)
{
    if (m_state != nullptr || fn == nullptr)
        return false;
    auto* st = new (std::nothrow) State;
    if (st == nullptr)
        return false;
    st->fn = fn;
    st->arg = arg;
    if (pthread_create(&st->id, nullptr, ThreadTrampoline, st) != 0) {
        delete st;
        return false;
    }
    m_state = st;
    return true;
}

bool Thread::Join()
{
    if (m_state == nullptr)
        return true;
    pthread_join(m_state->id, nullptr);
    delete m_state;
    m_state = nullptr;
    return true;
}

bool Thread::JoinFor(uint32_t timeoutMs)
{
    if (m_state == nullptr)
        return true;
    const timespec deadline = DeadlineAfter(timeoutMs);
    if (pthread_timedjoin_np(m_state->id, nullptr, &deadline) != 0)
        return false;
    delete m_state;
    m_state = nullptr;
    return true;
}

bool Thread::Running() const { return m_state != nullptr && !m_state->finished.load(); }

void Thread::Detach()
{
    if (m_state == nullptr)
        return;
    // The state is small; a detached thread may still read it, so it is
    // left allocated rather than risk a use after free.
    pthread_detach(m_state->id);
    m_state = nullptr;
}

void SleepMs(uint32_t ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void YieldThread() { sched_yield(); }

}  // namespace plat
