/*
 * Announces one service by multicast DNS and browses for others of the same type. A socket watch
 * on the event loop feeds read_ready, which hands datagrams to on_datagram: a matching query sets
 * reply_due_, a response updates the service table and runs the callback. A ticker entry does the
 * timed work, where tick sends what is due and next_due decides when it runs again. Calls such as
 * announce_service change flags and settings, then nudge the ticker. Settings sit under
 * config_mutex_, the table under services_mutex_. start must succeed before announcing or
 * discovery is accepted, and stop removes tick and watch before it closes the socket.
 */
#include "p2p/mdns/mdns_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>

#include "p2p/base/logger.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/base/system_info.h"
#include "p2p/base/udp_socket.h"

namespace libvell {
namespace {

constexpr const char* kTag = "mdns";
// A longer datagram is cut to this size by recvfrom and its tail is lost, so the decoder sees at
// most 4096 bytes.
constexpr size_t kReceiveBytes = 4096;
// Age limit that tick passes to clear_old_services; each new response for a service restarts its
// age.
constexpr int kExpirySeconds = 600;
constexpr Nanos kNanosPerSecond = from_seconds(1);

// Reads errno, so it has to run before any other call that may overwrite it. That is why
// create_multicast_socket logs a failed bind first and closes the descriptor afterwards.
std::string error_text() {
    return std::strerror(errno);
}

// Turns the system's host name into a single DNS label: anything but ASCII letters, digits and '-'
// becomes '-', dots included, since a dot would split the label. "my.host_1" gives "my-host-1".
// The replacement goes byte by byte, so a two-byte UTF-8 letter becomes "--".
std::string local_hostname() {
    std::string name = get_hostname();
    if (name.empty()) name = "unknown-host";
    for (char& c : name) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!keep) c = '-';
    }
    return name;
}

std::string local_ip_address() {
    const std::vector<std::string> all = network_utils::get_local_interface_addresses();
    for (const std::string& a : all) {
        if (a == "127.0.0.1" || a == "::1" || a.find(':') != std::string::npos) continue;
        if (a.rfind("169.254.", 0) == 0) continue;
        return a;
    }
    return all.empty() ? "127.0.0.1" : all.front();
}

// Addresses nobody on the LAN may point us at.
bool usable_peer_address(const IpAddress& ip) {
    if (!ip.is_v4()) return false;
    const uint8_t first = ip.bytes[0];
    if (first == 0 || first == 127 || first >= 224) return false;  // unspecified, loopback,
    return true;                                                   // multicast and above
}

// What one response says of our service type. One response may carry several instances (a
// responder answering a query for the type lists every instance it has, often with SRV and TXT
// among the additionals): each PTR instance takes the SRV and TXT records that name it.
struct ResponseRecords {
    struct Srv {
        std::string owner, host;
        uint16_t port = 0;
    };
    // Filled by gather_records in packet order. Records are matched by owner name later, in
    // service(), because an SRV or TXT record may come before the PTR it belongs to.
    std::vector<std::string> instances;
    std::vector<Srv> srvs;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> txts;

    // The instance with its SRV and TXT records (address and time not yet set); none without a
    // name or a usable SRV record.
    std::optional<MdnsService> service(const std::string& instance) const {
        if (instance.empty()) return std::nullopt;
        const Srv* srv = nullptr;
        // There is no early exit, so with several SRV records of the same owner the last one wins.
        for (const Srv& candidate : srvs)
            if (dns_names_equal(candidate.owner, instance)) srv = &candidate;
        // A lone instance takes a lone SRV whatever its owner says, as before.
        if (srv == nullptr && instances.size() == 1 && srvs.size() == 1) srv = &srvs[0];
        // Port 0 cannot be connected to, so such an instance counts as having no SRV record.
        if (srv == nullptr || srv->port == 0) return std::nullopt;
        MdnsService s;
        s.service_name = instance;
        s.host_name = srv->host;
        s.port = srv->port;
        // A TXT record must name the instance, unless there is exactly one of each. With two
        // instances and one TXT record, only the instance named by its owner gets the entries. A
        // later match replaces the earlier entries and does not merge with them.
        for (const auto& [owner, entries] : txts)
            if (dns_names_equal(owner, instance) || (instances.size() == 1 && txts.size() == 1))
                s.txt_records = entries;
        return s;
    }
};

