#pragma once

// Byte buffers handed back and forth between a transfer's stages, so that steady streaming
// allocates nothing: a buffer given back keeps its capacity for the next take. At most `keep`
// spare buffers are held; more are freed. Safe on any thread. `Buffer` is a vector of bytes of any
// allocator.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "p2p/base/chunk_memory.h"

namespace libvell {

template <typename Buffer>
class BasicBufferPool {
  public:
    explicit BasicBufferPool(size_t keep) : keep_(keep) { spare_.reserve(keep); }

    // A spare buffer (contents and size as given back), or an empty one.
    Buffer take() {
        std::lock_guard l(mutex_);
        if (spare_.empty()) return {};
        Buffer b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }

    // A spare buffer with room for `at_least` bytes when one is held (the latest given back
    // first), else the latest spare, else an empty one.
    Buffer take(size_t at_least) {
        std::lock_guard l(mutex_);
        if (spare_.empty()) return {};
        size_t i = spare_.size();
        while (i-- > 0)
            if (spare_[i].capacity() >= at_least) break;
        if (i >= spare_.size()) i = spare_.size() - 1;
        Buffer b = std::move(spare_[i]);
        if (i + 1 != spare_.size()) spare_[i] = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }

    void give(Buffer&& buffer) {
        std::lock_guard l(mutex_);
        if (spare_.size() < keep_) spare_.push_back(std::move(buffer));
    }

  private:
    const size_t keep_;
    std::mutex mutex_;
    std::vector<Buffer> spare_;
};

// The blocks a connection seals and sends: chunk memory, like the queue that sends them.
class BufferPool final : public BasicBufferPool<ChunkBuffer> {
  public:
    using BasicBufferPool::BasicBufferPool;
};

}  // namespace libvell
