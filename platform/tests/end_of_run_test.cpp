// vell-test-labels: unit
// The end of a run, in a child process each (the deadline ends the process it runs in).
#include "platform/system/end_of_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace {
using namespace std::chrono_literals;
using platform::EndOfRun;

// A write that outlasts the budget: the deadline ends the process at the budget, naming it, with
// the status that says something was not written.
TEST(EndOfRunDeathTest, DeadlineNamesWhatIsStillBeingWritten) {
    EXPECT_EXIT(
        {
            EndOfRun::Pending ledger("the delivery ledger");
            { EndOfRun::Pending written("a file written in time"); }
            EndOfRun::Pending settings("the settings");
            EndOfRun::begin(100ms);
            for (;;) ::pause();
        },
        ::testing::ExitedWithCode(EndOfRun::kStatusUnwritten),
        "not written: the delivery ledger and the settings");
}

// Every wait at the end takes what is left of the one budget; outside the end, its own bound.
TEST(EndOfRunDeathTest, WaitsTakeWhatIsLeftOfTheBudget) {
    EXPECT_EXIT(
        {
            if (EndOfRun::remaining(2s) != 2s) std::_Exit(10);
            EndOfRun::begin(60s);
            const auto left = EndOfRun::remaining(2s);
            if (left > 60s || left < 50s) std::_Exit(11);
            EndOfRun::begin(1s);  // the first budget holds
            if (EndOfRun::remaining(2s) < 50s) std::_Exit(12);
            std::_Exit(EndOfRun::finish(0));
        },
        ::testing::ExitedWithCode(0), "");
}

// A write that failed at the end: the run ends with the status that says so, after one line.
TEST(EndOfRunDeathTest, FailedWritesSetTheStatus) {
    EXPECT_EXIT(
        {
            EndOfRun::unwritten("the delivery ledger (/x/transfer-state.json): No space left");
            std::_Exit(EndOfRun::finish(0));
        },
        ::testing::ExitedWithCode(EndOfRun::kStatusUnwritten),
        "ended without writing the delivery ledger \\(/x/transfer-state.json\\): No space left");
}

}  // namespace