// The PTR instances of `type` among the answers, and the SRV and TXT records of the answers and
// additionals.
ResponseRecords gather_records(const DnsMessage& message, const std::string& type) {
    ResponseRecords found;
    // Both sections go through the same code; the flag limits PTR records and the per-record log
    // line to the answers. A PTR among the additionals therefore never adds an instance.
    auto scan = [&](const std::vector<DnsResourceRecord>& records, bool answers) {
        for (const DnsResourceRecord& r : records) {
            if (answers)
                VELL_LOG(DEBUG, kTag,
                         "Processing record: type=" + std::to_string(r.type) + " name=" + r.name);
            if (r.type == kDnsTypeSrv) {
                uint16_t priority = 0, weight = 0;
                ResponseRecords::Srv srv;
                srv.owner = r.name;
                // Needs the whole packet and an offset, not just the record's data: a DNS name may
                // be compressed into a pointer to an earlier place in the packet. A record that
                // fails to decode is dropped and the scan goes on.
                if (decode_srv_record(message.raw_packet, r.data_offset, priority, weight, srv.port,
                                      srv.host)) {
                    VELL_LOG(DEBUG, kTag,
                             "Found SRV record: " + srv.host + ":" + std::to_string(srv.port));
                    found.srvs.push_back(std::move(srv));
                }
            } else if (r.type == kDnsTypeTxt) {
                found.txts.emplace_back(r.name, decode_txt_record(r.data));
            } else if (r.type == kDnsTypePtr && answers) {
                if (is_libvell_service(r.name, type)) {
                    // read_dns_name takes the offset as a variable of its own, which leaves the
                    // const record untouched.
                    size_t off = r.data_offset;
                    found.instances.push_back(read_dns_name(message.raw_packet, off));
                    VELL_LOG(DEBUG, kTag, "Found PTR record: " + found.instances.back());
                } else {
                    VELL_LOG(DEBUG, kTag,
                             "Skipping PTR record - not our service type: " + r.name +
                                 " (expected: " + type + ")");
                }
            }
        }
    };
    scan(message.answers, true);
    scan(message.additionals, false);
    return found;
}

// Where `host` is reached: its advertised address counts only where we could reach it directly;
// anything else (a host elsewhere, or a LAN host pointing us at a third party) falls back to the
// sender.
IpAddress advertised_address(const DnsMessage& message, const std::string& host,
                             const IpAddress& sender,
                             const std::vector<network_utils::Ipv4Subnet>& subnets) {
    // Starts from the sender, so a response without a matching A record still yields an address.
    // If several A records pass the checks, the last one is used.
    IpAddress ip = sender;
    for (const DnsResourceRecord& r : message.additionals) {
        // The size check comes first because the next line reads exactly four bytes of the
        // record's data.
        if (r.type != kDnsTypeA || r.data.size() != 4 || !dns_names_equal(r.name, host)) continue;
        IpAddress a = IpAddress::from_v4({r.data[0], r.data[1], r.data[2], r.data[3]});
        if (!network_utils::is_on_subnet(a, subnets)) continue;
        ip = a;
        VELL_LOG(DEBUG, kTag, "Found A record: " + a.to_string());
    }
    return ip;
}

}  // namespace

MdnsClient::MdnsClient(std::string label, uint16_t port, std::string local_ip)
    : service_name_(std::move(label)), service_port_(port) {
    std::random_device rd;
    rng_.seed(rd());
    hostname_ = local_hostname();
    // A given address is taken as it is, without a check. It selects the multicast interface,
    // appears in the announcements and is what on_datagram compares senders with.
    local_ip_ = local_ip.empty() ? local_ip_address() : std::move(local_ip);
    // Taken once, here; interfaces that come up later count only after set_local_subnets replaces
    // the list.
    subnets_ = network_utils::get_local_ipv4_subnets();
    VELL_LOG(INFO, kTag, "Created mDNS client with hostname: " + hostname_ + ", IP: " + local_ip_);
}

