/*
 * Keeps received bytes in one heap block, unread between read_pos_ and write_pos_. prepare finds
 * tail room by compacting or growing, commit moves write_pos_ forward, and a consume that empties
 * the buffer ends in rewind. Demand runs beside this: peak_ holds the highest need since the last
 * sample, fold blends it into watermark_, and rewind, maybe_shrink and decay give memory back only
 * while watermark_ is below half the capacity.
 */
#include "p2p/base/receive_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace libvell {

namespace {

std::unique_ptr<uint8_t[]> allocate(size_t cap) {
    if (cap == 0) return nullptr;
    return std::unique_ptr<uint8_t[]>(
        new uint8_t[cap]);  // uninitialised: only written bytes are read
}

}  // namespace

ReceiveBuffer::ReceiveBuffer(size_t initial) {
    if (initial == 0) return;
    // align256 adds 255 before masking, so a larger value would wrap round to a tiny capacity.
    if (initial > SIZE_MAX - 255) throw std::bad_alloc();
    capacity_ = align256(initial);
    data_ = allocate(capacity_);
    watermark_ = capacity_;
}

ReceiveBuffer::ReceiveBuffer(ReceiveBuffer&& other) noexcept {
    *this = std::move(other);
}

ReceiveBuffer& ReceiveBuffer::operator=(ReceiveBuffer&& other) noexcept {
    if (this == &other) return *this;
    // Frees the block held here; the source's counters must then go to zero to match its null
    // pointer.
    data_ = std::move(other.data_);
    capacity_ = std::exchange(other.capacity_, 0);
    read_pos_ = std::exchange(other.read_pos_, 0);
    write_pos_ = std::exchange(other.write_pos_, 0);
    peak_ = std::exchange(other.peak_, 0);
    watermark_ = std::exchange(other.watermark_, 0);
    active_ = std::exchange(other.active_, false);
    return *this;
}

ByteSpan ReceiveBuffer::prepare(size_t n) {
    const size_t pending = unread();
    // Keeping the sum within half of SIZE_MAX stops pending + n and the later rounding from
    // wrapping.
    if (n > SIZE_MAX / 2 - pending) throw std::bad_alloc();
    if (capacity_ - write_pos_ < n) {
        if (capacity_ - pending < n) {
            grow_to(grown_capacity(pending + n));
        } else {
            compact();  // the tail is short but the whole buffer has room: read_pos_ > 0 here
        }
    }
    // A request counts as demand before anything is written into it.
    peak_ = std::max(peak_, pending + n);
    return ByteSpan(data_.get() + write_pos_, capacity_ - write_pos_);
}

void ReceiveBuffer::commit(size_t n) {
    write_pos_ += n;
    peak_ = std::max(peak_, unread());
    active_ = true;
}

void ReceiveBuffer::rewind() {
    read_pos_ = write_pos_ = 0;
    // Sample before peak_ is cleared, or the demand of this round would be lost to the average.
    fold();
    peak_ = 0;
    if (capacity_ <= kMinCapacity || watermark_ >= capacity_ / 2) return;
    // With capacity 8192 and watermark 3000, below 4096, the target is 3072. Nothing is unread, so
    // the storage is swapped without a copy.
    const size_t target = sized(watermark_);
    if (target < capacity_) replace_storage(target);
}

void ReceiveBuffer::decay() {
    if (capacity_ <= kMinCapacity) return;
    // A buffer used since the last call is left alone for one more period.
    if (std::exchange(active_, false)) return;
    if (unread() * 2 > capacity_) return;
    // Idle time halves the estimate. From 8192 for both capacity and watermark, the first idle
    // halving gives 4096, which is not below half; the next gives 2048 and shrinks, if no more
    // than that is unread.
    watermark_ >>= 1;
    if (watermark_ >= capacity_ / 2) return;
    const size_t target = sized(std::max(watermark_, unread()));
    if (target < capacity_) reallocate(target);
}

size_t ReceiveBuffer::grown_capacity(size_t need) const {
    return sized(std::max(need, capacity_ + capacity_ / 2));
}

void ReceiveBuffer::make_room(size_t n) {
    const size_t pending = unread();
    if (n > SIZE_MAX / 2 - pending) throw std::bad_alloc();
    if (capacity_ - pending < n) {
        grow_to(grown_capacity(pending + n));
    } else {
        compact();
    }
}

void ReceiveBuffer::compact() {
    if (read_pos_ == 0) return;
    const size_t pending = unread();
    // Source and target can overlap, which memcpy does not allow.
    if (pending > 0) std::memmove(data_.get(), data_.get() + read_pos_, pending);
    read_pos_ = 0;
    write_pos_ = pending;
    fold();
    peak_ = pending;
}

void ReceiveBuffer::grow_to(size_t cap) {
    reallocate(cap);
    // The old average reflects smaller demand and could make the next rewind undo this growth.
    watermark_ = cap;
    peak_ = unread();
}

void ReceiveBuffer::reallocate(size_t cap) {
    const size_t pending = unread();
    // Allocate before changing any member: if this throws, the buffer and its unread bytes stay as
    // they were.
    std::unique_ptr<uint8_t[]> fresh = allocate(cap);
    if (pending > 0) std::memcpy(fresh.get(), data_.get() + read_pos_, pending);
    data_ = std::move(fresh);
    capacity_ = cap;
    read_pos_ = 0;
    write_pos_ = pending;
}

void ReceiveBuffer::sample_usage() {
    fold();
    peak_ = unread();
}

void ReceiveBuffer::maybe_shrink() {
    if (capacity_ <= kMinCapacity || watermark_ >= capacity_ / 2) return;
    const size_t target = sized(std::max(watermark_, unread()));
    if (target < capacity_) reallocate(target);
}

void ReceiveBuffer::clear() {
    // watermark_ survives, and the dropped peak never enters it.
    read_pos_ = write_pos_ = peak_ = 0;
}

void ReceiveBuffer::reset() {
    data_.reset();
    capacity_ = read_pos_ = write_pos_ = peak_ = watermark_ = 0;
}

// The new sample weighs 1/16; adding 15 rounds up so a steady demand is never underestimated.
void ReceiveBuffer::fold() {
    // Watermark 1024 and peak 4096 give 19471 / 16 = 1216.
    watermark_ = (15 * watermark_ + peak_ + 15) / 16;
}

void ReceiveBuffer::replace_storage(size_t cap) {
    data_ = allocate(cap);
    capacity_ = cap;
}

}  // namespace libvell
