#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "p2p/link/reactor.h"

namespace libvell {

// The node's reactors in index order and the round-robin counter shared by every TCP dial.
struct ReactorPool {
    // Reactor indexes are one byte.
    static constexpr size_t kMaxReactors = 256;

    std::vector<std::unique_ptr<Reactor>> reactors;
    std::atomic<uint64_t> round_robin{0};

    size_t size() const { return reactors.size(); }
    Reactor& at(size_t index) { return *reactors[index]; }
    size_t next_tcp_index() { return round_robin.fetch_add(1) % reactors.size(); }
};

}  // namespace libvell
