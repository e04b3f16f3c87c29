#include "p2p/base/chained_send_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "p2p/base/buffer_pool.h"

namespace libvell {

namespace {

// Makes the whole pages inside a fresh block present in one call. Written page by page, each
// first touch is a fault of its own, and on a virtual machine a fault costs 10 us and more: a
// connection whose blocks wait for acknowledgement keeps megabytes of them in flight, all touched
// for the first time as a transfer starts. Only advice: where the call is unknown, the pages fault
// in as they are written.
void populate(uint8_t* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t first = (at + page - 1) & ~(page - 1);
    const uintptr_t end = (at + n) & ~(page - 1);
    if (end > first)
        (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace

ChainedSendBuffer::ChainedSendBuffer(ChainedSendBuffer&& other) noexcept {
    *this = std::move(other);
}

ChainedSendBuffer& ChainedSendBuffer::operator=(ChainedSendBuffer&& other) noexcept {
    if (this == &other) return *this;
    chunks_ = std::exchange(other.chunks_, {});
    head_ = std::exchange(other.head_, 0);
    unsent_ = std::exchange(other.unsent_, 0);
    capacity_total_ = std::exchange(other.capacity_total_, 0);
    spare_ = std::exchange(other.spare_, {});
    pool_ = std::exchange(other.pool_, {});
    pooled_capacity_ = std::exchange(other.pooled_capacity_, 0);
    return *this;
}

void ChainedSendBuffer::append(ChunkBuffer bytes) {
    append(std::move(bytes), nullptr);
}

void ChainedSendBuffer::append(ChunkBuffer bytes, BufferPool* home) {
    if (bytes.empty()) return;
    unsent_ += bytes.size();
    capacity_total_ += bytes.capacity();
    chunks_.push_back(Chunk{std::move(bytes), 0, home});
}

void ChainedSendBuffer::append(ByteView bytes) {
    if (bytes.size == 0) return;
    // A partly sent tail still takes the bytes: its sent prefix is skipped by `consumed`.
    if (Chunk* tail = coalescable_tail(bytes.size)) {
        append_bytes(tail->bytes, bytes.data, bytes.size);
        unsent_ += bytes.size;
        return;
    }
    ChunkBuffer chunk = take_chunk(bytes.size);
    append_bytes(chunk, bytes.data, bytes.size);
    append(std::move(chunk));
}

ChainedSendBuffer::Chunk* ChainedSendBuffer::coalescable_tail(size_t n) {
    if (head_ >= chunks_.size()) return nullptr;
    Chunk& tail = chunks_.back();
    return tail.bytes.capacity() - tail.bytes.size() >= n ? &tail : nullptr;
}

ChunkBuffer ChainedSendBuffer::take_chunk(size_t n) {
    if (spare_.capacity() > 0 && spare_.capacity() >= n) return std::exchange(spare_, {});
    ChunkBuffer fresh;
    fresh.reserve(std::max(n, kMinChunk));
    return fresh;
}

void ChainedSendBuffer::recycle(ChunkBuffer v) {
    if (v.capacity() > kMaxSpare) {
        if (v.capacity() > kMaxPooledBlock || pool_.size() >= kPooledBlocks) return;  // freed
        if (pool_.capacity() < kPooledBlocks) pool_.reserve(kPooledBlocks);
        v.clear();
        pooled_capacity_ += v.capacity();
        pool_.push_back(std::move(v));
        return;
    }
    if (v.capacity() <= spare_.capacity()) return;  // `v` is freed
    v.clear();
    spare_ = std::move(v);
}

ChunkBuffer ChainedSendBuffer::take_block(size_t n) {
    for (size_t i = pool_.size(); i-- > 0;) {
        if (pool_[i].capacity() < n) continue;
        ChunkBuffer block = std::move(pool_[i]);
        pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(i));
        pooled_capacity_ -= block.capacity();
        return block;
    }
    ChunkBuffer fresh;
    fresh.reserve(n);
    populate(fresh.data(), fresh.capacity());
    return fresh;
}

size_t ChainedSendBuffer::gather(ByteView* out, size_t max_views, size_t max_bytes) const {
    size_t count = 0;
    size_t total = 0;
    for (size_t i = head_; i < chunks_.size() && count < max_views; ++i) {
        const Chunk& c = chunks_[i];
        out[count++] = ByteView(c.bytes.data() + c.consumed, c.bytes.size() - c.consumed);
        total += c.bytes.size() - c.consumed;
        if (total >= max_bytes) break;
    }
    return count;
}

ByteView ChainedSendBuffer::front() const {
    if (head_ >= chunks_.size()) return ByteView();
    const Chunk& c = chunks_[head_];
    return ByteView(c.bytes.data() + c.consumed, c.bytes.size() - c.consumed);
}

void ChainedSendBuffer::pop_front(size_t n) {
    while (n > 0 && head_ < chunks_.size()) {
        Chunk& c = chunks_[head_];
        const size_t rest = c.bytes.size() - c.consumed;
        if (n < rest) {
            c.consumed += n;
            unsent_ -= n;
            break;
        }
        unsent_ -= rest;
        capacity_total_ -= c.bytes.capacity();
        give_back(std::exchange(c.bytes, {}), std::exchange(c.home, nullptr));
        c.consumed = 0;
        ++head_;
        n -= rest;
    }
    reclaim_drained_slots();
}

ChainedSendBuffer::Chunk ChainedSendBuffer::take_front() {
    Chunk& c = chunks_[head_];
    unsent_ -= c.bytes.size() - c.consumed;
    capacity_total_ -= c.bytes.capacity();
    Chunk out{std::exchange(c.bytes, {}), std::exchange(c.consumed, 0),
              std::exchange(c.home, nullptr)};
    ++head_;
    reclaim_drained_slots();
    return out;
}

void ChainedSendBuffer::give_back(ChunkBuffer bytes, BufferPool* home) {
    if (home == nullptr) {
        recycle(std::move(bytes));
    } else if (bytes.capacity() <= kMaxPooledBlock) {
        bytes.clear();
        home->give(std::move(bytes));
    }
}

void ChainedSendBuffer::reclaim_drained_slots() {
    if (head_ == 0) return;
    if (head_ == chunks_.size()) {
        chunks_.clear();
        head_ = 0;
        // A burst may have grown the slot array; keep room for a usual queue, not for the burst.
        if (chunks_.capacity() > kTrimmedSlots) {
            std::vector<Chunk>().swap(chunks_);
            chunks_.reserve(kTrimmedSlots);
        }
    } else if (2 * head_ >= chunks_.size()) {
        // Moving a chunk moves its vector's pointer, so the bytes themselves stay in place.
        chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void ChainedSendBuffer::clear() {
    std::vector<Chunk>().swap(chunks_);
    ChunkBuffer().swap(spare_);
    std::vector<ChunkBuffer>().swap(pool_);
    pooled_capacity_ = 0;
    head_ = 0;
    unsent_ = 0;
    capacity_total_ = 0;
}

}  // namespace libvell
