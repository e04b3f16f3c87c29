// Running a program from a test: what it is given and what it gives back, its deadline whatever
// it does with its output, and the signals it starts with.
#include "test_support/process.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <sstream>
#include <string>

namespace test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RunProgram, FeedsInputAndReturnsOutputAndStatus) {
    // More than a pipe holds, so feeding and reading must go by turns.
    std::string input(300 * 1024, 'x');
    for (size_t i = 0; i < input.size(); i += 97) input[i] = '\n';
    std::string output;
    EXPECT_EQ(run_program({"cat"}, input, output, 60s), 0);
    EXPECT_EQ(output, input);
    EXPECT_EQ(run_program({python3_path(), "-c", "print('done'); raise SystemExit(3)"}, "", output),
              3);
    EXPECT_EQ(output, "done\n");
    EXPECT_EQ(run_program({"/nonexistent/program"}, "", output), -1);
}

// A program that closes its output and runs on, or that writes on and never ends, is killed at
// the deadline. The deadline leaves the program time to start and close its output even on a busy
// machine; should it not get so far, it is cut off all the same.
TEST(RunProgram, TheDeadlineHoldsWhateverTheProgramDoesWithItsOutput) {
    const struct {
        const char* what;
        const char* script;
    } cases[] = {
        {"closes its output",
         "import os, time; print('early', flush=True); os.close(1); "
         "time.sleep(60)"},
        {"keeps its output", "import time; print('early', flush=True); time.sleep(60)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string output;
        const auto started = Clock::now();
        EXPECT_EQ(run_program({python3_path(), "-c", c.script}, "", output, 2s), -1);
        // The program would run 60 s: returning well before shows it was cut off.
        EXPECT_LT(Clock::now() - started, 30s);
    }
}

// One line of /proc/<pid>/status, such as "SigBlk:\t0000000000000000".
std::string statusField(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
    return "missing";
}

// A test thread that blocks or ignores signals does not pass that on: the program starts with no
// signal blocked and none ignored, so it can be ended as any other.
TEST(RunProgram, TheProgramStartsWithDefaultSignals) {
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &ignore, &previous), 0);

    std::string status;
    const int exit = run_program({"cat", "/proc/self/status"}, "", status, 60s);

    sigaction(SIGUSR1, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_EQ(exit, 0);
    EXPECT_EQ(statusField(status, "SigBlk"), "0000000000000000");
    // Bit n-1 stands for signal n. The C library's spawn leaves its own two internal signals
    // (32 and 33) ignored, which no program can use; every other one is at its default.
    const uint64_t ignored = std::stoull(statusField(status, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & ~(uint64_t{3} << 31), 0u) << statusField(status, "SigIgn");
}

}  // namespace
}  // namespace test_support
