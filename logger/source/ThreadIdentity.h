// The process and thread ids every trace record carries. Both are system
// calls on Linux, which would cost more than the rest of a record, so each is
// asked once (the thread id once per thread) and asked again in the child
// after fork().
#pragma once

#include <cstdint>

uint32_t TraceProcessId();
uint32_t TraceThreadId();

// What a thread keeps for its records, in one place so that a record
// reaches it once: its id (0 until asked) and the wall-clock reading that
// its record times are carried forward from.
struct TraceThreadState {
    uint32_t threadId = 0;
    bool clockValid = false;
    int64_t clockCounter = 0;
    uint64_t clockTime = 0;
};
TraceThreadState& TraceThread();
