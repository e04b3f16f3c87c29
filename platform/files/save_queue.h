#pragma once

#include "platform/system/end_of_run.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// One file's saves, off the thread that asks for them: each save runs on the queue's own thread
// (started with the first request), one at a time, and a save asked for while another waits
// replaces it. So the newest state reaches the disk without a backlog of writes, and a window's
// thread that asks never waits for the disk. Each save carries the state it writes (the asker's
// copy) and writes it durably itself (temporary file, fsync, rename).
//
// Threads: request() from any thread, never waiting for a save. flush() and destruction wait
// for the save under way and the one waiting, so they belong to a thread that may wait (the end
// of a run, a test), never to the queue's own thread. Destruction runs the last save asked for.
// `what`, when given, names the file for the end of a run (EndOfRun) while a save waits or runs.
class SaveQueue {
  public:
    explicit SaveQueue(std::string label, std::string what = {});
    ~SaveQueue();
    SaveQueue(const SaveQueue&) = delete;
    SaveQueue& operator=(const SaveQueue&) = delete;

    void request(std::function<void()> save);
    // Returns once every save asked for before the call has run or been replaced by one that has.
    void flush();
    // A save waits or runs.
    bool busy() const;

  private:
    void run();

    const std::string label_;
    const std::string what_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::function<void()> waiting_;
    bool running_ = false;
    bool stopping_ = false;
    std::unique_ptr<EndOfRun::Pending> pending_;  // while busy, when `what_` is given
    std::thread thread_;
};

}  // namespace platform