MdnsClient::~MdnsClient() {
    stop();
}

// --- life cycle --------------------------------------------------------------------------------

bool MdnsClient::start() {
    // A second start changes nothing and reports success.
    if (running_) {
        VELL_LOG(WARN, kTag, "mDNS client is already running");
        return true;
    }
    // A shutdown_immediate may have left the tick and an open socket behind.
    detach_from_loop();
    close_multicast_socket();
    VELL_LOG(INFO, kTag, "Starting mDNS client");
    if (!init_socket_library()) {
        VELL_LOG(ERROR, kTag, "Failed to initialize socket library");
        return false;
    }
    if (!create_multicast_socket()) {
        VELL_LOG(ERROR, kTag, "Failed to create multicast socket");
        return false;
    }
    if (!join_multicast_group()) {
        VELL_LOG(ERROR, kTag, "Failed to join multicast group");
        // The socket is already stored in socket_ at this point, so it is closed here; a later
        // start then begins with no socket again.
        close_multicast_socket();
        return false;
    }
    reply_due_.reset();
    // Zero lies in the past, so the first tick with discovery on runs the expiry at once and sets
    // the next time from there.
    next_expiry_ = {};
    // Set before the watch and the tick exist, because both test it: on_tick would return -1 and
    // read_ready would discard datagrams if they ran while it was still false.
    running_ = true;
    if (!runtime_.attached()) runtime_.attach(nullptr);
    runtime_.start();
    EventLoop& loop = runtime_.loop();
    const int fd = socket_;
    // Posted so that watching_ is written on the loop thread, where detach_from_loop reads it too.
    // The descriptor is copied, so the task does not depend on what socket_ holds when it runs.
    loop.post([this, &loop, fd] { watching_ = loop.watch(fd, [this] { read_ready(); }); });
    tick_handle_ = runtime_.ticker().add("mdns", 0, [this](Nanos now) { return on_tick(now); });
    VELL_LOG(INFO, kTag, "mDNS client started successfully");
    return true;
}

// Clears the flags and wakes the tick, without waiting for anything. The socket stays open and the
// ticker entry stays registered until stop or the next start removes them.
void MdnsClient::shutdown_immediate() {
    if (running_) VELL_LOG(INFO, kTag, "Triggering immediate shutdown of mDNS background threads");
    announcing_ = false;
    discovering_ = false;
    running_ = false;
    nudge();
}

void MdnsClient::detach_from_loop() {
    // The exchange lets one caller take the handle; a second call finds 0 and returns. Zero means
    // that no tick is registered, which is also the case after a start that failed.
    const ServiceTicker::Handle handle = tick_handle_.exchange(0);
    if (handle == 0) return;
    runtime_.ticker().remove(handle);
    // The loop lets go of the socket before it is closed (its number may come back at once).
    EventLoop& loop = runtime_.loop();
    const int fd = socket_;
    auto unwatch = [this, &loop, fd] {
        if (watching_) loop.unwatch(fd);
        watching_ = false;
    };
    // On the loop thread the work has to run in place: waiting for a posted task would block the
    // very thread that must run it.
    if (loop.on_loop_thread()) {
        unwatch();
        return;
    }
    std::promise<void> done;
    // The task refers to locals of this call, which stay alive because the call does not return
    // before the promise is set. The caller may then close the socket knowing that the loop has
    // dropped it.
    loop.post([&unwatch, &done] {
        unwatch();
        done.set_value();
    });
    done.get_future().wait();
}

// Makes the ticker run on_tick again ahead of the delay it was last given, so that new flags or
// intervals count at once. Does nothing without a registered tick.
void MdnsClient::nudge() {
    const ServiceTicker::Handle handle = tick_handle_.load();
    if (handle != 0) runtime_.ticker().wake(handle);
}

