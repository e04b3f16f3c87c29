/*
 * Turns services reported on the local network into outgoing connections. start creates the
 * client, gives it a callback, then has it announce and browse; stop undoes this in reverse and
 * destroys the client. on_service drops reports that are unusable, already connected or our own,
 * applies the dial limits and finally asks the network to connect. The names and the dial
 * bookkeeping are guarded by dialed_mutex_.
 */
#include "p2p/mdns/mdns_discovery.h"

#include <map>

#include "p2p/base/logger.h"
#include "p2p/mdns/mdns_message.h"

namespace libvell {
namespace {
constexpr const char* kTag = "mdns-discovery";
}

MdnsDiscovery::MdnsDiscovery() = default;
MdnsDiscovery::MdnsDiscovery(Config config) : config_(std::move(config)) {}

MdnsDiscovery::~MdnsDiscovery() {
    stop();
}

void MdnsDiscovery::attach(NodeContext& context) {
    network_ = context.network;
    services_ = context.services;
    choose_name();
}

// A configured name wins over the one built from the node id. With neither, the label is left
// empty instead of taking the sanitiser's fallback, and on_service then dials nothing.
std::string MdnsDiscovery::choose_name() {
    std::string name = config_.instance_name;
    if (name.empty() && network_ != nullptr) name = "vell-" + network_->local_id().short_hex();
    std::lock_guard<std::mutex> lock(dialed_mutex_);
    announced_name_ = name;
    announced_label_ = name.empty() ? std::string() : sanitize_instance_label(name);
    return name;
}

void MdnsDiscovery::start() {
    if (running_.exchange(true)) return;
    const std::string name = choose_name();
    const uint16_t port = network_ != nullptr ? network_->listen_port() : 0;
    client_ = std::make_unique<MdnsClient>(name, port, config_.local_ip);
    client_->attach(services_);
    client_->set_service_callback(
        [this](const MdnsService& s, bool is_new) { on_service(s, is_new); });
    if (!client_->start()) {
        VELL_LOG(ERROR, kTag, "Failed to start mDNS client");
        // Clearing the flag lets a later start try again, since start returns at once while it is
        // set.
        running_ = false;
        client_.reset();
        return;
    }
    (void)client_->announce_service(name, port, {});
    (void)client_->start_discovery();
    VELL_LOG(INFO, kTag, "Announcing '" + name + "' on port " + std::to_string(port));
}

void MdnsDiscovery::stop() {
    const bool was = running_.exchange(false);
    if (!client_) return;
    (void)was;
    client_->stop_discovery();
    client_->stop_announcing();
    client_->stop();
    client_.reset();
}

bool MdnsDiscovery::is_running() const {
    return running_ && client_ != nullptr && client_->is_running();
}

std::string MdnsDiscovery::announced_name() const {
    std::lock_guard<std::mutex> lock(dialed_mutex_);
    return announced_name_;
}

void MdnsDiscovery::on_service(const MdnsService& service, bool /*is_new*/) {
    if (service.ip_address.empty() || service.port == 0) return;
    std::optional<IpAddress> ip = IpAddress::parse(service.ip_address);
    if (!ip) return;
    const Address address(*ip, service.port);
    if (network_ != nullptr)
        for (const PeerInfo& p : network_->peers())
            for (const Address& a : confirmed_addresses(p))
                if (a == address) return;
    {
        std::lock_guard<std::mutex> lock(dialed_mutex_);
        // Our own announcement, compared with the label as it went out on the wire.
        if (announced_label_.empty() ||
            service.service_name.find(announced_label_) != std::string::npos)
            return;
        const Nanos now = service.last_seen;
        // Entries are appended in time order, so the oldest is at the front and the loop can stop
        // at the first one still young enough.
        while (!dialed_order_.empty() && now - dialed_order_.front().second >= kDialedExpiry) {
            dialed_.erase(dialed_order_.front().first);
            dialed_order_.pop_front();
        }
        while (!recent_dials_.empty() && now - recent_dials_.front() >= from_seconds(60))
            recent_dials_.pop_front();
        // The client stamps every service of one response with the same instant.
        if (now != batch_at_) {
            batch_at_ = now;
            batch_dials_ = 0;
        }
        // Checked before the insert: an address refused by a limit is not remembered, so a later
        // report of it can still be dialled.
        if (batch_dials_ >= kMaxDialsPerBatch || recent_dials_.size() >= kMaxDialsPerMinute) return;
        if (!dialed_.insert(address).second) return;
        dialed_order_.emplace_back(address, now);
        // The set and the deque hold the same addresses, so both drop the oldest together.
        if (dialed_order_.size() > kMaxDialed) {
            dialed_.erase(dialed_order_.front().first);
            dialed_order_.pop_front();
        }
        recent_dials_.push_back(now);
        ++batch_dials_;
    }
    VELL_LOG(DEBUG, kTag,
             "Dialing discovered service " + service.service_name + " at " + address.to_string());
    // Called after the lock is released, so network code never runs under dialed_mutex_. The
    // address stays remembered even if the connection fails.
    if (network_ != nullptr) network_->connect(address);
}

}  // namespace libvell
