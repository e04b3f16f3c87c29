#pragma once

// A SHA-256 stage on a thread of its own, so that a file is hashed beside its reading or writing
// instead of in series with it. The owner hands it buffers in file order; once a buffer is hashed
// the stage gives it back through the recycle function of begin() (on the stage's thread), so the
// owner reuses it. The digest at the end of a file waits for the buffers still queued.
//
// The stage is the slowest step of a file's path, so it is kept busy and spends as little as it
// can on waking others: an owner that finds it full waits until it has worked down to half of
// `max_queued`, then hands over several blocks in a row, instead of being woken for each one.
//
// The contexts hashed belong to the caller (a transfer's record) and are touched only by the stage
// between begin() and wait_idle(): a caller that hands a transfer to another stage
// mid-file calls wait_idle() first, as it must before whatever the recycle function reaches goes
// away. One owner thread per stage. The bytes queued are bounded: update() waits while more than
// `max_queued` are pending.
//
// A file's digest need not be waited for: finish_later() queues it behind the file's blocks and
// returns a ticket, and the owner may go on with the next file in another context (switch_to)
// while the stage catches up, then collect the digest once done() says so.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/base/chunk_memory.h"
#include "p2p/base/ring_deque.h"
#include "vell/vell_crypto.h"

namespace libvell {

class HashStage {
  public:
    using Recycle = std::function<void(ChunkBuffer&&)>;

    explicit HashStage(size_t max_queued);
    ~HashStage();
    HashStage(const HashStage&) = delete;
    HashStage& operator=(const HashStage&) = delete;

    // Points the stage at `ctx`; with `fresh` the context is reset (a file from its start).
    void begin(vell_sha256_ctx* ctx, bool fresh, Recycle recycle);
    // Queues bytes [offset, offset + size) of `buffer` for hashing.
    void update(ChunkBuffer&& buffer, size_t offset, size_t size);
    // Queues `size` bytes at `data`, which stay the caller's and unchanged until they are hashed
    // (a later ticket is done, or the stage idle).
    void update_view(const uint8_t* data, size_t size);
    // Waits until every queued block is hashed and released.
    void wait_idle();
    // Waits until the stage is idle or nudge() was called since the last such wait; true when it
    // is idle. An owner that has nothing to hand over right now waits here while the stage works
    // through what it holds, and whoever has more for it nudges it: the stage does not wake it
    // for each block it finishes.
    bool wait_idle_or_nudged();
    // Ends the current or the next wait_idle_or_nudged() at once. Any thread.
    void nudge();

    // Later blocks are hashed into `ctx`, which the caller has reset and no queued block uses.
    void switch_to(vell_sha256_ctx* ctx);
    // Queues the finish of the current context into `digest` (which must stay valid until it is
    // done) behind every block queued so far. The ticket tells when it is.
    uint64_t finish_later(uint8_t* digest);
    bool done(uint64_t ticket) const;
    void wait(uint64_t ticket);

  private:
    // Bytes to hash into `ctx`, or, with `digest`, the finish of `ctx`.
    struct Block {
        ChunkBuffer buffer;  // empty for a view
        const uint8_t* data = nullptr;
        size_t size = 0;
        vell_sha256_ctx* ctx = nullptr;
        uint8_t* digest = nullptr;
    };

    void run();

    const size_t max_queued_;
    const size_t low_water_;  // an owner waiting for room is woken at this many bytes queued
    mutable std::mutex mutex_;
    // work_: the stage waits for blocks; room_: the owner waits for room in the queue; done_:
    // the owner waits for a finish; idle_: the owner waits for the stage to be idle or nudged.
    std::condition_variable work_, room_, done_, idle_;
    RingDeque<Block> blocks_;  // keeps its slots: no allocation per block
    size_t queued_ = 0;        // bytes of blocks not yet released
    bool busy_ = false;
    bool nudged_ = false;
    uint64_t released_ = 0;       // blocks hashed (or finished) and given back so far
    uint64_t queued_blocks_ = 0;  // blocks ever queued: a finish's ticket is its number
    bool stopping_ = false;
    vell_sha256_ctx* ctx_ = nullptr;
    Recycle recycle_;
    std::thread thread_;
};

}  // namespace libvell
