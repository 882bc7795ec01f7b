// talvo-trace: prints the records of the current user's trace ring, one line
// each.
//
//   talvo-trace [--once | --follow] [--peek] [--pid N]... [--ring NAME]
//
// --once (the default) prints what the ring holds and exits; --follow keeps
// reading (creating the ring when there is none) until interrupted. Records
// printed are consumed, unless --peek: then they stay in the ring for other
// viewers, the writers never wait for this one, and --follow shows only
// records written from its start on. --pid prints only the records of the
// given processes (the others are consumed all the same without --peek).
// --ring names another ring's object than the built-in one.
#include "logger/source/KernelObjectName.h"
#include "logger/source/TraceReader.h"
#include "logger/source/WinLogger.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The viewer traces nothing, so its own logger takes no ring: it would only
// create or hold the user's ring for nothing.
TraceRingNames GlobalLoggerRingChoice() { return {}; }

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int Usage()
{
    std::fprintf(stderr,
                 "usage: talvo-trace [--once | --follow] [--peek] [--pid N]... [--ring NAME]\n");
    return 2;
}

bool ParsePid(const char* text, uint32_t& pid)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v == 0 || v > 0xFFFFFFFFul)
        return false;
    pid = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    bool follow = false;
    bool peek = false;
    const char* ring = nullptr;
    std::set<uint32_t> pids;
    for (int i = 1; i < argc; ++i) {
        uint32_t pid = 0;
        if (std::strcmp(argv[i], "--follow") == 0) {
            follow = true;
        } else if (std::strcmp(argv[i], "--once") == 0) {
            follow = false;
        } else if (std::strcmp(argv[i], "--peek") == 0) {
            peek = true;
        } else if (std::strcmp(argv[i], "--pid") == 0 && i + 1 < argc && ParsePid(argv[i + 1], pid)) {
            pids.insert(pid);
            ++i;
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
    const uint32_t rc = reader.Open(
        follow ? CTraceReader::OpenMode::OpenOrCreate : CTraceReader::OpenMode::Existing,
        peek ? CTraceReader::Role::Observer : CTraceReader::Role::Consumer);
    if (rc == ENOENT && !follow)
        return 0;  // no ring: nothing was traced
    if (rc != kLogOk) {
        std::fprintf(stderr, "talvo-trace: cannot attach to %s (code 0x%08X)\n",
                     names.ring.c_str(), rc);
        return 1;
    }
    if (follow && peek)
        reader.SkipToNewest();
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    if (follow) {
        std::fprintf(stderr, "talvo-trace: reading %s\n", names.ring.c_str());
        std::fflush(stderr);
    }

    std::vector<LogRecord> batch;
    auto readBatch = [&] {
        batch.clear();
        const size_t n = peek ? reader.Peek(batch) : reader.Read(batch);
        for (const LogRecord& r : batch) {
            if (pids.empty() || pids.count(r.processId) != 0)
                std::printf("%s\n", FormatRecordLine(r).c_str());
        }
        if (n != 0)
            std::fflush(stdout);
        return n;
    };
    // --once takes at most one ring's worth, even while writers keep adding.
    size_t total = 0;
    for (;;) {
        if (g_stop != 0) {
            // What was committed before the stop is still printed, so that
            // whoever stops the viewer after its writers ended sees them all.
            for (size_t drained = 0; drained < kRingCapacity;) {
                const size_t n = readBatch();
                if (n == 0)
                    break;
                drained += n;
            }
            break;
        }
        if (!follow && total >= kRingCapacity)
            break;
        const size_t n = readBatch();
        total += n;
        if (n != 0)
            continue;
        if (!follow && (peek || reader.Pending() == 0))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fflush(stdout);
    if (reader.Lost() != 0)
        std::fprintf(stderr, "talvo-trace: %llu records were overwritten before they were read\n",
                     static_cast<unsigned long long>(reader.Lost()));
    reader.Close();
    return 0;
}
