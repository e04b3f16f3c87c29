#pragma once

#include "platform/threads/scheduler.h"

#include <memory>

class QObject;

namespace bv {

// The models' scheduler over the Qt event loop of the main (GUI) thread: jobs are queued
// events of a context object living there, delayed jobs are single-shot precise timers started
// on the main thread. post() and postAfter() may be called from any thread and never block.
// Jobs still queued when the scheduler is destroyed are dropped.
class QtScheduler final : public platform::Scheduler {
  public:
    // Construct on the main thread, after the QApplication.
    QtScheduler();
    ~QtScheduler() override;

    void post(Job job) override;
    platform::TaskHandle postAfter(std::chrono::milliseconds delay, Job job) override;
    Clock::time_point now() const override;

  private:
    std::unique_ptr<QObject> context_;
};

}  // namespace bv
