#pragma once

// How many datagrams one IP address may send to the engine: 50 in a fixed 10-second window; the
// 51st bans the address for 300 s (its datagrams are then neither counted nor logged). Records of
// addresses neither banned nor inside a window are swept once more than 2000 are remembered, at
// most once a second, so a flood from many sources costs one hash lookup per datagram.
// No clock, no lock: the engine's runner thread passes the time in.

#include <cstddef>
#include <unordered_map>

#include "p2p/base/address.h"
#include "p2p/dht/routing_table.h"

namespace libvell::dht {

class DosBlocker {
  public:
    static constexpr int kMaxPerWindow = 50;
    static constexpr Nanos kWindow = from_seconds(10);
    static constexpr Nanos kBan = from_seconds(300);
    static constexpr size_t kSweepAbove = 2000;
    static constexpr Nanos kSweepInterval = from_seconds(1);

    bool allow(const IpAddress& ip, Nanos now);
    // The sweep, whatever the number of records.
    void prune(Nanos now);
    size_t size() const { return records_.size(); }

  private:
    struct Record {
        int count = 0;
        Nanos window_start{};
        Nanos banned_until{};
    };
    std::unordered_map<IpAddress, Record> records_;
    Nanos last_sweep_{};
    bool swept_ = false;
};

}  // namespace libvell::dht
