/*
 * Hashes fed bytes on a worker thread, passing buffers through a queue and back. feed fills a
 * spare or new buffer and queues it, hashAll hashes it and returns it to spare_, and finish marks
 * the end and waits for digest_. One mutex guards the shared members, and one condition variable
 * serves producer and worker alike.
 */
#include "app/send/piped_sha256.h"

#include "platform/crypto/sha256.h"

#include <cstring>

namespace bv {

PipedSha256::PipedSha256() : hashing_([this] { hashAll(); }) {}

// Pieces still queued are abandoned: the worker stops after the one in hand, and the join waits
// for no more than that.
PipedSha256::~PipedSha256() {
    {
        std::lock_guard lock(mutex_);
        dropped_ = true;
    }
    changed_.notify_all();
    hashing_.join();
}

void PipedSha256::feed(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    std::vector<uint8_t> buffer;
    {
        std::unique_lock lock(mutex_);
        // With four buffers queued or being hashed, a fifth piece waits here until one comes back.
        changed_.wait(lock, [this] { return !spare_.empty() || buffers_ < kBuffers; });
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
        } else {
            ++buffers_;
        }
    }
    // Copied outside the lock, so that the hashing of the piece before goes on meanwhile.
    buffer.resize(bytes.size());
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(buffer));
    }
    changed_.notify_all();
}

std::string PipedSha256::finish() {
    {
        std::lock_guard lock(mutex_);
        fedAll_ = true;
    }
    changed_.notify_all();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return digest_.has_value(); });
    return *digest_;
}

void PipedSha256::hashAll() {
    platform::Sha256 hasher;
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return dropped_ || fedAll_ || !queued_.empty(); });
        if (dropped_) return;
        if (queued_.empty()) break;  // fed all, and all hashed
        std::vector<uint8_t> piece = std::move(queued_.front());
        queued_.pop_front();
        // The piece was moved out of the queue and belongs to this thread alone, so feed can queue
        // more while it is hashed.
        lock.unlock();
        hasher.update(piece.data(), piece.size());
        lock.lock();
        spare_.push_back(std::move(piece));
        changed_.notify_all();
    }
    // The loop is left with the lock held, so finish cannot see a half-written digest.
    digest_ = hasher.finishHex();
    changed_.notify_all();
}

}  // namespace bv
