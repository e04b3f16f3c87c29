#pragma once

// One end of a relayed circuit: a two-way byte stream between two nodes that share no connection,
// carried in relay frames through a third node. The end buffers what arrives, counts the bytes it
// may still send (credit granted by the far end), grants credit back as its reader consumes, and
// hands outgoing bytes to a CircuitCarrier, which frames them for the neighbour that carries the
// circuit.
//
// A circuit does no I/O, starts no timer and takes no lock. Each notification from the carrier
// side returns the readiness events (1 readable, 2 writable, 4 error) to raise on the connection
// above. After construction every call reaches it on the reactor thread of the connection to the
// carrying neighbour.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "p2p/base/byte_view.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/link.h"

namespace libvell {

class CircuitCarrier {
  public:
    virtual ~CircuitCarrier() = default;
    // Always takes the bytes; false asks the circuit to stop writing until on_carrier_writable.
    virtual bool send(uint32_t id, const ByteView* views, size_t count) = 0;
    virtual void grant_credit(uint32_t id, uint32_t bytes) = 0;
    virtual void close(uint32_t id, CloseReason reason) = 0;
    // Forget the circuit; sends nothing.
    virtual void release(uint32_t id) = 0;
};

enum class CircuitState : uint8_t { Opening = 0, Open = 1, Closed = 2 };

class Circuit {
  public:
    static constexpr uint32_t kDefaultWindow = 262144;
    static constexpr size_t kMaxWriteBytes = 16384;
    static constexpr size_t kMaxWriteViews = 16;
    static constexpr size_t kCompactAfter = 65536;

    static constexpr uint32_t kReadable = 1;
    static constexpr uint32_t kWritable = 2;
    static constexpr uint32_t kError = 4;

    Circuit(uint32_t id, std::shared_ptr<CircuitCarrier> carrier, bool open, uint32_t window,
            uint32_t credit);

    // The asking end: waits for the far end's acceptance, no credit yet.
    static std::shared_ptr<Circuit> opening(uint32_t id, std::shared_ptr<CircuitCarrier> carrier,
                                            uint32_t window);
    // The reached end: open at once, with the asking end's window as credit.
    static std::shared_ptr<Circuit> accepted(uint32_t id, std::shared_ptr<CircuitCarrier> carrier,
                                             uint32_t credit, uint32_t window);

    uint32_t on_data(ByteView data);
    uint32_t on_accept(uint32_t credit);
    uint32_t on_credit(uint32_t bytes);
    uint32_t on_carrier_writable();
    uint32_t on_closed(CloseReason reason, bool graceful);
    uint32_t writable_event() const;

    IoResult read(ByteSpan into);
    IoResult write(const ByteView* views, size_t count);
    // Close from this side; the carrier is told once, even after the far side closed.
    void shutdown(CloseReason reason);
    // Detach from the carrier, once.
    void release();

    uint32_t id() const { return id_; }
    CircuitState state() const { return state_; }
    CloseReason close_reason() const { return close_reason_; }
    uint32_t window() const { return window_; }
    uint32_t buffered() const { return buffered_; }
    uint32_t send_credit() const { return send_credit_; }
    bool blocked_on_credit() const { return blocked_on_credit_; }
    bool blocked_on_carrier() const { return blocked_on_carrier_; }
    void set_want_write(bool want) { want_write_ = want; }

  private:
    bool can_raise_writable() const {
        return state_ == CircuitState::Open && want_write_ && !blocked_on_credit_ &&
               !blocked_on_carrier_;
    }

    uint32_t id_;
    std::shared_ptr<CircuitCarrier> carrier_;
    CircuitState state_;
    CloseReason close_reason_ = CloseReason::PeerReset;
    bool graceful_ = false;
    bool released_ = false;
    bool close_sent_ = false;
    std::vector<uint8_t> rx_;
    size_t rx_pos_ = 0;
    uint32_t window_;
    uint32_t buffered_ = 0;
    uint32_t consumed_ = 0;
    uint32_t send_credit_;
    bool want_write_ = false;
    bool blocked_on_credit_ = false;
    bool blocked_on_carrier_ = false;
};

}  // namespace libvell
