#pragma once

// Request and reply over KRPC datagrams: every outgoing query gets a fresh random 16-bit
// transaction id and waits in flight for its reply, which must come from the address it was sent
// to. Observers hear of the reply (with the round trip), of a short time-out (2 s, on every tick
// until they set ShortTimeout) and of failure (an error reply or the hard time-out, 15 s). No
// retransmission, no clock, no lock: the DHT loop thread passes the time in. Observers are called
// synchronously and may start or cancel queries from inside the call.

#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>

#include "p2p/base/address.h"
#include "p2p/dht/krpc.h"
#include "p2p/dht/routing_table.h"
#include "p2p/dht/transport.h"

namespace libvell::dht {

class Observer {
  public:
    enum Flags : uint8_t {
        Queried = 0x01,
        Alive = 0x02,
        Failed = 0x04,
        ShortTimeout = 0x08,
        NoId = 0x10,
        Abandoned = 0x20,
    };
    virtual ~Observer() = default;
    virtual void on_response(const KrpcMessage& msg, uint16_t rtt_ms, Nanos now) = 0;
    // An error reply or the hard time-out.
    virtual void on_failure(Nanos now) = 0;
    virtual void on_short_timeout(Nanos now) = 0;

    NodeId id{};  // all zero when not known
    Address address;
    uint8_t flags = 0;
    uint16_t txn = 0;
};

class RpcManager {
  public:
    static constexpr Nanos kShortTimeout = from_seconds(2);
    static constexpr Nanos kHardTimeout = from_seconds(15);

    explicit RpcManager(Transport& transport);

    uint16_t next_txn();
    // Writes a fresh transaction id into the query, sends it and registers the observer; false when
    // the message encodes to nothing.
    bool invoke(KrpcMessage& msg, const Address& to, const std::shared_ptr<Observer>& observer,
                Nanos now);
    // A query nobody waits for.
    void send_oneshot(KrpcMessage& msg, const Address& to);
    // A decoded response or error: true when it matched a query in flight and its observer was
    // told.
    bool handle_response(const KrpcMessage& msg, const Address& from, Nanos now);
    void tick(Nanos now);
    // Drops the observer's query without telling it.
    void cancel(Observer* observer);
    size_t in_flight() const { return in_flight_.size(); }

  private:
    struct InFlight {
        std::shared_ptr<Observer> observer;
        Address to;
        Nanos sent;
    };
    std::vector<uint8_t> stamp_and_encode(KrpcMessage& msg, uint16_t txn);

    Transport& transport_;
    std::unordered_map<uint16_t, InFlight> in_flight_;
    std::mt19937 rng_;
};

}  // namespace libvell::dht
