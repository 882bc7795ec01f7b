// Log_Trace of a typical begin text into an attached ring while a reader
// drains it: records per second for 1, 4 and 8 threads.
//
// The process traces into a private ring of its own (it links
// tests/support's ring choice), never into the user's.
#include "bench/ring_drainer.h"
#include "logger/source/Log.h"
#include "logger/source/WinLogger.h"

#include <benchmark/benchmark.h>

#include <atomic>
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
    benchmark::Initialize(&argc, argv);
    RingDrainer drainer;
    g_drainer = &drainer;
    benchmark::RunSpecifiedBenchmarks();
    g_drainer = nullptr;
    benchmark::Shutdown();
    return 0;
}
