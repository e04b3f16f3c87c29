#pragma once

// Datagram buffers shared by every stream of one multiplexer, so that streaming allocates nothing
// once the buffers in use have been made, however many streams take turns with them. A buffer
// given back keeps its capacity. Spares nobody took during a whole trim period are freed at the
// next trim, so an idle multiplexer gives the memory back; at most `keep` spares are held at any
// time. One thread (the multiplexer's reactor); no locks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace libvell {

class DatagramPool {
  public:
    DatagramPool(size_t capacity, size_t keep) : capacity_(capacity), keep_(keep) {}

    // A buffer with room for `capacity` bytes, empty.
    std::vector<uint8_t> take() {
        if (spare_.empty()) {
            std::vector<uint8_t> b;
            b.reserve(capacity_);
            return b;
        }
        std::vector<uint8_t> b = std::move(spare_.back());
        spare_.pop_back();
        low_ = std::min(low_, spare_.size());
        return b;
    }

    void give(std::vector<uint8_t>&& buffer) {
        if (spare_.size() >= keep_ || buffer.capacity() < capacity_) return;
        buffer.clear();
        spare_.push_back(std::move(buffer));
    }

    // Frees the spares that stayed unused since the last trim.
    void trim() {
        const size_t unused = std::min(low_, spare_.size());
        spare_.resize(spare_.size() - unused);
        if (spare_.empty()) spare_.shrink_to_fit();
        low_ = spare_.size();
    }

    size_t spares() const { return spare_.size(); }

  private:
    const size_t capacity_;
    const size_t keep_;
    std::vector<std::vector<uint8_t>> spare_;
    size_t low_ = 0;  // fewest spares held since the last trim
};

}  // namespace libvell