// Does the due work and returns the delay until the next, or -1 when nothing is scheduled; from
// then on it relies on nudge to be run again.
Nanos MdnsClient::on_tick(Nanos now) {
    if (!running_) return -1;
    tick(now);
    const std::optional<Nanos> due = next_due();
    if (!due) return -1;
    // A time that has already passed must not come out negative, or it could be taken for the idle
    // value -1. If the due time is 5 ns behind now, the result is 0 and not -5.
    return std::max<Nanos>(0, *due - now);
}

// Reads until the socket has nothing left, with MSG_DONTWAIT on each call because the socket
// itself is in blocking mode; without the flag the last recvfrom would stall the loop thread.
void MdnsClient::read_ready() {
    bool any = false;
    for (;;) {
        uint8_t buffer[kReceiveBytes];
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // would block, or an error the next datagram shows again
        }
        const std::optional<IpAddress> ip =
            IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
        // An empty datagram or an unreadable sender address is skipped without ending the loop, as
        // more may be queued. After a shutdown the queue is still emptied, but nothing is handled.
        if (n == 0 || !ip || !running_) continue;
        const uint16_t port =
            from.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port) : 0;
        on_datagram(std::vector<uint8_t>(buffer, buffer + n), Address(*ip, port), now());
        any = true;
    }
    // A query may have made an answer due.
    if (any) nudge();
}

// Runs every step even when the client is not running, since shutdown_immediate may have cleared
// running_ and left the socket and the tick in place. The destructor relies on this as well.
void MdnsClient::stop() {
    const bool was_running = running_;
    if (was_running) VELL_LOG(INFO, kTag, "Stopping mDNS client");
    shutdown_immediate();
    detach_from_loop();
    close_multicast_socket();
    runtime_.stop();
    {
        // Cleared after the tick and the watch are gone, so a late datagram cannot refill the
        // table. Resetting the flag lets the next run report a full table again.
        std::lock_guard<std::mutex> lock(services_mutex_);
        discovered_services_.clear();
        table_full_logged_ = false;
    }
    if (was_running) VELL_LOG(INFO, kTag, "mDNS client stopped");
}

// --- socket ------------------------------------------------------------------------------------

bool MdnsClient::create_multicast_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        VELL_LOG(ERROR, kTag, "Failed to create UDP socket (error: " + error_text() + ")");
        return false;
    }
    // Both options let several programs on this host bind the mDNS port, such as a system
    // responder. A failure is only logged here; whether the port can be shared then shows in bind.
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        VELL_LOG(WARN, kTag, "Failed to set SO_REUSEADDR on multicast socket");
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        VELL_LOG(WARN, kTag, "Failed to set SO_REUSEPORT on multicast socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    // Bound to any address because group datagrams carry the group as destination, not the
    // interface's own address. Which interface is used is settled in join_multicast_group.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        VELL_LOG(ERROR, kTag,
                 "Failed to bind to mDNS port " + std::to_string(kPort) +
                     " (error: " + error_text() + ")");
        ::close(fd);
        return false;
    }
    // Stored only after bind succeeded, so a failure leaves socket_ as it was, with the descriptor
    // closed.
    socket_ = fd;
    VELL_LOG(DEBUG, kTag, "Created and bound multicast socket to port " + std::to_string(kPort));
    return true;
}

// Result is in network byte order, ready for the socket options. An empty, loopback or non-IPv4
// local_ip_ gives INADDR_ANY, which leaves the choice of interface to the system.
uint32_t MdnsClient::interface_address() const {
    in_addr a{};
    if (!local_ip_.empty() && local_ip_ != "127.0.0.1" &&
        ::inet_pton(AF_INET, local_ip_.c_str(), &a) == 1)
        return a.s_addr;
    return htonl(INADDR_ANY);
}

