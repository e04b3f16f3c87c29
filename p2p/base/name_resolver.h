#pragma once

// Host names turned into addresses off the reactors. A lookup blocks in the system resolver for
// as long as the name server takes (seconds for a dead one), so each runs as network work on the
// blocking pool, which never lets such work take every worker. An IP literal needs no lookup and
// is answered at once.
//
// Threads: resolve from any thread. `done` runs on a pool worker (at once on the caller for a
// literal), or never for a lookup the pool's stop drops. A lookup under way cannot be
// interrupted; the pool's stop waits for it.

#include <functional>
#include <optional>
#include <string>

#include "p2p/base/address.h"

namespace libvell {

// The first address of each family a host has; neither when the name is unknown.
struct HostAddresses {
    std::optional<IpAddress> v4;
    std::optional<IpAddress> v6;
    bool empty() const { return !v4 && !v6; }
    // The literal's own address, or nothing for a name.
    static std::optional<HostAddresses> literal(const std::string& host);
};

// One system lookup of both families, blocking. Failures are an empty result and a DEBUG line:
// what follows from them (a dial that failed) is the caller's to report.
HostAddresses lookup_host(const std::string& host);

class BlockingPool;

class NameResolver {
  public:
    using Done = std::function<void(const HostAddresses&)>;

    explicit NameResolver(BlockingPool& pool) : pool_(pool) {}

    // False, and done never called, when the pool takes no work.
    [[nodiscard]] bool resolve(const std::string& host, Done done);

  private:
    BlockingPool& pool_;
};

}  // namespace libvell
