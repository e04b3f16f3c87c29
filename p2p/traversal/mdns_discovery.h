#pragma once

// Finds other nodes on the local network: one MdnsClient announces the node's listen port under
// "vell-" + the short id (or the configured name) and browses "_libvell._tcp.local."; each new
// address seen is dialled once for the life of this object. At most 4,096 addresses are
// remembered (the oldest is forgotten first), so a LAN full of spoofed answers cannot grow it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "p2p/base/address.h"
#include "p2p/node/peer_network.h"
#include "p2p/traversal/mdns_client.h"

namespace libvell {

class MdnsDiscovery : public Subsystem {
  public:
    struct Config {
        std::string instance_name;  // empty: "vell-" + the node's short id
        std::string local_ip;       // empty: chosen from the interfaces (see MdnsClient)
    };
    static constexpr size_t kMaxDialed = 4096;

    MdnsDiscovery();
    explicit MdnsDiscovery(Config config);
    ~MdnsDiscovery() override;
    MdnsDiscovery(const MdnsDiscovery&) = delete;
    MdnsDiscovery& operator=(const MdnsDiscovery&) = delete;

    void attach(NodeContext& context) override;
    void start() override;
    void stop() override;
    bool is_running() const;

    // The client's service callback (its receiver thread).
    void on_service(const MdnsService& service, bool is_new);
    std::string announced_name() const;

  private:
    std::string choose_name();

    Config config_;
    std::string announced_name_;   // as configured; the client sanitises it
    std::string announced_label_;  // as announced
    PeerNetwork* network_ = nullptr;
    std::unique_ptr<MdnsClient> client_;
    std::atomic<bool> running_{false};
    mutable std::mutex dialed_mutex_;
    std::unordered_set<Address> dialed_;
    std::deque<Address> dialed_order_;
};

}  // namespace libvell
