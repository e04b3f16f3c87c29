#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "p2p/base/byte_view.h"

namespace libvell {

// One contiguous, growable receive area: a link reads into the span from `prepare`, makes the
// bytes readable with `commit`, and the framer takes complete blocks from the front with
// `consume`.
//
// Capacities the buffer chooses itself are at least 1024 bytes and a multiple of 256 and grow by
// at least half each time. Memory goes back on two paths only: when the buffer runs empty while
// its smoothed demand (`watermark`, a 1/16-weight moving average of peak demand) is below half the
// capacity, and in `decay`, which the owner calls at a fixed period (the reactor: every 2 s) and
// which shrinks no earlier than its second call after the last `commit`.
//
// Single owner, one thread at a time; no locks, no logging. Never commit more than the span
// given by the last `prepare`, nor consume more than `unread()`: neither is checked. An
// impossible size throws std::bad_alloc like any failed allocation.
class ReceiveBuffer {
  public:
    static constexpr size_t kMinCapacity = 1024;

    // `initial` > 0 allocates align256(initial) bytes at once (no 1024 floor here); 0 allocates
    // nothing until the first `prepare`.
    explicit ReceiveBuffer(size_t initial = 0);
    ~ReceiveBuffer() = default;
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
    // The source is left empty, without storage and with zero counters.
    ReceiveBuffer(ReceiveBuffer&& other) noexcept;
    ReceiveBuffer& operator=(ReceiveBuffer&& other) noexcept;

    // At least `n` writable bytes after the unread ones (all free space is offered). Moves the
    // unread bytes to the front when that makes room, else grows; either invalidates earlier
    // views and spans.
    ByteSpan prepare(size_t n);
    void commit(size_t n);
    // Drops n unread bytes from the front; inline because the framer calls it once per block.
    void consume(size_t n) {
        read_pos_ += n;
        if (read_pos_ < write_pos_) return;
        rewind();
    }
    // Idle shrink step; see the class comment.
    void decay();

    size_t grown_capacity(size_t need) const;
    // Room for `n` bytes with the unread bytes at the front.
    void make_room(size_t n);
    void compact();
    // New storage of exactly `cap` bytes (>= unread) with the unread bytes at the front; grow_to
    // also restarts the demand estimate at `cap`, reallocate keeps it.
    void grow_to(size_t cap);
    void reallocate(size_t cap);
    void sample_usage();
    void maybe_shrink();
    // Drops the unread bytes and keeps the storage.
    void clear();
    // Drops the storage.
    void reset();

    ByteView readable() const { return ByteView(data_.get() + read_pos_, unread()); }
    // The unread bytes, writable, for a reader that transforms a block where it lies.
    ByteSpan readable_span() { return ByteSpan(data_.get() + read_pos_, unread()); }
    size_t unread() const { return write_pos_ - read_pos_; }
    bool empty() const { return write_pos_ == read_pos_; }
    size_t capacity() const { return capacity_; }
    // The demand estimate behind the shrink decisions (for tests and diagnostics).
    size_t watermark() const { return watermark_; }
    size_t peak() const { return peak_; }

  private:
    void fold();
    void rewind();  // the buffer ran empty: back to the front, and maybe give memory back
    void replace_storage(size_t cap);

    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
    size_t read_pos_ = 0;
    size_t write_pos_ = 0;
    size_t peak_ = 0;
    size_t watermark_ = 0;
    bool active_ = false;
};

// x raised to the next multiple of 256.
constexpr size_t align256(size_t x) {
    return (x + 255) & ~size_t{255};
}
// A capacity the receive buffer chooses: never below 1024, else in 256-byte steps.
constexpr size_t sized(size_t x) {
    return x <= ReceiveBuffer::kMinCapacity ? ReceiveBuffer::kMinCapacity : align256(x);
}

}  // namespace libvell
