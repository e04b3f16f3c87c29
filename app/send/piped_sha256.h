#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace bv {

// A SHA-256 taken on a thread of its own from bytes handed over a piece at a time, so that the
// hashing of a staged file overlaps the reading, decrypting and writing that produce it instead
// of adding to them, and the file is never read again for its digest. Each piece is copied into
// one of a few buffers (memory stays flat: a producer ahead of the hashing waits for a buffer).
// One producer thread; the object is dropped, its thread joined, whether or not it finished.
class PipedSha256 {
  public:
    PipedSha256();
    ~PipedSha256();
    PipedSha256(const PipedSha256&) = delete;
    PipedSha256& operator=(const PipedSha256&) = delete;

    // Queues a copy of `bytes` after every piece fed before.
    void feed(std::span<const uint8_t> bytes);
    // The lower-case hex SHA-256 of every byte fed, once all are hashed. Called at most once;
    // nothing can be fed afterwards.
    std::string finish();

  private:
    static constexpr size_t kBuffers = 4;

    void hashAll();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<uint8_t>> queued_;  // in the order fed
    std::vector<std::vector<uint8_t>> spare_;  // hashed, kept for the next pieces
    size_t buffers_ = 0;                       // made so far, at most kBuffers
    bool fedAll_ = false;
    bool dropped_ = false;
    std::optional<std::string> digest_;  // set by the hashing thread before it ends
    std::thread hashing_;                // last: started once everything above exists
};

}  // namespace bv
