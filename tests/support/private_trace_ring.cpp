// Each process of a program that links this file traces into a ring of its
// own, "talvo-test-<pid>", never into the user's real one, so that tests can
// read back exactly what they traced and run side by side. The library's
// choice (the user's ring) is weak; this one takes its place at link time.
#include "logger/source/KernelObjectName.h"
#include "logger/source/WinLogger.h"
#include "platform/platform.h"

TraceRingNames GlobalLoggerRingChoice()
{
    return TraceRingNamesFor(ExpandRingObjectName("talvo-test-{pid}", plat::ProcessId()).c_str());
}
