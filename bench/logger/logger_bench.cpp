// Log_Trace of a typical begin text into an attached ring while a reader
// drains it: records per second for 1, 4 and 8 threads.
//
// The process traces into a private ring: when TALVO_TRACE_RING is not set,
// the benchmark sets it and starts itself again, since the global logger
// attaches before main runs.
#include "bench/ring_drainer.h"
#include "logger/source/KernelObjectName.h"
#include "logger/source/Log.h"
#include "logger/source/WinLogger.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

RingDrainer* g_drainer = nullptr;

void BM_LogTraceBegin(benchmark::State& state)
{
    if (g_drainer == nullptr || !g_drainer->Running()) {
        state.SkipWithError("no private ring attached");
        return;
    }
    uint32_t session = 0x00010001u + static_cast<uint32_t>(state.thread_index());
    long len = 0;
    for (auto _ : state) {
        Log_Trace(LOG_INFO, "newpkcs11/source/interface/p11_sign.cpp", 118,
                  "C_Sign()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld", session, ++len);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogTraceBegin)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv)
{
    if (std::getenv(kTraceRingEnv) == nullptr) {
        setenv(kTraceRingEnv, "talvo-bench-{pid}", 1);
        execv("/proc/self/exe", argv);
        std::perror("logger_bench: re-exec");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RingDrainer drainer;
    g_drainer = &drainer;
    benchmark::RunSpecifiedBenchmarks();
    g_drainer = nullptr;
    benchmark::Shutdown();
    return 0;
}
