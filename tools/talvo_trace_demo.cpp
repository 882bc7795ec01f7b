// talvo-trace-demo: traces from several threads in several processes, the
// way the library's callers do, so that talvo-trace has something to show.
// The records go to the user's trace ring, as the library's do; the last
// line printed names the processes that wrote them.
//
//   talvo-trace-demo [PROCESSES [THREADS [RECORDS]]]
#include "logger/source/Log.h"

#include "platform/platform.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Arguments of one thread, passed to Work by pointer; RunProcess keeps them alive until that
// thread is joined.
struct Worker {
    int process;
    int thread;
    int records;
};

void Work(void* arg)
{
    const auto* w = static_cast<const Worker*>(arg);
    for (int i = 0; i < w->records; ++i) {
        // The handle tells the writers apart: process 2, thread 0 gives 0x00020001.
        TRACE(LOG_INFO, "C_Sign()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld",
              static_cast<unsigned>(w->process << 16 | (w->thread + 1)), 20L + i);
        // The last two bytes are the thread and record index, so the dumps of one process differ.
        const uint8_t digest[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05,
                                  static_cast<uint8_t>(w->thread), static_cast<uint8_t>(i)};
        TRACE_HEX(LOG_DUMP, digest, sizeof digest);
        // Every third record ends as an error: with three records, i = 2 traces 0x00000150 at
        // LOG_ERROR.
        TRACE(i % 3 == 2 ? LOG_ERROR : LOG_INFO, "C_Sign()->end, [ret]rv: 0x%08X",
              i % 3 == 2 ? 0x150u : 0u);
    }
}

void RunProcess(int process, int threads, int records)
{
    TRACE(LOG_INFO, "demo process %d: %d threads", process, threads);
    // Sized in full before any thread starts, because the threads hold pointers to the elements
    // and a growing vector would move them.
    std::vector<Worker> workers(static_cast<size_t>(threads));
    std::vector<plat::Thread> running(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        workers[static_cast<size_t>(t)] = {process, t, records};
        running[static_cast<size_t>(t)].Start(Work, &workers[static_cast<size_t>(t)]);
    }
    for (plat::Thread& t : running)
        t.Join();
}

int Arg(int argc, char** argv, int i, int fallback)
{
    const int v = argc > i ? std::atoi(argv[i]) : fallback;
    // Values outside 1 to 64 are replaced, not clamped: 65 or "abc" (which atoi reads as 0) gives
    // the fallback.
    return v > 0 && v <= 64 ? v : fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    const int processes = Arg(argc, argv, 1, 2);
    const int threads = Arg(argc, argv, 2, 3);
    const int records = Arg(argc, argv, 3, 2);
    std::vector<pid_t> children;
    for (int p = 1; p <= processes; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            RunProcess(p, threads, records);
            // Ends the child here; otherwise it would go on with the loop and fork children of its
            // own.
            std::exit(0);
        }
        if (pid > 0)
            children.push_back(pid);
    }
    // The parent traces as process 0, after the forks, so no child is forked while its worker
    // thread runs.
    RunProcess(0, 1, 1);
    int failed = 0;
    for (pid_t pid : children) {
        int status = 0;
        // A child killed by a signal counts as failed, just like one with a non-zero exit status.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    std::printf("talvo-trace-demo: %d processes x %d threads traced, pids %u", processes + 1,
                threads, plat::ProcessId());
    for (pid_t pid : children)
        std::printf(" %d", static_cast<int>(pid));
    std::printf("\n");
    return failed == 0 ? 0 : 1;
}
