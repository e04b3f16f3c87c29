#pragma once

// What the Node offers its subsystems: the Peer handle, the PeerNetwork messaging interface, the
// DialService and CircuitService interfaces, and the Subsystem contract with its NodeContext,
// EventBus and ServiceRegistry.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/byte_view.h"
#include "p2p/link/conn_role.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/framer.h"
#include "p2p/link/peer_id.h"
#include "p2p/node/peer_table.h"

namespace libvell {

class Link;
class Node;

// A connected peer as handlers see it. A plain value: it does not keep the connection alive.
class Peer {
  public:
    PeerId id;
    PeerRoute route;
    Node* node = nullptr;

    // The node's channel send to `id`.
    bool send(std::string_view channel, ByteView bytes) const;
    // Closes the connection at `route` with LocalClose, whatever the table holds for `id` by then.
    void disconnect() const;
    // Looked up by id, so after a duplicate replacement it reports the surviving connection.
    std::optional<PeerInfo> info() const;
};

class PeerNetwork {
  public:
    virtual ~PeerNetwork() = default;
    virtual const PeerId& local_id() const = 0;
    virtual uint16_t listen_port() const = 0;
    virtual uint8_t transports() const = 0;
    virtual const std::string& protocol() const = 0;
    virtual void connect(const Address& address) = 0;
    // True while the peer's queue is below its low-water mark; the message is queued either way
    // when the peer is connected.
    virtual bool send(const PeerId& peer, MessageType type, ByteView bytes) = 0;
    virtual bool broadcast(MessageType type, ByteView bytes) = 0;
    virtual std::vector<PeerId> connected_peers() const = 0;
    virtual std::vector<PeerInfo> peers() const = 0;
    virtual void on_message(MessageType type,
                            std::function<void(const Peer&, ByteView)> handler) = 0;
    virtual void on_peer_connected(std::function<void(const Peer&)> handler) = 0;
    virtual void on_peer_disconnected(std::function<void(const PeerId&, CloseReason)> handler) = 0;
    virtual void on_dial_failed(std::function<void(const Address&)> handler) = 0;
    virtual void on_peer_writable(std::function<void(const Peer&)> handler) = 0;
    virtual bool peer_writable(const PeerId& peer) const = 0;
    // While held, the peer is not closed to make room for a newcomer in a full table (it has an
    // offer waiting for an answer); holds are counted, each released once.
    virtual void hold_peer(const PeerId& peer, bool held) {
        (void)peer;
        (void)held;
    }
    // Stops or resumes reading the connection at `route`, from any thread: a service whose
    // messages from a peer wait for work elsewhere holds the peer back rather than more of its
    // messages. A network without connections ignores it.
    virtual void pause_reading(PeerRoute /*route*/, bool /*paused*/) {}
};

class DialService {
  public:
    virtual ~DialService() = default;
    // One attempt over one transport, bypassing the Dialer.
    virtual bool dial_direct(const Address& address, TransportKind kind,
                             const DialProfile& profile) = 0;
};

class CircuitService {
  public:
    virtual ~CircuitService() = default;
    virtual std::optional<PeerRoute> adopt_circuit(const PeerId& via, std::unique_ptr<Link> link,
                                                   ConnRole role, bool start) = 0;
    virtual void wake_circuit(PeerRoute route, unsigned events) = 0;
    virtual void close_circuit(PeerRoute route, CloseReason reason) = 0;
};

// The local address set changed; emitted on reactor 0, where every handler runs in turn. A handler
// never waits (no network, no disk): what the change sets off that may wait goes to the blocking
// pool.
struct NetworkChanged {
    std::vector<std::string> addresses;
};

// A typed in-process publish point. Handlers run on the emitting thread, without the lock, in
// registration order; there is no removal.
class EventBus {
  public:
    template <typename E>
    void on(std::function<void(const E&)> handler) {
        std::lock_guard lock(mutex_);
        handlers_[std::type_index(typeid(E))].push_back(
            [h = std::move(handler)](const void* e) { h(*static_cast<const E*>(e)); });
    }
    template <typename E>
    void emit(E&& event) {
        using T = std::decay_t<E>;
        std::vector<std::function<void(const void*)>> copy;
        {
            std::lock_guard lock(mutex_);
            auto it = handlers_.find(std::type_index(typeid(T)));
            if (it == handlers_.end()) return;
            copy = it->second;
        }
        const T& ref = event;
        for (auto& h : copy) h(&ref);
    }

  private:
    std::mutex mutex_;
    std::unordered_map<std::type_index, std::vector<std::function<void(const void*)>>> handlers_;
};

// Interfaces by type. Used only from the thread that starts the node (subsystems' attach).
class ServiceRegistry {
  public:
    template <typename T>
    void provide(T* service) {
        services_[std::type_index(typeid(T))] = service;
    }
    template <typename T>
    T* find() const {
        auto it = services_.find(std::type_index(typeid(T)));
        return it == services_.end() ? nullptr : static_cast<T*>(it->second);
    }

  private:
    std::unordered_map<std::type_index, void*> services_;
};

struct NodeContext {
    PeerNetwork* network = nullptr;
    EventBus* events = nullptr;
    ServiceRegistry* services = nullptr;
};

// A pluggable service. attach runs once per Node, on the thread that first starts it; start and
// stop run on every start and stop of the node.
class Subsystem {
  public:
    virtual ~Subsystem() = default;
    virtual void attach(NodeContext& context) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

}  // namespace libvell
