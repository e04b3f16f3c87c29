#pragma once

#include <functional>
#include <string>
#include <thread>

#include "p2p/base/work_queue.h"

namespace platform {

// A serial queue: one thread runs the tasks one at a time in the order they were queued.
// async() may be called from any thread; drain() must not be called from the queue's own thread.
// The destructor runs what is queued, then ends the thread.
class SerialQueue {
  public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(std::function<void()> task);
    // Returns once every task queued before the call has run.
    void drain();

  private:
    void run();

    std::string label_;
    libvell::WorkQueue<std::function<void()>> tasks_;
    std::thread thread_;
};

}  // namespace platform
