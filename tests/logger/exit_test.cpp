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

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The helper traces into its private ring "talvo-test-<its pid>". The
        // ring is opened here, between the fork and the exec, so that it
        // outlives the helper and its last records can still be read.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 1)
                _exit(126);
            execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        close(go[0]);
        const std::string object = "talvo-test-" + std::to_string(pid);
        CTraceReader reader(TraceRingNamesFor(object.c_str()));
        const uint32_t opened = reader.Open(CTraceReader::OpenMode::OpenOrCreate);
        const bool released = opened == 0 && write(go[1], "g", 1) == 1;
        close(go[1]);  // without the go the helper ends at once
        int status = 0;
        if (!released) {
            waitpid(pid, &status, 0);
            FAIL() << "ring " << object << " not opened: " << opened;
        }
        std::vector<LogRecord> got;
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
