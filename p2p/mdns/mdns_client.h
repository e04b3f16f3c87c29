#pragma once

// mdns/ finds nodes on the local network: the DNS messages (mdns_message), libvell's own
// responder and browser (mdns_client) and the discovery that dials what it finds
// (mdns_discovery).
//
// libvell's own mDNS responder and browser for one service type (by default
// "_libvell._tcp.local."), IPv4 only: one socket on 0.0.0.0:5353 shared with any system responder
// (SO_REUSEADDR and SO_REUSEPORT), one membership of 224.0.0.251 on the chosen local address.
// It reads datagrams (answering queries for the type after a random 20 to 120 ms and recording
// responses) and, between them, announces (every 60 s) and queries (every 30 s, expiring entries
// unseen for 600 s). It runs as a node runs it: the loop watches the socket and the ticker ticks
// the client, on the loop's clock (in a node, reactor 0); without a node it brings a loop thread
// of its own ("vell-mdns") around the same steps.
//
// Everything read off the network is bounded: a received datagram gets at most one answer and no
// second one while that answer is pending; the service table holds at most 4,096 names; an
// advertised address is used only when it is on a local subnet (else the sender's address), and
// loopback, multicast and unspecified addresses are never recorded.
//
// The caller's thread runs construction, attach, start/stop and the setters; the callback runs on
// the loop, outside every lock of the client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/network_utils.h"
#include "p2p/mdns/mdns_message.h"
#include "p2p/node/service_runtime.h"

namespace libvell {

struct MdnsService {
    std::string service_name;  // full instance name from the PTR record, without a trailing dot
    std::string host_name;     // SRV target
    std::string ip_address;    // dotted IPv4
    uint16_t port = 0;
    std::map<std::string, std::string> txt_records;
    Nanos last_seen = 0;  // on the client's loop clock
};

class MdnsClient {
  public:
    using ServiceCallback = std::function<void(const MdnsService&, bool is_new)>;

    static constexpr const char* kGroup = "224.0.0.251";
    static constexpr uint16_t kPort = 5353;
    static constexpr size_t kMaxServices = 4096;

    // local_ip empty: chosen from the interface list (the first IPv4 address that is neither
    // loopback nor link-local). Given: that address is announced and the group joined on it.
    MdnsClient(std::string label, uint16_t port, std::string local_ip = "");
    ~MdnsClient();
    MdnsClient(const MdnsClient&) = delete;
    MdnsClient& operator=(const MdnsClient&) = delete;

    // Before the first start: the node's loop and ticker from `services`, or a loop thread of the
    // client's own when it offers none (nullptr included). The node's loop must be running while
    // the client starts and stops.
    void attach(const ServiceRegistry* services) { runtime_.attach(services); }
    bool start();
    // Stops the ticks, lets the loop forget the socket and closes it, whatever state an earlier
    // shutdown_immediate left.
    void stop();
    // Has the client do nothing more; releases nothing (stop, start or the destructor do).
    void shutdown_immediate();
    bool is_running() const { return running_; }
    bool is_announcing() const { return announcing_; }
    bool is_discovering() const { return discovering_; }

    bool announce_service(const std::string& label, uint16_t port,
                          const std::map<std::string, std::string>& txt);
    void stop_announcing();
    bool start_discovery();
    void stop_discovery();
    bool query_services();

    void set_service_callback(ServiceCallback callback);
    std::vector<MdnsService> get_discovered_services() const;
    std::vector<MdnsService> get_recent_services(int max_age_seconds) const;
    void clear_old_services(int max_age_seconds);
    void set_announcement_interval(int seconds);
    void set_query_interval(int seconds);
    void set_service_type(const std::string& type);

    const std::string& hostname() const { return hostname_; }
    const std::string& local_ip() const { return local_ip_; }
    // The instance label as announced (sanitised), empty before anything was announced.
    std::string announced_label() const;

    // --- The receiver's steps, usable without a socket ---------------------------------------
    // Handles one datagram from sender as received at now. True when it is a query that our
    // announcement answers (once per datagram, only while announcing).
    bool handle_received_packet(const std::vector<uint8_t>& bytes, const Address& sender,
                                Nanos now);
    // True when the message is a query with a PTR question for our service type: one
    // announcement answers it, however many such questions it holds.
    bool is_answerable_query(const DnsMessage& message) const;
    // The announcement as it would be sent now.
    DnsMessage build_announcement() const;
    // Replaces the local subnets read at construction (the A-record rule uses them).
    void set_local_subnets(std::vector<network_utils::Ipv4Subnet> subnets);
    void clear_old_services(int max_age_seconds, Nanos now);

  private:
    bool create_multicast_socket();
    bool join_multicast_group();
    void leave_multicast_group();
    void close_multicast_socket();
    bool send_multicast_packet(const std::vector<uint8_t>& bytes);
    // Removes the tick and has the loop forget the socket.
    void detach_from_loop();
    Nanos now() const { return runtime_.now(); }
    void on_datagram(const std::vector<uint8_t>& bytes, const Address& sender, Nanos now);
    // The answer that is due, the announcement and query that are due, the expiry.
    void tick(Nanos now);
    // When tick has something to do next; nothing when only a datagram can bring work.
    std::optional<Nanos> next_due() const;
    std::pair<Nanos, Nanos> intervals() const;
    // On the ticker's loop: the socket became readable; every waiting datagram is read.
    void read_ready();
    Nanos on_tick(Nanos now);
    // Has the loop look at the timed steps again.
    void nudge();
    void note_undecodable(const std::string& from, Nanos now);
    bool process_query(const DnsMessage& message, const std::string& sender);
    void process_response(const DnsMessage& message, const Address& sender, Nanos now);
    void add_or_update_service(const MdnsService& service);
    uint32_t interface_address() const;

    // Fixed at construction.
    std::string hostname_;
    std::string local_ip_;

    // What the threads read: copied under config_mutex_ before use.
    mutable std::mutex config_mutex_;
    std::string service_name_;
    uint16_t service_port_ = 0;
    std::string service_type_ = kLibvellServiceType;
    std::map<std::string, std::string> txt_records_;
    ServiceCallback service_callback_;
    int announcement_interval_ = 60;
    int query_interval_ = 30;
    std::vector<network_utils::Ipv4Subnet> subnets_;

    int socket_ = -1;
    std::atomic<bool> running_{false};
    std::atomic<bool> announcing_{false};
    std::atomic<bool> discovering_{false};
    // Set by announce_service and start_discovery: the first one goes at once.
    std::atomic<bool> announce_now_{false};
    std::atomic<bool> query_now_{false};
    ServiceRuntime runtime_{"vell-mdns"};
    std::atomic<ServiceTicker::Handle> tick_handle_{0};
    bool watching_ = false;
    // The loop's own.
    std::optional<Nanos> reply_due_;
    Nanos last_announcement_ = 0;
    Nanos last_query_ = 0;
    Nanos next_expiry_ = 0;

    mutable std::mutex services_mutex_;
    std::map<std::string, MdnsService> discovered_services_;
    bool table_full_logged_ = false;
    // Undecodable datagrams not yet reported, and when the last report went out (the receiver's).
    static constexpr Nanos kUndecodableReportEvery = from_seconds(60);
    size_t undecodable_ = 0;
    Nanos undecodable_logged_ = 0;
    bool undecodable_reported_ = false;

    std::mt19937 rng_;  // reply delays; the thread's own
};

}  // namespace libvell
