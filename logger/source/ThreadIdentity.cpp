#include "logger/source/ThreadIdentity.h"

#include "platform/platform.h"

#include <pthread.h>

#include <atomic>

namespace {

// 0 is never a process or thread id: it marks a value not asked yet.
std::atomic<uint32_t> g_processId{0};
thread_local TraceThreadState t_thread;

// Runs in the child's only thread, the one that called fork(): every other
// thread's cached id died with the parent's threads.
void ForgetIdsInChild()
{
    g_processId.store(0, std::memory_order_relaxed);
    t_thread.threadId = 0;
}

// Registered while the library loads, before any thread of it can trace, so
// no fork can come between a cached id and the handler that renews it.
__attribute__((constructor(101))) void WatchForks()
{
    pthread_atfork(nullptr, nullptr, ForgetIdsInChild);
}

}  // namespace

uint32_t TraceProcessId()
{
    uint32_t id = g_processId.load(std::memory_order_relaxed);
    if (id == 0) {
        id = plat::ProcessId();
        g_processId.store(id, std::memory_order_relaxed);
    }
    return id;
}

TraceThreadState& TraceThread()
{
    TraceThreadState& state = t_thread;
    if (state.threadId == 0)
        state.threadId = plat::ThreadId();
    return state;
}

uint32_t TraceThreadId() { return TraceThread().threadId; }
