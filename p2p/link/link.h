#pragma once

// A non-blocking byte stream under one connection: a TCP socket, a reliable UDP stream or a relayed
// circuit. One owner (the connection), used only on the owning reactor's thread.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "p2p/base/address.h"
#include "p2p/base/byte_view.h"
#include "p2p/base/chained_send_buffer.h"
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
    // Reading in place, for a link that keeps its received bytes in order in a buffer of its own
    // (a UDP stream): the reader frames and opens blocks where they lie instead of copying them
    // out with read. `peek` shows the unread bytes, writable so that a block can be opened in
    // place, and returns their count with what follows them: Ok (more may come), WouldBlock (no
    // bytes now), EndOfStream or Error. `consume` drops the first `n` of them; the reader has
    // seen the rest and waits for more behind them (the start of a block), so the link no longer
    // counts those against the peer's window. A view from `peek` lasts until the next call on the
    // link. A link that reads from the kernel answers false to lends_buffer and is only read.
    virtual bool lends_buffer() const { return false; }
    virtual IoResult peek(ByteSpan& unread) {
        unread = ByteSpan();
        return {0, IoStatus::Error};
    }
    virtual void consume(size_t n) { (void)n; }
    // Gather write; may move fewer bytes than offered.
    virtual IoResult write(const ByteView* views, size_t count) = 0;
    // Writing by hand-over, for a link that keeps what it sends until the peer has it (a UDP
    // stream): `write_from` moves bytes out of the queue itself, taking large chunks whole
    // (ChainedSendBuffer::take_front) rather than copying them, and gives back to the queue
    // (ChainedSendBuffer::give_back) the chunks it has finished with. Results as write; the
    // bytes counted are those that left the queue. A link that copies answers false to
    // takes_chunks and is only written with write.
    virtual bool takes_chunks() const { return false; }
    virtual IoResult write_from(ChainedSendBuffer& queue) {
        (void)queue;
        return {0, IoStatus::Error};
    }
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
