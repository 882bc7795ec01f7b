// A reader that keeps a benchmark's trace ring drained, the way the outside
// viewer does: it takes every committed record, and when there is nothing
// to take it sleeps briefly instead of polling the ring's header without
// pause (which would keep pulling the writers' cache line away from them).
// One millisecond keeps the ring far from full at a few million records per
// second.
#pragma once

#include "logger/source/TraceReader.h"
#include "logger/source/WinLogger.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

class RingDrainer {
public:
    RingDrainer() : m_reader(GlobalLoggerRingNames())
    {
        if (m_reader.Open(CTraceReader::OpenMode::Existing) == 0)
            m_thread = std::thread([this] { Run(); });
    }
    ~RingDrainer()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    RingDrainer(const RingDrainer&) = delete;
    RingDrainer& operator=(const RingDrainer&) = delete;

    bool Running() const { return m_thread.joinable(); }

private:
    void Run()
    {
        std::vector<LogRecord> batch;
        batch.reserve(1024);
        while (!m_stop.load()) {
            batch.clear();
            if (m_reader.Read(batch) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    CTraceReader m_reader;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