// Failing to join is fatal, since no group traffic would arrive. The options after it affect only
// sending, so their failures are logged and the client goes on.
bool MdnsClient::join_multicast_group() {
    if (socket_ < 0) return false;
    ip_mreq mreq{};
    ::inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
    mreq.imr_interface.s_addr = interface_address();
    if (::setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        VELL_LOG(ERROR, kTag, "Failed to join IPv4 multicast group (error: " + error_text() + ")");
        return false;
    }
    if (::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &mreq.imr_interface,
                     sizeof mreq.imr_interface) != 0)
        VELL_LOG(WARN, kTag, "Failed to set multicast interface (error: " + error_text() + ")");
    // Multicast DNS calls for an IP TTL of 255, while the system default for multicast is 1.
    const unsigned char ttl = 255;
    if (::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
        VELL_LOG(WARN, kTag, "Failed to set multicast TTL");
    // Keeps our own packets from being delivered back to this host. Should one arrive all the
    // same, on_datagram drops it by its sender address.
    const unsigned char loop = 0;
    if (::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
        VELL_LOG(WARN, kTag, "Failed to disable multicast loopback");
    VELL_LOG(INFO, kTag,
             std::string("Joined IPv4 multicast group: ") + kGroup + " on interface " + local_ip_);
    return true;
}

void MdnsClient::leave_multicast_group() {
    if (socket_ < 0) return;
    ip_mreq mreq{};
    ::inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
    // Has to name the same interface as the join for the membership to be found; both get it from
    // interface_address.
    mreq.imr_interface.s_addr = interface_address();
    if (::setsockopt(socket_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq) != 0)
        VELL_LOG(WARN, kTag, "Failed to leave IPv4 multicast group");
    else
        VELL_LOG(DEBUG, kTag, "Left IPv4 multicast group");
}

// Leaves the group while the descriptor is still open, then sets -1, which turns a second close
// into a no-op and makes send_multicast_packet refuse to send.
void MdnsClient::close_multicast_socket() {
    if (socket_ < 0) return;
    leave_multicast_group();
    close_socket(socket_, true);
    socket_ = -1;
}

bool MdnsClient::send_multicast_packet(const std::vector<uint8_t>& bytes) {
    if (socket_ < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, kGroup, &to.sin_addr);
    const ssize_t n = ::sendto(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n < 0 || static_cast<size_t>(n) != bytes.size()) {
        VELL_LOG(ERROR, kTag, "Failed to send multicast packet (error: " + error_text() + ")");
        return false;
    }
    return true;
}

// --- receiving ---------------------------------------------------------------------------------

void MdnsClient::on_datagram(const std::vector<uint8_t>& bytes, const Address& sender, Nanos now) {
    // The order of the tests matters: our own packets are dropped before decoding, but the packet
    // is handled before reply_due_ is looked at. Otherwise responses arriving while an answer is
    // pending would be lost.
    if (sender.ip.to_string() == local_ip_ || !handle_received_packet(bytes, sender, now) ||
        reply_due_)
        return;
    // Answered once, after a random pause, without going deaf meanwhile; queries arriving before
    // the answer leaves are answered by it too.
    std::uniform_int_distribution<int> delay(20, 120);
    reply_due_ = now + from_ms(delay(rng_));
}

// The pending answer goes first, then the periodic announcement, the query and the expiry. An
// answer leaves last_announcement_ alone, so it does not shift the periodic schedule.
void MdnsClient::tick(Nanos now) {
    if (reply_due_ && now >= *reply_due_) {
        reply_due_.reset();
        // Checked again because announcing may have stopped during the random pause; the answer is
        // then dropped.
        if (announcing_ && running_)
            send_multicast_packet(serialize_dns_message(build_announcement()));
    }
    const auto [announce_every, query_every] = intervals();
    if (announcing_) {
        // The first announcement goes at once.
        if (announce_now_.exchange(false)) {
            send_multicast_packet(serialize_dns_message(build_announcement()));
            last_announcement_ = now;
        } else if (now - last_announcement_ >= announce_every) {
            if (send_multicast_packet(serialize_dns_message(build_announcement())))
                VELL_LOG(DEBUG, kTag, "Sent service announcement");
            else
                VELL_LOG(WARN, kTag, "Failed to send service announcement");
            // Moved on after a failed send too, so the next try comes a full interval later
            // instead of at every tick. The query below is treated the same way.
            last_announcement_ = now;
        }
    }
    if (!discovering_) return;
    if (query_now_.exchange(false)) {
        query_services();
        last_query_ = now;
    } else if (now - last_query_ >= query_every) {
        if (query_services())
            VELL_LOG(DEBUG, kTag, "Sent service query");
        else
            VELL_LOG(WARN, kTag, "Failed to send service query");
        last_query_ = now;
    }
    // Limits the table scan to once a second, however often the tick is woken by other work.
    if (now >= next_expiry_) {
        clear_old_services(kExpirySeconds, now);
        next_expiry_ = now + kNanosPerSecond;
    }
}

std::pair<Nanos, Nanos> MdnsClient::intervals() const {
    std::lock_guard<std::mutex> lock(config_mutex_);
    return {announcement_interval_ * kNanosPerSecond, query_interval_ * kNanosPerSecond};
}

// The earliest of the pending answer, the next announcement, the next query and the next expiry.
// With discovery on, the expiry keeps this within about a second: a query due in 30 s and an
// expiry due in 1 s give 1 s. Empty when nothing is pending and both activities are off.
std::optional<Nanos> MdnsClient::next_due() const {
    std::optional<Nanos> due = reply_due_;
    const auto sooner = [&due](Nanos t) { due = due ? std::min(*due, t) : t; };
    const auto [announce_every, query_every] = intervals();
    if (announcing_) sooner(last_announcement_ + announce_every);
    if (discovering_) {
        sooner(last_query_ + query_every);
        sooner(next_expiry_);
    }
    return due;
}

// Returns true only for a query that we should answer; junk and responses give false. on_datagram
// schedules the answer from this result.
bool MdnsClient::handle_received_packet(const std::vector<uint8_t>& bytes, const Address& sender,
                                        Nanos now) {
    const std::string from = sender.ip.to_string();
    VELL_LOG(DEBUG, kTag,
             "Received mDNS packet from " + from + " (" + std::to_string(bytes.size()) + " bytes)");
    DnsMessage message;
    if (!deserialize_dns_message(bytes, message)) {
        note_undecodable(from, now);
        return false;
    }
    if (message.is_response()) {
        process_response(message, sender, now);
        return false;
    }
    return process_query(message, from);
}

// Any host on the link can send junk to the group: one line a minute at most, with the count.
void MdnsClient::note_undecodable(const std::string& from, Nanos now) {
    ++undecodable_;
    // The first bad packet is reported at once with a count of 1. Later ones are only counted
    // until the period has passed, and the next bad packet then reports them together with itself.
    if (undecodable_reported_ && now - undecodable_logged_ < kUndecodableReportEvery) return;
    VELL_LOG(WARN, kTag,
             "Ignored " + std::to_string(undecodable_) +
                 " undecodable mDNS packet(s) since the last report, the latest from " + from);
    undecodable_reported_ = true;
    undecodable_logged_ = now;
    undecodable_ = 0;
}

bool MdnsClient::process_query(const DnsMessage& message, const std::string& sender) {
    VELL_LOG(DEBUG, kTag, "Processing mDNS query from " + sender);
    return announcing_ && is_answerable_query(message);
}

bool MdnsClient::is_answerable_query(const DnsMessage& message) const {
    if (message.is_response()) return false;
    std::string type;
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        type = service_type_;
    }
    // One matching question is enough, as the answer is the same full announcement for all of
    // them. Questions of a type other than PTR do not count, even for our service name.
    for (const DnsQuestion& q : message.questions) {
        if (q.type == kDnsTypePtr && is_libvell_service(q.name, type)) {
            VELL_LOG(DEBUG, kTag, "Responding to mDNS query for: " + q.name);
            return true;
        }
    }
    return false;
}

