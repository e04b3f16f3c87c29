#include "p2p/transfer/hash_stage.h"

#include <algorithm>

#include "p2p/base/thread_name.h"

namespace libvell {

HashStage::HashStage(size_t max_queued)
    : max_queued_(std::max<size_t>(max_queued, 1)), low_water_(max_queued_ / 2) {
    thread_ = std::thread([this] { run(); });
}

HashStage::~HashStage() {
    {
        std::lock_guard l(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    thread_.join();
}

void HashStage::begin(vell_sha256_ctx* ctx, bool fresh, Recycle recycle) {
    wait_idle();
    std::lock_guard l(mutex_);
    ctx_ = ctx;
    recycle_ = std::move(recycle);
    if (fresh) vell_sha256_reset(ctx_);
}

void HashStage::update(ChunkBuffer&& buffer, size_t offset, size_t size) {
    std::unique_lock l(mutex_);
    // A block larger than the bound still goes in once the stage has caught up.
    room_.wait(l, [&] { return queued_ == 0 || queued_ + size <= max_queued_; });
    const uint8_t* data = buffer.data() + offset;
    blocks_.push_back(Block{std::move(buffer), data, size, ctx_, nullptr});
    queued_ += size;
    ++queued_blocks_;
    l.unlock();
    work_.notify_one();
}

void HashStage::update_view(const uint8_t* data, size_t size) {
    std::unique_lock l(mutex_);
    room_.wait(l, [&] { return queued_ == 0 || queued_ + size <= max_queued_; });
    blocks_.push_back(Block{{}, data, size, ctx_, nullptr});
    queued_ += size;
    ++queued_blocks_;
    l.unlock();
    work_.notify_one();
}

void HashStage::wait_idle() {
    std::unique_lock l(mutex_);
    idle_.wait(l, [&] { return blocks_.empty() && !busy_; });
}

bool HashStage::wait_idle_or_nudged() {
    std::unique_lock l(mutex_);
    idle_.wait(l, [&] { return nudged_ || (blocks_.empty() && !busy_); });
    nudged_ = false;
    return blocks_.empty() && !busy_;
}

void HashStage::nudge() {
    {
        std::lock_guard l(mutex_);
        nudged_ = true;
    }
    idle_.notify_all();
}

void HashStage::switch_to(vell_sha256_ctx* ctx) {
    std::lock_guard l(mutex_);
    ctx_ = ctx;
}

uint64_t HashStage::finish_later(uint8_t* digest) {
    std::unique_lock l(mutex_);
    blocks_.push_back(Block{{}, nullptr, 0, ctx_, digest});
    const uint64_t ticket = ++queued_blocks_;
    l.unlock();
    work_.notify_one();
    return ticket;
}

bool HashStage::done(uint64_t ticket) const {
    std::lock_guard l(mutex_);
    return released_ >= ticket;
}

void HashStage::wait(uint64_t ticket) {
    std::unique_lock l(mutex_);
    done_.wait(l, [&] { return released_ >= ticket; });
}

void HashStage::run() {
    name_this_thread("vell-hash");
    std::unique_lock l(mutex_);
    for (;;) {
        work_.wait(l, [&] { return stopping_ || !blocks_.empty(); });
        if (blocks_.empty()) return;  // stopping, with nothing left
        Block b = std::move(blocks_.front());
        blocks_.pop_front();
        busy_ = true;
        l.unlock();
        if (b.digest != nullptr) {
            vell_sha256_finish(b.ctx, b.digest);
        } else {
            vell_sha256_update(b.ctx, b.data, b.size);
            // recycle_ changes only in begin(), which waits for this block first.
            if (recycle_ && b.buffer.capacity() != 0) recycle_(std::move(b.buffer));
        }
        l.lock();
        busy_ = false;
        queued_ -= b.size;
        ++released_;
        // Waiters are few (the owner), and a notify without one costs no system call.
        if (queued_ <= low_water_) room_.notify_one();
        if (blocks_.empty()) idle_.notify_all();
        if (b.digest != nullptr) done_.notify_all();
    }
}

}  // namespace libvell
