#pragma once

// A SHA-256 stage beside the reading or writing of a file, without a thread of its own: the
// owner hands it buffers in file order, and the hashing runs as short jobs on a pool the owner
// names (the node's blocking pool), so that a file is hashed beside its reading or writing
// instead of in series with it. Once a buffer is hashed the stage gives it back through the
// recycle function of begin(), so the owner reuses it. The digest at the end of a file waits for
// the buffers still queued.
//
// Whoever waits for the stage helps it: an owner that needs room, a digest or an idle stage
// while no job is hashing hashes the next blocks itself, so a stage never waits for a pool that
// is busy with other work, its own owner included (a one-worker pool hashes everything on the
// owner's slice). Blocks are hashed one at a time, in order, by whichever side holds the turn.
//
// The stage is the slowest step of a file's path, so it is kept busy and spends as little as it
// can on waking others: an owner that finds it full waits until it has worked down to half of
// `max_queued`, then hands over several blocks in a row, instead of being woken for each one.
//
// The contexts hashed belong to the caller (a transfer's record) and are touched only by the stage
// between begin() and wait_idle(); the recycle function must stay valid as long, and the owner
// calls wait_idle() before whatever it reaches goes away (the destructor only waits for a block
// under way, and drops the rest unhashed). One owner at a time; its calls may come from different
// threads one after another. The bytes queued are bounded: update() waits (hashing) while more
// than `max_queued` are pending.
//
// A file's digest need not be waited for: finish_later() queues it behind the file's blocks and
// returns a ticket, and the owner may go on with the next file in another context (switch_to)
// while the stage catches up, then collect the digest once done() says so.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "p2p/base/chunk_memory.h"
#include "p2p/base/ring_deque.h"
#include "vell/vell_crypto.h"

namespace libvell {

class HashStage {
  public:
    using Recycle = std::function<void(ChunkBuffer&&)>;
    // Hands a job to a worker; false when it cannot, and the owner then hashes what is queued as
    // it waits. Empty: every block is hashed by the owner.
    using Submit = std::function<bool(std::function<void()>)>;
    // Told on a worker after it has finished one digest or more (not when the owner did): an
    // owner that went away with digests pending comes back for them. The stage's destructor
    // waits for the call under way, unless it runs inside it.
    using DigestsDone = std::function<void()>;

    explicit HashStage(size_t max_queued, Submit submit = {}, DigestsDone digests_done = {});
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
    // Until every queued block is hashed and released.
    void wait_idle();
    bool idle() const;

    // Later blocks are hashed into `ctx`, which the caller has reset and no queued block uses.
    void switch_to(vell_sha256_ctx* ctx);
    // Queues the finish of the current context into `digest` (which must stay valid until it is
    // done) behind every block queued so far. The ticket tells when it is.
    uint64_t finish_later(uint8_t* digest);
    bool done(uint64_t ticket) const;
    void wait(uint64_t ticket);

  private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace libvell
