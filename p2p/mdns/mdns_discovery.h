#pragma once

// Finds other nodes on the local network: one MdnsClient announces the node's listen port under
// "vell-" + the short id (or the configured name) and browses "_libvell._tcp.local."; each new
// address seen is dialled.
//
// Anyone on the LAN can answer, and one datagram can list dozens of instances on distinct ports,
// so the dials an answer causes are bounded as the DHT discovery's are: at most
// kMaxDialsPerBatch from one response (the services the client saw at one instant), at most
// kMaxDialsPerMinute in all; a dialled address is remembered for kDialedExpiry (at most
// kMaxDialed of them, the oldest forgotten first) and not dialled again meanwhile; an address at
// which a peer is connected now is not dialled at all. Time is the client's, as it stamps each
// service it reports.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "p2p/base/address.h"
#include "p2p/mdns/mdns_client.h"
#include "p2p/node/peer_network.h"

namespace libvell {

class MdnsDiscovery : public Subsystem {
  public:
    struct Config {
        std::string instance_name;  // empty: "vell-" + the node's short id
        std::string local_ip;       // empty: chosen from the interfaces (see MdnsClient)
    };
    static constexpr size_t kMaxDialsPerBatch = 16;
    static constexpr size_t kMaxDialsPerMinute = 64;
    static constexpr size_t kMaxDialed = 4096;
    static constexpr Nanos kDialedExpiry = from_seconds(60 * 60);

    MdnsDiscovery();
    explicit MdnsDiscovery(Config config);
    ~MdnsDiscovery() override;
    MdnsDiscovery(const MdnsDiscovery&) = delete;
    MdnsDiscovery& operator=(const MdnsDiscovery&) = delete;

    void attach(NodeContext& context) override;
    void start() override;
    void stop() override;
    bool is_running() const;

    // The client's service callback (on its loop).
    void on_service(const MdnsService& service, bool is_new);
    std::string announced_name() const;

  private:
    std::string choose_name();

    Config config_;
    std::string announced_name_;                 // as configured; the client sanitises it
    std::string announced_label_;                // as announced
    const ServiceRegistry* services_ = nullptr;  // the node's runtime, when it has one
    PeerNetwork* network_ = nullptr;
    std::unique_ptr<MdnsClient> client_;
    std::atomic<bool> running_{false};
    mutable std::mutex dialed_mutex_;
    std::unordered_set<Address> dialed_;
    std::deque<std::pair<Address, Nanos>> dialed_order_;
    std::deque<Nanos> recent_dials_;
    Nanos batch_at_ = 0;
    size_t batch_dials_ = 0;
};

}  // namespace libvell
