#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace platform {

// Where an owner hands work to be done off its thread: runs each job once, on a worker (or, in
// tests, where it is asked).
using BackgroundRunner = std::function<void(std::function<void()>)>;

// Runs each job on a thread of its own and joins them all when it goes, so an owner that runs
// work in the background has a definite end: its destructor waits for the jobs it started.
// Declare it as the owner's last member, so the jobs end before anything they use is destroyed.
// Finished threads are joined as new jobs start. A job may start further jobs; it must not
// destroy its own runner.
class TaskRunner {
  public:
    TaskRunner() = default;
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    void run(std::function<void()> job);
    // Returns once no job is running (jobs started meanwhile included).
    void waitIdle();
    // `run` as a plain function, for code that takes a background runner by value.
    BackgroundRunner runner() {
        return [this](std::function<void()> job) { run(std::move(job)); };
    }

  private:
    struct Job {
        std::thread thread;
        bool finished = false;
    };
    void joinFinished(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable idle_;
    std::list<Job> jobs_;
};

}  // namespace platform
