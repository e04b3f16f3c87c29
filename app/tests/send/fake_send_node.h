/*
 * Stands in for a real file-drop node, so code that sends recordings can be driven without a
 * network. Calls from the code under test land in public vectors that a test reads back, while the
 * state, peer list and failure switches are public fields the test sets beforehand. Nothing
 * happens by itself: a recorded dial does not add a peer, and no event is raised. A test therefore
 * plays the other side, adding the peer through connectPeer and calling the stored listener where
 * an event is wanted.
 */
#pragma once

#include "app/send/send_node.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace bv::testing {

// A file-drop node played by the test: it records every call, and the test says which peers
// are connected, where each was dialled, and which calls fail.
class FakeSendNode final : public SendNode {
  public:
    struct ManifestCall {
        std::string peer;
        std::vector<std::pair<std::string, uint64_t>> files;
        std::optional<std::vector<std::string>> hashes;
        std::string displayName;
    };
    struct OfferCall {
        std::filesystem::path path;
        std::string peer;
        uint64_t id = 0;
    };

    filedrop::NodeState nodeState = filedrop::NodeState::stopped();
    // Stays in force until reset, so repeated starts fail in the same way.
    std::optional<filedrop::FileDropError> startError;
    std::vector<filedrop::FileDropConfig> starts;
    std::vector<std::string> peers;
    std::map<std::string, HostPort> dialed;
    std::vector<HostPort> connects;
    // Each switch is tested before its call is recorded, so a refused call leaves no entry in the
    // matching vector.
    bool failConnect = false, failManifest = false, failSend = false, failCancel = false;
    std::vector<ManifestCall> manifests;
    std::vector<OfferCall> offers;
    std::vector<std::pair<uint64_t, std::string>> cancels;
    // Held weakly, so the fake does not keep its listener alive; lock it and check the result
    // before calling.
    std::weak_ptr<Events> events;
    uint64_t nextId = 100;

    // A peer that connected through a dial to `address` (or, without one, by other means).
    void connectPeer(const std::string& id, std::optional<HostPort> address = std::nullopt) {
        // Ids are not deduplicated: connecting one id twice lists it twice. A second call without
        // an address also keeps the address of the first.
        peers.push_back(id);
        if (address) dialed[id] = *address;
    }

    filedrop::NodeState state() const override { return nodeState; }
    void start(const filedrop::FileDropConfig& config) override {
        // Recorded before the error is thrown, so a failed start still shows its config and leaves
        // the node state as it was.
        starts.push_back(config);
        if (startError) throw *startError;
        nodeState = filedrop::NodeState::running();
    }
    std::vector<std::string> peerIds() const override { return peers; }
    std::optional<HostPort> dialedAddress(const std::string& peerId) const override {
        auto it = dialed.find(peerId);
        // Wrapping the found value gives both arms of the conditional the same type.
        return it == dialed.end() ? std::nullopt : std::optional<HostPort>(it->second);
    }
    bool isConnected(const std::string& peerId) const override {
        return std::find(peers.begin(), peers.end(), peerId) != peers.end();
    }
    void connect(const std::string& host, uint16_t port) override {
        if (failConnect) throw filedrop::FileDropError::notStarted();
        connects.push_back({host, port});
    }
    void sendManifest(const std::string& peer,
                      const std::vector<std::pair<std::string, uint64_t>>& files,
                      const std::optional<std::vector<std::string>>& hashes,
                      const std::string& name) override {
        if (failManifest) throw filedrop::FileDropError::noSuchPeer();
        manifests.push_back({peer, files, hashes, name});
    }
    uint64_t send(const std::filesystem::path& path, const std::string& peer) override {
        if (failSend) throw filedrop::FileDropError::sendFailed("refused");
        // The recorded id is the one returned: the first accepted send gives 100, the next 101. A
        // refused send uses up no id.
        offers.push_back({path, peer, nextId});
        return nextId++;
    }
    void cancel(uint64_t transferId, const std::string& peer) override {
        if (failCancel) throw filedrop::FileDropError::noSuchPeer();
        cancels.emplace_back(transferId, peer);
    }
    void setEvents(std::weak_ptr<Events> listener) override { events = std::move(listener); }
};

}  // namespace bv::testing
