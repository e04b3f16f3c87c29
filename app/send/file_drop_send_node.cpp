/*
 * Puts a filedrop::FileDropNode behind the send side's own types. Commands and queries go straight
 * to the node, while its notifications come back through the Delegate, which passes them to the
 * receiver given to setEvents(). Until a receiver is set, and once it has been destroyed,
 * notifications are dropped.
 */
#include "app/send/send_node.h"

namespace bv {

namespace {

// Maps each failure to its namesake. The switch has no default, so a compiler can warn when a new
// enumerator lacks a case; the return after it only serves values outside the enumeration.
DialEnd dialEnd(filedrop::DialFailure failure) {
    switch (failure) {
        case filedrop::DialFailure::nothingAccepted:
            return DialEnd::nothingAccepted;
        case filedrop::DialFailure::silent:
            return DialEnd::silent;
        case filedrop::DialFailure::notUnderstood:
            return DialEnd::notUnderstood;
        case filedrop::DialFailure::closed:
            return DialEnd::closed;
    }
    return DialEnd::nothingAccepted;
}

}  // namespace

// Leaves out the node argument and whatever else the receiver has no use for, such as the text
// that comes with a disconnection or a finished transfer.
class FileDropSendNode::Delegate final : public filedrop::FileDropNodeDelegate {
  public:
    // Weak, so that the node's delegate does not keep the receiver alive. Each callback locks it
    // first, and that strong reference keeps the receiver in existence until the forwarded call
    // returns.
    std::weak_ptr<SendNode::Events> events;

    void peerConnected(filedrop::FileDropNode&, const filedrop::Peer& peer) override {
        if (auto target = events.lock()) target->peerConnected(peer.id);
    }
    void peerDisconnected(filedrop::FileDropNode&, const std::string& peerId, const std::string&,
                          filedrop::Disconnection how) override {
        if (auto target = events.lock()) target->peerDisconnected(peerId, how);
    }
    // Incoming offers are not passed on, so the receiver never learns of one.
    void offerReceived(filedrop::FileDropNode&, const filedrop::Offer&) override {}
    void transferProgressed(filedrop::FileDropNode&, const filedrop::Transfer& transfer) override {
        if (auto target = events.lock()) target->transferProgressed(transfer);
    }
    void transferFinished(filedrop::FileDropNode&, uint64_t transferId, const std::string& peerId,
                          bool success, const std::optional<std::string>&) override {
        if (auto target = events.lock()) target->transferFinished(transferId, peerId, success);
    }
    void selectionReceived(filedrop::FileDropNode&, const filedrop::Selection& selection,
                           const std::string& from) override {
        if (auto target = events.lock()) target->selectionReceived(selection, from);
    }
    // Host and port pass through unchanged, so the receiver can tell which dial ended; only the
    // reason is translated.
    void dialFailed(filedrop::FileDropNode&, const std::string& host, uint16_t port,
                    filedrop::DialFailure failure) override {
        if (auto target = events.lock()) target->dialFailed(host, port, dialEnd(failure));
    }
};

// `node` must not be null, as it is used at once. The Delegate exists from here on, which lets
// setEvents() use it without a check.
FileDropSendNode::FileDropSendNode(std::shared_ptr<filedrop::FileDropNode> node)
    : node_(std::move(node)), delegate_(std::make_shared<Delegate>()) {
    node_->setDelegate(delegate_);
}

filedrop::NodeState FileDropSendNode::state() const {
    return node_->state();
}

void FileDropSendNode::start(const filedrop::FileDropConfig& config) {
    node_->start(config);
}

std::vector<std::string> FileDropSendNode::peerIds() const {
    std::vector<std::string> ids;
    for (const filedrop::Peer& peer : node_->peers()) ids.push_back(peer.id);
    return ids;
}

// Rebuilt as a HostPort so that it can be compared with an address that was typed or decoded.
std::optional<HostPort> FileDropSendNode::dialedAddress(const std::string& peerId) const {
    auto dialed = node_->dialedAddress(peerId);
    if (!dialed) return std::nullopt;
    return HostPort{dialed->first, dialed->second};
}

bool FileDropSendNode::isConnected(const std::string& peerId) const {
    return node_->isConnected(peerId);
}

void FileDropSendNode::connect(const std::string& host, uint16_t port) {
    node_->connect(host, port);
}

void FileDropSendNode::sendManifest(const std::string& peerId,
                                    const std::vector<std::pair<std::string, uint64_t>>& files,
                                    const std::optional<std::vector<std::string>>& hashes,
                                    const std::string& displayName) {
    node_->sendManifest(peerId, files, hashes, displayName);
}

uint64_t FileDropSendNode::send(const std::filesystem::path& path, const std::string& peerId) {
    return node_->send(path, peerId);
}

void FileDropSendNode::cancel(uint64_t transferId, const std::string& peerId) {
    node_->cancel(transferId, peerId);
}

// Replaces the previous receiver. The Delegate stays the same, so the node needs no new
// setDelegate(); an empty pointer stops the forwarding.
void FileDropSendNode::setEvents(std::weak_ptr<Events> events) {
    delegate_->events = std::move(events);
}

}  // namespace bv