void MdnsClient::process_response(const DnsMessage& message, const Address& sender, Nanos now) {
    VELL_LOG(DEBUG, kTag, "Processing mDNS response from " + sender.ip.to_string());
    if (message.raw_packet.empty()) {
        VELL_LOG(WARN, kTag, "Cannot extract service: raw_packet is empty");
        return;
    }
    std::string type;
    std::vector<network_utils::Ipv4Subnet> subnets;
    {
        // Copies type and subnets so that the lock is free again before add_or_update_service,
        // which takes config_mutex_ itself; std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(config_mutex_);
        type = service_type_;
        subnets = subnets_;
    }
    const ResponseRecords records = gather_records(message, type);
    for (const std::string& instance : records.instances) {
        std::optional<MdnsService> service = records.service(instance);
        if (!service) continue;
        service->last_seen = now;
        IpAddress ip = advertised_address(message, service->host_name, sender.ip, subnets);
        // Tested after the choice between advertised and sender address, so both kinds pass the
        // same filter. One rejected instance does not stop the others in the packet.
        if (!usable_peer_address(ip)) continue;
        service->ip_address = ip.to_string();
        add_or_update_service(*service);
    }
}

void MdnsClient::add_or_update_service(const MdnsService& service) {
    bool is_new = false;
    {
        std::lock_guard<std::mutex> lock(services_mutex_);
        auto it = discovered_services_.find(service.service_name);
        if (it == discovered_services_.end()) {
            // The limit applies to new names only; known services are still updated in a full
            // table. The warning appears once and can come again after an expiry has freed an
            // entry.
            if (discovered_services_.size() >= kMaxServices) {
                if (!table_full_logged_)
                    VELL_LOG(WARN, kTag,
                             "Service table full (" + std::to_string(kMaxServices) +
                                 " entries), ignoring new services");
                table_full_logged_ = true;
                return;
            }
            discovered_services_.emplace(service.service_name, service);
            is_new = true;
            VELL_LOG(INFO, kTag,
                     "Discovered new libvell service: " + service.service_name + " at " +
                         service.ip_address + ":" + std::to_string(service.port));
        } else {
            it->second = service;
            VELL_LOG(DEBUG, kTag, "Updated existing libvell service: " + service.service_name);
        }
    }
    // The callback is copied and then called with neither mutex held, so it may call back into
    // this client, for instance get_discovered_services, without a deadlock. It runs on the thread
    // that handled the datagram.
    ServiceCallback callback;
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        callback = service_callback_;
    }
    if (!callback) return;
    try {
        callback(service, is_new);
    } catch (const std::exception& e) {
        VELL_LOG(ERROR, kTag, std::string("Exception in service callback: ") + e.what());
    }
}

