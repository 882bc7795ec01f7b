// The process and thread ids every trace record carries. Both are system
// calls on Linux, which would cost more than the rest of a record, so each is
// asked once (the thread id once per thread) and asked again in the child
// after fork().
#pragma once

#include <cstdint>

uint32_t TraceProcessId();
uint32_t TraceThreadId();
