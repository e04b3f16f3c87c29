/*
 * Runs a handshake that only swaps hello messages, then passes blocks through unchanged. The
 * initiator sends its hello from start(); the responder answers from step() once it has accepted
 * the initiator's. Each side finishes after a single valid hello.
 */
#include "p2p/link/plaintext_security.h"

#include <cstring>

#include "p2p/base/byte_order.h"
#include "p2p/base/logger.h"

namespace libvell {

PlaintextSecurity::PlaintextSecurity(Identity identity, std::string protocol)
    : identity_(std::move(identity)), prologue_(make_prologue(protocol)) {
    VELL_LOG(WARN, "security",
             "Plaintext security selected: connections are neither authenticated nor encrypted "
             "(test mode only)");
}

std::unique_ptr<Handshaker> PlaintextSecurity::create(ConnRole role) {
    return std::make_unique<PlaintextHandshaker>(identity_.id, prologue_,
                                                 role == ConnRole::Outbound);
}

PlaintextHandshaker::PlaintextHandshaker(PeerId local, std::vector<uint8_t> prologue,
                                         bool initiator)
    : local_(local), prologue_(std::move(prologue)), initiator_(initiator) {}

void PlaintextHandshaker::append_hello(std::vector<uint8_t>& out) const {
    append_u16_be(out, static_cast<uint16_t>(prologue_.size()));
    out.insert(out.end(), prologue_.begin(), prologue_.end());
    out.insert(out.end(), local_.bytes.begin(), local_.bytes.end());
}

bool PlaintextHandshaker::start(std::vector<uint8_t>& out) {
    if (initiator_) append_hello(out);
    return true;
}

HandshakeResult PlaintextHandshaker::step(ByteView message, std::vector<uint8_t>& out) {
    HandshakeResult result;
    // The length prefix must be there before it can be read.
    if (message.size < 2) return result;
    const size_t p = read_u16_be(message.data);
    // The size test comes first, so the comparison stays inside the message. With a 10-byte
    // prologue a hello needs 2 + 10 + 32 = 44 bytes; extra bytes after that are ignored.
    if (message.size < 2 + p + 32 || p != prologue_.size() ||
        (p > 0 && std::memcmp(message.data + 2, prologue_.data(), p) != 0))
        return result;
    // The view is exactly 32 bytes, so from_bytes() gives a value and the dereferences below are
    // valid.
    std::optional<PeerId> remote = PeerId::from_bytes(ByteView(message.data + 2 + p, 32));
    // The initiator has already sent its hello in start(), and a refused hello gets no answer.
    if (!initiator_) append_hello(out);
    result.status = HandshakeStatus::Done;
    result.remote_id = *remote;
    result.session = std::make_unique<PlaintextSession>(*remote);
    return result;
}

bool PlaintextSession::seal(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    out.assign(data, data + size);
    return true;
}

bool PlaintextSession::seal_in_place(ChunkBuffer& buffer, size_t from) {
    // Nothing to change in the buffer, but an offset past its end is still refused.
    return from <= buffer.size();
}

bool PlaintextSession::open(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    out.assign(data, data + size);
    return true;
}

bool PlaintextSession::open_in_place(uint8_t*, size_t size, size_t& plain) {
    plain = size;
    return true;
}

}  // namespace libvell
