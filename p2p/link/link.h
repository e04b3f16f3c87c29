#pragma once

// A non-blocking byte stream under one connection: a TCP socket, a reliable UDP stream or a relayed
// circuit. One owner (the connection), used only on the owning reactor's thread.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "p2p/base/address.h"
#include "p2p/base/byte_view.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/peer_id.h"

namespace libvell {

enum class IoStatus : uint8_t { Ok = 0, WouldBlock = 1, EndOfStream = 2, Error = 3 };

struct IoResult {
    size_t bytes = 0;
    IoStatus status = IoStatus::Ok;
};

class Link {
  public:
    virtual ~Link() = default;
    virtual TransportKind kind() const = 0;
    virtual IoResult read(ByteSpan into) = 0;
    // Gather write; may move fewer bytes than offered.
    virtual IoResult write(const ByteView* views, size_t count) = 0;
    // Asked once, when an outbound link first becomes writable.
    virtual bool connect_completed() = 0;
    virtual void want_write(bool want) = 0;
    virtual std::optional<Address> remote_endpoint() const = 0;
    // The descriptor the reactor registers with its poller; -1 when events arrive another way.
    virtual int fd() const = 0;
    virtual void set_conn_id(uint64_t id) = 0;
    // The reason to report after an I/O failure of this link.
    virtual CloseReason close_reason() const = 0;
    // The connection is being removed.
    virtual void close(CloseReason reason) = 0;
    // The identity the far end must prove in the handshake, when the link was opened for a
    // named peer by someone else (a relay); the connection is refused on a mismatch.
    virtual std::optional<PeerId> expected_peer() const { return std::nullopt; }
};

}  // namespace libvell
