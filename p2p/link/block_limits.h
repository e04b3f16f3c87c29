#pragma once

// What every connection of a node may hold of blocks not yet complete, and how long such a block
// may take. A block may be 64 MiB, and a peer that announces one and stops sending would make the
// node hold what came so far for as long as the connection stays: the bytes of unfinished blocks
// count against one budget shared by all connections of a node (all its reactors), and a block
// that stops arriving, or arrives below a minimum rate, closes its connection.
//
// The rate is judged over the last stall window, not since the block began: a block sent fast
// and then a byte now and then would otherwise keep its share for as long as its early bytes
// lift its average. Of the budget, a reserve is kept for connections whose unfinished block is
// small (an honest sender's chunk): one holding more is refused once only the reserve is left,
// so peers parking large blocks cannot keep out the next chunk of a peer with none of its own.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace libvell {

struct BlockLimits {
    static constexpr size_t kDefaultBudget = 96 * 1024 * 1024;
    static constexpr uint64_t kDefaultStallMs = 30000;
    static constexpr uint64_t kDefaultMinRate = 8192;
    static constexpr size_t kDefaultReserve = 16 * 1024 * 1024;
    static constexpr size_t kDefaultReserveBlock = 1024 * 1024;
    // Blocks up to this size are bounded by the connection limits alone and never counted: a
    // flood of large blocks cannot starve the small messages of other peers.
    static constexpr size_t kUncounted = 65536;

    size_t budget = kDefaultBudget;       // bytes of unfinished blocks, all connections
    uint64_t stall_ms = kDefaultStallMs;  // longest wait for more of a block begun
    uint64_t min_rate = kDefaultMinRate;  // bytes a second over each stall_ms of a block
    size_t reserve = kDefaultReserve;     // bytes of the budget kept for small unfinished blocks
    size_t reserve_block = kDefaultReserveBlock;  // the most a block may hold and use the reserve
};

// The node's count of the bytes held for unfinished blocks. Shared by its reactors.
class ParkedBlocks {
  public:
    explicit ParkedBlocks(size_t budget = BlockLimits::kDefaultBudget, size_t reserve = 0,
                          size_t reserve_block = 0)
        : budget_(budget),
          reserve_(reserve < budget ? reserve : budget),
          reserve_block_(reserve_block) {}

    // Counts `more` bytes for a connection whose unfinished block then holds `block` bytes;
    // false (and nothing counted) when that would pass the budget, or reach into the reserve
    // for a block larger than reserve_block.
    bool take(size_t more, size_t block) {
        const size_t limit = block <= reserve_block_ ? budget_ : budget_ - reserve_;
        size_t now = used_.load(std::memory_order_relaxed);
        do {
            if (more > limit || now > limit - more) return false;
        } while (!used_.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
        return true;
    }
    void give(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
    size_t used() const { return used_.load(std::memory_order_relaxed); }
    size_t budget() const { return budget_; }

  private:
    const size_t budget_;
    const size_t reserve_;
    const size_t reserve_block_;
    std::atomic<size_t> used_{0};
};

}  // namespace libvell
