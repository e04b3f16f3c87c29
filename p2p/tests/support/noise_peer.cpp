/*
 * Speaks the node's link protocol over a blocking socket. connect() drives a handshaker until it
 * yields a session; from then on send_message() seals a message and frames it through
 * send_block(), and read_message() undoes the same steps through read_block(). Before that session
 * exists both message calls fail. send_raw() and send_unfinished_block() go past the sealing, so a
 * test can put arbitrary bytes on the connection.
 */
#include "p2p/tests/support/noise_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "p2p/base/byte_order.h"
#include "p2p/link/framer.h"
#include "p2p/link/noise_keypair.h"
#include "p2p/link/noise_security.h"

namespace libvell::testing {

NoisePeer::~NoisePeer() {
    if (fd_ >= 0) ::close(fd_);
}

bool NoisePeer::connect(const std::string& source, uint16_t port, const std::string& protocol) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    // The port stays 0, so the kernel picks one; binding before the connect is what makes the node
    // see the chosen source address.
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in node{};
    node.sin_family = AF_INET;
    node.sin_port = htons(port);
    node.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&node), sizeof node) != 0)
        return false;

    Identity identity;
    if (!noise_generate_keypair(identity.keypair)) return false;
    identity.id = PeerId::from_public_key(identity.keypair.public_key, 32);
    id_ = identity.id;
    NoiseSecurity security(identity, protocol);
    std::unique_ptr<Handshaker> handshake = security.create(ConnRole::Outbound);
    std::vector<uint8_t> out;
    if (!handshake->start(out) || !send_block(out)) return false;
    for (;;) {
        std::optional<std::vector<uint8_t>> in = read_block(10000);
        if (!in) return false;
        out.clear();
        HandshakeResult result = handshake->step(ByteView(*in), out);
        if (result.status == HandshakeStatus::Failed) return false;
        // In Noise XX the initiator sends the last message, so the step that completes the
        // handshake can also yield bytes. They must go out before Done is acted on, or the node
        // would wait for them.
        if (!out.empty() && !send_block(out)) return false;
        if (result.status == HandshakeStatus::Done) {
            session_ = std::move(result.session);
            return true;
        }
    }
}

bool NoisePeer::send_raw(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would
        // end the whole test program. A short write just moves the pointer on for the next round.
        const ssize_t n = ::send(fd_, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool NoisePeer::send_block(const std::vector<uint8_t>& body) {
    uint8_t header[4];
    framer::encode_block_header(header, static_cast<uint32_t>(body.size()));
    return send_raw(header, sizeof header) && send_raw(body.data(), body.size());
}

bool NoisePeer::send_message(uint8_t type, const std::vector<uint8_t>& payload) {
    // The header is the type and three zero bytes, so type 7 with payload {1, 2} is sealed as 7 0
    // 0 0 1 2.
    std::vector<uint8_t> plain{type, 0, 0, 0};
    plain.insert(plain.end(), payload.begin(), payload.end());
    std::vector<uint8_t> sealed;
    return session_ && session_->seal(plain.data(), plain.size(), sealed) && send_block(sealed);
}

bool NoisePeer::send_unfinished_block(uint32_t length, size_t sent) {
    uint8_t header[4];
    framer::encode_block_header(header, length);
    if (!send_raw(header, sizeof header)) return false;
    // One 1 MiB buffer serves all rounds: 2.5 MiB goes out as 1, 1 and 0.5 MiB. The announced
    // length plays no part in how much is sent.
    const std::vector<uint8_t> filler(1 << 20, 0x5a);
    while (sent > 0) {
        const size_t n = std::min(sent, filler.size());
        if (!send_raw(filler.data(), n)) return false;
        sent -= n;
    }
    return true;
}

bool NoisePeer::read_exact(uint8_t* out, size_t size, int timeout_ms) {
    // The deadline is fixed once, so bytes that trickle in cannot stretch the total wait. A
    // negative remainder is raised to 0 below because poll() takes a negative time as no limit.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd_, POLLIN, 0};
        // Looked at once even when the time is up: 0 asks whether it has closed already.
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) != 1) return false;
        const ssize_t n = ::recv(fd_, out, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::vector<uint8_t>> NoisePeer::read_block(int timeout_ms) {
    uint8_t header[4];
    // Header and body each get the full timeout, so a block read with 10000 ms can take up to
    // about 20 s.
    if (!read_exact(header, sizeof header, timeout_ms)) return std::nullopt;
    const uint32_t length = read_u32_be(header);
    // Checked before the body is allocated, so a huge announced length costs no memory.
    if (length > framer::kMaxBlockBody) return std::nullopt;
    std::vector<uint8_t> body(length);
    if (!read_exact(body.data(), length, timeout_ms)) return std::nullopt;
    return body;
}

std::optional<NoisePeer::Message> NoisePeer::read_message(int timeout_ms) {
    std::optional<std::vector<uint8_t>> block = read_block(timeout_ms);
    std::vector<uint8_t> plain;
    // A timeout, a closed connection, a block that does not open and a message shorter than its
    // header all give the same empty result.
    if (!block || !session_ || !session_->open(block->data(), block->size(), plain) ||
        plain.size() < framer::kMessageHeaderSize)
        return std::nullopt;
    return Message{plain[0], std::vector<uint8_t>(plain.begin() + 4, plain.end())};
}

bool NoisePeer::closed_by_node(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd_, POLLIN, 0};
        // Looked at once even when the time is up: 0 asks whether it has closed already.
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) != 1) return false;
        // The end of the stream shows up only after the bytes queued ahead of it, so these are
        // drained first. Past the deadline the loop goes on while data is waiting and gives up at
        // the first empty look.
        uint8_t drop[65536];
        const ssize_t n = ::recv(fd_, drop, sizeof drop, 0);
        if (n < 0 && errno == EINTR) continue;
        // A receive error such as a reset counts as closed too, not just an orderly end.
        if (n <= 0) return true;
    }
}

}  // namespace libvell::testing
