#pragma once

// One file's saves, off the thread that asks for them: each runs as a job on the blocking pool,
// at most one at a time, and the saves asked while one runs are done once after it. So the newest
// state reaches the disk without a backlog of writes, and a reactor that asks never waits for the
// disk. The save function itself writes durably (temporary file, fsync, rename) and reads the
// state it writes when it runs.
//
// Threads: request from any thread, never waiting unless no pool was given (then the save runs on
// the caller, as parts used without a node do on their own threads). save_now waits for a save
// under way, so it belongs to a thread that may wait (a stop), never to a reactor. The save
// function runs on one thread at a time; it may outlive the queue's owner, holding what its
// closure holds.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace libvell {

class BlockingPool;

class SaveQueue {
  public:
    // `save` tells whether the file was written.
    explicit SaveQueue(std::function<bool()> save);
    SaveQueue(const SaveQueue&) = delete;
    SaveQueue& operator=(const SaveQueue&) = delete;

    // Before requests; null: saves run on the caller.
    void set_pool(BlockingPool* pool);
    // A save soon. A save the pool drops (full, or stopping) is owed to the next request or
    // save_now.
    void request();
    // Waits for a save under way, then saves on the calling thread; what the last save told.
    bool save_now();
    // A save runs or waits on the pool; for tests.
    bool busy() const;

  private:
    struct State;
    struct Ticket;
    std::shared_ptr<State> state_;
};

}  // namespace libvell