// --- announcing and browsing -------------------------------------------------------------------

DnsMessage MdnsClient::build_announcement() const {
    MdnsAnnouncement a;
    {
        // Name, type, port and TXT entries are copied under one lock, so an announcement never
        // mixes values from two announce_service calls.
        std::lock_guard<std::mutex> lock(config_mutex_);
        a.service_name = service_name_;
        a.service_type = service_type_;
        a.service_port = service_port_;
        a.txt_records = txt_records_;
    }
    a.hostname = hostname_;
    a.local_ip = local_ip_;
    return create_announcement_message(a);
}

// The configured name after sanitize_instance_label, which may differ from the label passed to
// announce_service.
std::string MdnsClient::announced_label() const {
    std::lock_guard<std::mutex> lock(config_mutex_);
    return sanitize_instance_label(service_name_);
}

bool MdnsClient::announce_service(const std::string& label, uint16_t port,
                                  const std::map<std::string, std::string>& txt) {
    if (!running_) {
        VELL_LOG(ERROR, kTag, "mDNS client is not running");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        service_name_ = label;
        service_port_ = port;
        txt_records_ = txt;
    }
    // The settings are already replaced at this point; they go out with the next announcement or
    // answer, since build_announcement reads them afresh each time. No extra packet is sent for
    // the change.
    if (announcing_) {
        VELL_LOG(INFO, kTag, "Already announcing service, updating information");
        return true;
    }
    VELL_LOG(INFO, kTag,
             "Starting service announcement for: " + label + " on port " + std::to_string(port));
    // Set before announcing_, so that a tick which sees announcing_ also finds the request to send
    // at once. start_discovery orders its two flags the same way.
    announce_now_ = true;
    announcing_ = true;
    nudge();
    return true;
}

void MdnsClient::stop_announcing() {
    if (!announcing_) return;
    VELL_LOG(INFO, kTag, "Stopping service announcement");
    announcing_ = false;
    nudge();
}

