// Helper of logger_exit_test: traces from a static destructor and from a
// thread that keeps tracing while the process exits.
#include "logger/source/Log.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

struct TracesWhenDestroyed {
    ~TracesWhenDestroyed() { TRACE(LOG_INFO, "static destructor"); }
} g_late;

}  // namespace

int main()
{
    static std::atomic<bool> started{false};
    std::thread([] {
        for (unsigned n = 0;; ++n) {
            TRACE(LOG_INFO, "busy %u", n);
            started.store(true);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }).detach();
    while (!started.load()) {
    }
    TRACE(LOG_INFO, "main returns");
    return 0;
}
