#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The end of a run: once the windows have gone, the process writes what it was asked to before
// the quit (the ledger, the settings, a recording being sealed) within one budget, and every wait
// at the end takes its time from what is left of it. A disk slower than the budget is a hung
// disk: when the budget runs out, the process ends there, with kStatusUnwritten and one line on
// standard error naming what was still being written. A write that failed outright is named in
// the same way by finish(), and the run ends with the same status. Once every write has been
// asked for (writesHandedOver()) and none is under way any more, what is left of the end (threads
// that only read, a stalled disk's among them, and the libraries' own ends) gets kTeardownGrace
// before the process ends with the run's status.
//
// Threads: every function from any thread. What is named is kept in memory that is never freed,
// so the deadline can read it while the process's static objects are going.
class EndOfRun {
  public:
    static constexpr std::chrono::seconds kBudget{10};
    static constexpr int kStatusUnwritten = 3;
    static constexpr std::chrono::milliseconds kTeardownGrace{1000};

    // Starts the budget (once; a later call changes nothing). The deadline's thread is left to
    // the end of the process.
    static void begin(std::chrono::milliseconds budget = kBudget);
    // Every write of the run has been asked for; `status` is the run's exit status.
    static void writesHandedOver(int status);
    // What is left of the budget; `outsideTheEnd` when the end has not begun (a part that goes
    // during the run, a test).
    static std::chrono::milliseconds remaining(std::chrono::milliseconds outsideTheEnd);
    // A write asked for that will not happen (its save failed at the end, or what it waited for
    // never came): named by finish().
    static void unwritten(const std::string& what);
    // The run's exit status: `status`, or kStatusUnwritten after one line naming what was not
    // written, if anything was.
    static int finish(int status);

    // What is being written now, for the deadline to name. A Pending names it while it lives.
    class Pending {
      public:
        explicit Pending(std::string what);
        ~Pending();
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;

      private:
        uint64_t id_;
    };
    static std::vector<std::string> pendingNow();
};

}  // namespace platform
