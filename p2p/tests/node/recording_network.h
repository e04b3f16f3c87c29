/*
 * Stands in for the network under a service by turning its calls into data and the test's calls
 * into events. Outgoing frames and dials pile up in two logs, which take() and take_dials() empty,
 * while the handlers a service registers are kept and run by deliver(), join() and leave() on the
 * calling thread. Handlers have to be registered before the event they are meant to see. The mutex
 * is not held while they run, so a handler may send from inside its call.
 */
#pragma once

// A PeerNetwork without sockets for service tests: it records every frame a service sends, keeps
// the handlers the service registers, and lets the test play peers that connect, leave and send.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "p2p/node/peer_network.h"

namespace libvell::testing {

class RecordingNetwork : public PeerNetwork {
  public:
    struct Sent {
        PeerId to;  // zero for a broadcast
        MessageType type;
        std::vector<uint8_t> bytes;
    };

    PeerId self;
    // What connected_peers() returns. A test may fill it directly to have peers present without
    // any event; join() and leave() change it and run the handlers as well.
    std::vector<PeerId> connected;
    std::vector<PeerInfo> infos;  // what peers() returns

    // A peer id whose bytes are all `n`.
    static PeerId peer(uint8_t n) {
        // peer(0) would equal the zero id that marks a broadcast in Sent, so tests number their
        // peers from 1.
        PeerId id;
        id.bytes.fill(n);
        return id;
    }

    // Empties the log as it returns it, so each call yields just the frames sent since the last
    // one. Tests also call it to discard the frames of their setup.
    std::vector<Sent> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent_, {});
    }
    // A type without a handler is dropped silently.
    void deliver(MessageType type, const PeerId& from, ByteView bytes) {
        auto it = handlers_.find(type);
        if (it != handlers_.end()) it->second(Peer{from, {}, nullptr}, bytes);
    }
    // The id is added first, so a handler that asks for connected_peers() already finds the
    // newcomer.
    void join(const PeerId& id) {
        connected.push_back(id);
        for (auto& h : connected_handlers_) h(Peer{id, {}, nullptr});
    }
    // The id is gone from the list before the handlers run. They run even if it was never in it.
    void leave(const PeerId& id) {
        connected.erase(std::remove(connected.begin(), connected.end(), id), connected.end());
        for (auto& h : disconnected_handlers_) h(id, CloseReason::PeerClosed);
    }

    const PeerId& local_id() const override { return self; }
    uint16_t listen_port() const override { return 0; }
    uint8_t transports() const override { return 0; }
    const std::string& protocol() const override { return protocol_; }
    // Only notes the address. No peer appears until the test calls join().
    void connect(const Address& a) override {
        std::lock_guard lock(mutex_);
        dials_.push_back(a);
    }
    std::vector<Address> take_dials() {
        std::lock_guard lock(mutex_);
        return std::exchange(dials_, {});
    }
    // The bytes are copied, as the view may not outlive the call. Sending succeeds even to a peer
    // that isn't connected.
    bool send(const PeerId& to, MessageType type, ByteView b) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(Sent{to, type, std::vector<uint8_t>(b.begin(), b.end())});
        return true;
    }
    // Recorded as one entry under the zero id, however many peers are connected.
    bool broadcast(MessageType type, ByteView b) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(Sent{PeerId{}, type, std::vector<uint8_t>(b.begin(), b.end())});
        return true;
    }
    std::vector<PeerId> connected_peers() const override { return connected; }
    std::vector<PeerInfo> peers() const override { return infos; }
    // One handler for each message type, so a later registration replaces the earlier one; the
    // connect and disconnect handlers below add up instead.
    void on_message(MessageType type, std::function<void(const Peer&, ByteView)> h) override {
        handlers_[type] = std::move(h);
    }
    void on_peer_connected(std::function<void(const Peer&)> h) override {
        connected_handlers_.push_back(std::move(h));
    }
    void on_peer_disconnected(std::function<void(const PeerId&, CloseReason)> h) override {
        disconnected_handlers_.push_back(std::move(h));
    }
    void on_dial_failed(std::function<void(const Address&)>) override {}
    void on_peer_writable(std::function<void(const Peer&)>) override {}
    bool peer_writable(const PeerId&) const override { return true; }

  private:
    std::string protocol_ = "test";
    // Guards sent_ and dials_, not the handlers or the public lists.
    std::mutex mutex_;
    std::vector<Sent> sent_;
    std::vector<Address> dials_;
    std::map<MessageType, std::function<void(const Peer&, ByteView)>> handlers_;
    std::vector<std::function<void(const Peer&)>> connected_handlers_;
    std::vector<std::function<void(const PeerId&, CloseReason)>> disconnected_handlers_;
};

}  // namespace libvell::testing
