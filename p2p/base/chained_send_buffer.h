#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/base/byte_view.h"
#include "p2p/base/chunk_memory.h"

namespace libvell {

class BufferPool;

// The outgoing queue of a connection: a list of byte chunks drained by vectored writes.
//
// Small writes (`append` of a ByteView) are copied and coalesced into the tail chunk while it has
// spare capacity, so a burst of small frames costs few views; large blocks are moved in as a byte
// buffer without copying. Buffers are chunk memory: a whole block takes a slot of a huge-page
// region (see chunk_memory.h), so the megabytes of blocks that wait for acknowledgement on many
// connections at once do not each need a TLB entry per 4 KiB. One fully sent chunk of at most 4096
// bytes is kept as a spare and reused for the next copy instead of freeing and allocating again.
// The slot array is compacted once half of it is drained and trimmed to 64 slots when the queue
// runs empty. A block adopted with a home pool goes back to that pool once sent, for whoever filled
// it to fill again.
//
// Views from `gather` and `front` stay valid until the next call that changes the queue
// (`append`, `pop_front`, `clear`). Single owner, one thread at a time; no locks, no logging.
class ChainedSendBuffer {
  public:
    struct Chunk {
        ChunkBuffer bytes;           // spare capacity may take later appends
        size_t consumed = 0;         // bytes of `bytes` already sent
        BufferPool* home = nullptr;  // where the buffer goes once sent; none: this queue's spares
    };

    static constexpr size_t kMinChunk = 1024;
    static constexpr size_t kMaxSpare = 4096;
    static constexpr size_t kTrimmedSlots = 64;
    static constexpr size_t kPooledBlocks = 4;
    static constexpr size_t kMaxPooledBlock = 256 * 1024;

    ChainedSendBuffer() = default;
    ChainedSendBuffer(const ChainedSendBuffer&) = delete;
    ChainedSendBuffer& operator=(const ChainedSendBuffer&) = delete;
    // The source is left empty with zero counters.
    ChainedSendBuffer(ChainedSendBuffer&& other) noexcept;
    ChainedSendBuffer& operator=(ChainedSendBuffer&& other) noexcept;

    // Adopts the buffer as one chunk without copying (pass it with std::move: an lvalue is copied
    // whole first); an empty buffer is dropped.
    void append(ChunkBuffer bytes);
    // The same, but once sent the buffer (up to kMaxPooledBlock) goes back to `home`, emptied,
    // instead of to this queue's spares; `home` must outlive the queue.
    void append(ChunkBuffer bytes, BufferPool* home);
    // Copies the bytes into the tail chunk when they fit, else into a new chunk.
    void append(ByteView bytes);

    Chunk* coalescable_tail(size_t n);
    // An empty buffer with capacity >= n: the spare when it is large enough, else a new one.
    ChunkBuffer take_chunk(size_t n);
    // Keeps `v` as the spare when it is small enough and larger than the current one; a larger
    // block (up to kMaxPooledBlock) goes to the block pool while it has room, else it is freed.
    void recycle(ChunkBuffer v);
    // An empty buffer with capacity >= n for a whole block that will be adopted with append:
    // a pooled one that fits, else a new one, its pages made present in one call rather than
    // faulted in one by one as they are written. Sent blocks return to the pool, so a steady
    // stream of blocks of one size allocates nothing.
    ChunkBuffer take_block(size_t n);

    // Fills `out` with the unsent parts of the chunks from the front, one view per chunk, up to
    // `max_views` views; stops after the view that brings the total to `max_bytes` or beyond
    // (views are never cut, so at least one view comes out when anything is queued).
    size_t gather(ByteView* out, size_t max_views, size_t max_bytes) const;
    // The unsent part of the front chunk; an empty view when nothing is queued.
    ByteView front() const;
    // Marks `n` bytes as sent; bytes beyond what is queued are ignored.
    void pop_front(size_t n);
    // Hands the whole front chunk over instead of sending from it (a link that keeps the bytes it
    // sends until the peer has them); the queue no longer counts it. Call only when not empty.
    Chunk take_front();
    // A chunk taken with take_front and finished with: it goes where pop_front would have put it
    // (its home, or this queue's spare or block pool).
    void give_back(ChunkBuffer bytes, BufferPool* home);
    void reclaim_drained_slots();
    // Frees every chunk, the slot array and the spare.
    void clear();

    size_t unsent() const { return unsent_; }
    bool empty() const { return unsent_ == 0; }
    size_t capacity_total() const { return capacity_total_; }
    size_t spare_capacity() const { return spare_.capacity(); }
    // Memory the queue holds for accounting (the water marks): live chunks plus the spare. The
    // pooled blocks are left out: they hold nothing queued, and are bounded on their own.
    size_t memory_used() const { return capacity_total_ + spare_.capacity(); }
    size_t pooled_capacity() const { return pooled_capacity_; }
    // The slot array (for tests and diagnostics).
    size_t slot_count() const { return chunks_.size(); }
    size_t slot_capacity() const { return chunks_.capacity(); }

  private:
    std::vector<Chunk> chunks_;  // entries before head_ are drained and hold no storage
    size_t head_ = 0;
    size_t unsent_ = 0;
    size_t capacity_total_ = 0;
    ChunkBuffer spare_;              // empty; capacity 0 means no spare
    std::vector<ChunkBuffer> pool_;  // empty buffers, each above kMaxSpare
    size_t pooled_capacity_ = 0;
};

}  // namespace libvell
