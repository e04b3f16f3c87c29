#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace bv {

// The capture engine's serial executor: one operation at a time, admitted strictly in the order
// in which they asked (a ticket lock), so two quick calls from different threads reach the
// engine in the order they were made. An operation that waits for the platform or sleeps gives
// its turn up for the wait (`Turn::suspend`) and queues again behind whoever came meanwhile.
class EngineExecutor {
  public:
    class Turn {
      public:
        explicit Turn(EngineExecutor& executor) : executor_(executor) { executor_.enter(); }
        ~Turn() { executor_.leave(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

        // Runs `wait` without holding the executor, then takes a new turn.
        template <typename Wait>
        auto suspend(Wait wait) {
            struct Reenter {
                EngineExecutor& e;
                ~Reenter() { e.enter(); }
            };
            executor_.leave();
            Reenter again{executor_};
            return wait();
        }

      private:
        EngineExecutor& executor_;
    };

    // The threads waiting for their turn, the next to be served first (tests use it to stage an
    // order).
    std::vector<std::thread::id> queued() const;

  private:
    void enter();
    void leave();

    mutable std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t nextTicket_ = 0;
    uint64_t serving_ = 0;
    std::map<uint64_t, std::thread::id> waiting_;  // by ticket
};

}  // namespace bv