bool MdnsClient::start_discovery() {
    if (!running_) {
        VELL_LOG(ERROR, kTag, "mDNS client is not running");
        return false;
    }
    if (discovering_) {
        VELL_LOG(INFO, kTag, "Already discovering services");
        return true;
    }
    VELL_LOG(INFO, kTag, "Starting service discovery");
    query_now_ = true;
    discovering_ = true;
    nudge();
    return true;
}

void MdnsClient::stop_discovery() {
    if (!discovering_) return;
    VELL_LOG(INFO, kTag, "Stopping service discovery");
    discovering_ = false;
    nudge();
}

bool MdnsClient::query_services() {
    if (!running_) {
        VELL_LOG(ERROR, kTag, "mDNS client is not running");
        return false;
    }
    VELL_LOG(INFO, kTag, "Sending mDNS query for libvell services");
    std::string type;
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        type = service_type_;
    }
    return send_multicast_packet(serialize_dns_message(create_query_message(type)));
}

// --- table and settings ------------------------------------------------------------------------

void MdnsClient::set_service_callback(ServiceCallback callback) {
    std::lock_guard<std::mutex> lock(config_mutex_);
    service_callback_ = std::move(callback);
}

std::vector<MdnsService> MdnsClient::get_discovered_services() const {
    std::lock_guard<std::mutex> lock(services_mutex_);
    std::vector<MdnsService> out;
    out.reserve(discovered_services_.size());
    for (const auto& [name, s] : discovered_services_) out.push_back(s);
    return out;
}

// Ages are compared in whole seconds, rounded down: with a limit of 10, a service last seen 10.9 s
// ago is still included and one seen 11 s ago is not.
std::vector<MdnsService> MdnsClient::get_recent_services(int max_age_seconds) const {
    const Nanos at = now();
    std::lock_guard<std::mutex> lock(services_mutex_);
    std::vector<MdnsService> out;
    for (const auto& [name, s] : discovered_services_)
        if ((at - s.last_seen) / kNanosPerSecond <= max_age_seconds) out.push_back(s);
    return out;
}

// For callers without a time at hand; tick uses the other overload with the time it was given.
void MdnsClient::clear_old_services(int max_age_seconds) {
    clear_old_services(max_age_seconds, now());
}

void MdnsClient::clear_old_services(int max_age_seconds, Nanos now) {
    std::lock_guard<std::mutex> lock(services_mutex_);
    for (auto it = discovered_services_.begin(); it != discovered_services_.end();) {
        // The same whole-second rule as in get_recent_services: with a limit of 600, an entry of
        // 600.9 s stays and one of 601 s goes.
        if ((now - it->second.last_seen) / kNanosPerSecond > max_age_seconds) {
            VELL_LOG(DEBUG, kTag, "Removing old service: " + it->second.service_name);
            it = discovered_services_.erase(it);
            table_full_logged_ = false;
        } else {
            ++it;
        }
    }
}

void MdnsClient::set_announcement_interval(int seconds) {
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        announcement_interval_ = seconds;
    }
    // The ticker is still waiting for a delay worked out from the old interval. Going from 60 s to
    // 10 s would otherwise take effect only after that wait. The lock is released first, as the
    // tick takes it in intervals().
    nudge();
}

void MdnsClient::set_query_interval(int seconds) {
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        query_interval_ = seconds;
    }
    nudge();
}

// Takes effect with the next packet sent or received, because each use copies the type under the
// lock. Services already found under the former type stay in the table until they expire.
void MdnsClient::set_service_type(const std::string& type) {
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        service_type_ = type;
    }
    VELL_LOG(INFO, kTag, "Service type set to: " + type);
}

// Replaces the list from the constructor. process_response copies it for each response, so the
// next one already uses the new subnets to judge advertised addresses.
void MdnsClient::set_local_subnets(std::vector<network_utils::Ipv4Subnet> subnets) {
    std::lock_guard<std::mutex> lock(config_mutex_);
    subnets_ = std::move(subnets);
}

}  // namespace libvell
