#include "p2p/transfer/hash_stage.h"

#include <algorithm>
#include <thread>

namespace libvell {

// Shared with the jobs on the pool, which may run after the stage is gone (and then do nothing).
struct HashStage::Core {
    // Bytes to hash into `ctx`, or, with `digest`, the finish of `ctx`.
    struct Block {
        ChunkBuffer buffer;  // empty for a view
        const uint8_t* data = nullptr;
        size_t size = 0;
        vell_sha256_ctx* ctx = nullptr;
        uint8_t* digest = nullptr;
    };

    Core(size_t max, Submit s, DigestsDone d)
        : max_queued(std::max<size_t>(max, 1)),
          low_water(max_queued / 2),
          submit(std::move(s)),
          digests_done(std::move(d)) {}

    const size_t max_queued;
    const size_t low_water;  // an owner waiting for room hashes down to this many bytes queued
    const Submit submit;
    const DigestsDone digests_done;

    mutable std::mutex mutex;
    // The owner waits here for a block hashed on a worker.
    std::condition_variable changed;
    RingDeque<Block> blocks;  // keeps its slots: no allocation per block
    size_t queued = 0;        // bytes of blocks not yet released
    size_t finishes = 0;      // finishes queued
    uint64_t finished = 0;    // finishes done so far
    bool busy = false;        // a block is being hashed (the turn is taken)
    bool scheduled = false;   // a job is queued or running
    bool abandoned = false;   // the stage is gone
    // The worker telling `digests_done`, which the stage's destructor waits for (unless the call
    // itself lets the stage go).
    std::thread::id telling{};
    uint64_t released = 0;       // blocks hashed (or finished) and given back so far
    uint64_t queued_blocks = 0;  // blocks ever queued: a finish's ticket is its number
    vell_sha256_ctx* ctx = nullptr;
    Recycle recycle;

    // Hashes the next block, the lock let go meanwhile; the turn must be free.
    size_t hash_one(std::unique_lock<std::mutex>& l) {
        Block b = std::move(blocks.front());
        blocks.pop_front();
        if (b.digest != nullptr) --finishes;
        busy = true;
        l.unlock();
        if (b.digest != nullptr) {
            vell_sha256_finish(b.ctx, b.digest);
        } else {
            vell_sha256_update(b.ctx, b.data, b.size);
            // recycle changes only in begin(), which waits for this block first.
            if (recycle && b.buffer.capacity() != 0) recycle(std::move(b.buffer));
        }
        b.buffer = ChunkBuffer();
        l.lock();
        busy = false;
        queued -= b.size;
        ++released;
        if (b.digest != nullptr) ++finished;
        return std::max<size_t>(b.size, 1);
    }

    // Hands what waits to a worker when none has it, under the lock. Bytes alone wait until
    // there are enough to be worth a job (half the bound), a finish does not: a job costs a
    // hand-over, and the blocks before are hashed by then in any case (a wait hashes them).
    void schedule(const std::shared_ptr<Core>& self) {
        if (scheduled || busy || blocks.empty() || !submit) return;
        if (queued < low_water && finishes == 0) return;
        scheduled = true;
        if (!submit([self] { self->work(self); })) scheduled = false;
    }

    // The owner's wait: hashes while the turn is free, else waits for the worker that holds it.
    template <typename Ready>
    void await(const std::shared_ptr<Core>& self, std::unique_lock<std::mutex>& l, Ready ready) {
        while (!ready()) {
            if (!busy && !blocks.empty())
                hash_one(l);
            else
                changed.wait(l);
        }
        schedule(self);
    }

    // A worker's slice: a bounded run of blocks, then the turn goes back to the pool.
    void work(const std::shared_ptr<Core>& self) {
        std::unique_lock l(mutex);
        size_t budget = 2 * max_queued;
        const uint64_t finished_before = finished;
        while (!abandoned && !busy && !blocks.empty() && budget > 0) {
            budget -= std::min(budget, hash_one(l));
            changed.notify_all();
        }
        scheduled = false;
        if (abandoned) return;
        // Else the owner holds the turn (it schedules what it leaves), or all is hashed.
        if (budget == 0) schedule(self);
        if (finished == finished_before || !digests_done) return;
        telling = std::this_thread::get_id();
        l.unlock();
        digests_done();
        l.lock();
        telling = std::thread::id{};
        changed.notify_all();
    }
};

HashStage::HashStage(size_t max_queued, Submit submit, DigestsDone digests_done)
    : core_(std::make_shared<Core>(max_queued, std::move(submit), std::move(digests_done))) {}

HashStage::~HashStage() {
    std::unique_lock l(core_->mutex);
    core_->abandoned = true;
    const std::thread::id self = std::this_thread::get_id();
    core_->changed.wait(l, [&] {
        return !core_->busy && (core_->telling == std::thread::id{} || core_->telling == self);
    });
    // Unhashed: nobody waits for these any more.
    while (!core_->blocks.empty()) core_->blocks.pop_front();
    core_->queued = 0;
    core_->finishes = 0;
    core_->recycle = nullptr;
}

void HashStage::begin(vell_sha256_ctx* ctx, bool fresh, Recycle recycle) {
    wait_idle();
    std::lock_guard l(core_->mutex);
    core_->ctx = ctx;
    core_->recycle = std::move(recycle);
    if (fresh) vell_sha256_reset(ctx);
}

void HashStage::update(ChunkBuffer&& buffer, size_t offset, size_t size) {
    Core& c = *core_;
    std::unique_lock l(c.mutex);
    // A block larger than the bound still goes in once the stage has caught up.
    if (c.queued != 0 && c.queued + size > c.max_queued)
        c.await(core_, l, [&] { return c.queued <= c.low_water; });
    const uint8_t* data = buffer.data() + offset;
    c.blocks.push_back(Core::Block{std::move(buffer), data, size, c.ctx, nullptr});
    c.queued += size;
    ++c.queued_blocks;
    c.schedule(core_);
}

void HashStage::update_view(const uint8_t* data, size_t size) {
    Core& c = *core_;
    std::unique_lock l(c.mutex);
    if (c.queued != 0 && c.queued + size > c.max_queued)
        c.await(core_, l, [&] { return c.queued <= c.low_water; });
    c.blocks.push_back(Core::Block{{}, data, size, c.ctx, nullptr});
    c.queued += size;
    ++c.queued_blocks;
    c.schedule(core_);
}

void HashStage::wait_idle() {
    Core& c = *core_;
    std::unique_lock l(c.mutex);
    c.await(core_, l, [&] { return c.blocks.empty() && !c.busy; });
}

bool HashStage::idle() const {
    std::lock_guard l(core_->mutex);
    return core_->blocks.empty() && !core_->busy;
}

void HashStage::switch_to(vell_sha256_ctx* ctx) {
    std::lock_guard l(core_->mutex);
    core_->ctx = ctx;
}

uint64_t HashStage::finish_later(uint8_t* digest) {
    Core& c = *core_;
    std::lock_guard l(c.mutex);
    c.blocks.push_back(Core::Block{{}, nullptr, 0, c.ctx, digest});
    ++c.finishes;
    const uint64_t ticket = ++c.queued_blocks;
    c.schedule(core_);
    return ticket;
}

bool HashStage::done(uint64_t ticket) const {
    std::lock_guard l(core_->mutex);
    return core_->released >= ticket;
}

void HashStage::wait(uint64_t ticket) {
    Core& c = *core_;
    std::unique_lock l(c.mutex);
    c.await(core_, l, [&] { return c.released >= ticket; });
}

}  // namespace libvell
