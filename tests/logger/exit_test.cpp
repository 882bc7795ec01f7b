// The global logger outlives what traces at exit: a static destructor's
// trace still reaches the ring, and a thread tracing while the process exits
// does not make it crash.
#include "logger/source/KernelObjectName.h"
#include "logger/source/TraceReader.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(LoggerAtExit, TracesFromStaticDestructorsArriveAndLateThreadsAreHarmless)
{
    const char* build = std::getenv("TALVO_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    const std::string helper = std::string(build) + "/tests/logger_exit_helper";
    const std::string object = "talvo-exittest-" + std::to_string(getpid());
    CTraceReader reader(TraceRingNamesFor(object.c_str()));
    ASSERT_EQ(reader.Open(CTraceReader::OpenMode::OpenOrCreate), 0u);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("TALVO_TRACE_RING", object.c_str(), 1);
            execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        std::vector<LogRecord> got;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0)
            reader.Read(got);
        reader.Drain(got);
        ASSERT_TRUE(WIFEXITED(status)) << "helper died by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        bool sawMain = false;
        bool sawLate = false;
        for (const LogRecord& r : got) {
            sawMain = sawMain || std::string(r.text) == "main returns";
            sawLate = sawLate || std::string(r.text) == "static destructor";
        }
        EXPECT_TRUE(sawMain);
        EXPECT_TRUE(sawLate);
    }
}

}  // namespace
