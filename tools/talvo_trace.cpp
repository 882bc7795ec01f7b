// talvo-trace: prints the records of the current user's trace ring, one line
// each, consuming them as a reader.
//
//   talvo-trace [--once | --follow] [--ring NAME]
//
// --once (the default) prints what the ring holds and exits; --follow keeps
// reading (creating the ring when there is none) until interrupted. --ring
// names the ring's object, as TALVO_TRACE_RING does for the library.
#include "logger/source/KernelObjectName.h"
#include "logger/source/TraceReader.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int Usage()
{
    std::fprintf(stderr, "usage: talvo-trace [--once | --follow] [--ring NAME]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    bool follow = false;
    const char* ring = std::getenv(kTraceRingEnv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--follow") == 0) {
            follow = true;
        } else if (std::strcmp(argv[i], "--once") == 0) {
            follow = false;
        } else if (std::strcmp(argv[i], "--ring") == 0 && i + 1 < argc) {
            ring = argv[++i];
        } else {
            return Usage();
        }
    }
    if (ring != nullptr && *ring == '\0') {
        std::fprintf(stderr, "talvo-trace: empty ring name\n");
        return 2;
    }

    const TraceRingNames names = TraceRingNamesFor(ring);
    CTraceReader reader(names);
    const uint32_t rc = reader.Open(follow ? CTraceReader::OpenMode::OpenOrCreate
                                           : CTraceReader::OpenMode::Existing);
    if (rc == ENOENT && !follow)
        return 0;  // no ring: nothing was traced
    if (rc != kLogOk) {
        std::fprintf(stderr, "talvo-trace: cannot attach to %s (code 0x%08X)\n",
                     names.ring.c_str(), rc);
        return 1;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    if (follow) {
        std::fprintf(stderr, "talvo-trace: reading %s\n", names.ring.c_str());
        std::fflush(stderr);
    }

    std::vector<LogRecord> batch;
    // --once takes at most one ring's worth, even while writers keep adding.
    size_t total = 0;
    while (g_stop == 0 && (follow || total < kRingCapacity)) {
        batch.clear();
        const size_t n = reader.Read(batch);
        total += n;
        for (const LogRecord& r : batch)
            std::printf("%s\n", FormatRecordLine(r).c_str());
        if (n != 0) {
            std::fflush(stdout);
            continue;
        }
        if (!follow && reader.Pending() == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fflush(stdout);
    reader.Close();
    return 0;
}
