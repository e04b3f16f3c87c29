/*
 * Connects the Noise session to the provider, handshaker and session interfaces of the link layer.
 * The provider builds its prologue once and starts a session for each handshaker; the handshaker
 * feeds messages to that session and, once the handshake completes, hands it over to an adapter.
 * From then on the adapter seals and opens blocks with it, either into a separate vector or in
 * place.
 */
#include "p2p/link/noise_security.h"

#include "p2p/base/logger.h"

namespace libvell {

NoiseSecurity::NoiseSecurity(Identity identity, std::string protocol)
    : identity_(std::move(identity)), prologue_(make_prologue(protocol)) {}

std::unique_ptr<Handshaker> NoiseSecurity::create(ConnRole role) {
    auto session = std::make_unique<NoiseSession>();
    const bool initiator = role == ConnRole::Outbound;
    // A failed start is not reported here: the handshaker carries the flag, and its start() and
    // step() refuse to run.
    const bool started = session->start(initiator, &identity_.keypair, prologue_.data(),
                                        prologue_.size()) == NoiseError::Ok;
    return std::make_unique<NoiseHandshaker>(std::move(session), initiator, started);
}

NoiseHandshaker::NoiseHandshaker(std::unique_ptr<NoiseSession> session, bool initiator,
                                 bool started)
    : session_(std::move(session)), initiator_(initiator), started_(started) {}

bool NoiseHandshaker::start(std::vector<uint8_t>& out) {
    if (!started_) return false;
    if (!initiator_) return true;
    // The initiator speaks first, so an empty message makes the session skip reading and write its
    // opening message.
    HandshakeResult first = step(ByteView(), out);
    return first.status == HandshakeStatus::Continue;
}

HandshakeResult NoiseHandshaker::step(ByteView message, std::vector<uint8_t>& out) {
    HandshakeResult result;
    if (!started_ || !session_) return result;
    if (message.size > kNoiseMaxHandshakeMessage) {
        VELL_LOG(DEBUG, "noise",
                 "Rejecting oversized handshake message (" + std::to_string(message.size) + " B)");
        return result;
    }
    // One 65535-byte reply buffer per thread: handshakers run on reactor threads and a step
    // never keeps the buffer past its return.
    thread_local uint8_t reply[kNoiseMaxHandshakeMessage];
    // Goes in as the buffer's capacity and comes back as the length of the reply.
    size_t written = sizeof reply;
    bool has_output = false;
    const NoiseError err =
        session_->handshake_step(message.data, message.size, reply, written, has_output);
    // Appended before the completion check because the step that completes the handshake can also
    // produce a message, which the caller must still send even when the status is Done.
    if (err == NoiseError::Ok && has_output) out.insert(out.end(), reply, reply + written);
    if (err != NoiseError::Ok) {
        VELL_LOG(DEBUG, "noise",
                 std::string("Handshake step failed: ") + to_string(err) + " (" +
                     (initiator_ ? "initiator" : "responder") + ")");
        return result;
    }
    if (!session_->is_handshake_complete()) {
        result.status = HandshakeStatus::Continue;
        return result;
    }
    // Must be read before session_ is moved away below. After the move session_ is null, so a
    // further step() stops at the guard at the top.
    const PeerId remote = PeerId::from_public_key(session_->get_remote_static_public(), 32);
    result.status = HandshakeStatus::Done;
    result.remote_id = remote;
    result.session = std::make_unique<NoiseSessionAdapter>(std::move(session_), remote);
    return result;
}

NoiseSessionAdapter::NoiseSessionAdapter(std::unique_ptr<NoiseSession> session, PeerId remote)
    : session_(std::move(session)), remote_(remote) {}

bool NoiseSessionAdapter::seal(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    out.resize(size + kNoiseTagSize);
    const size_t written = session_->encrypt(data, size, out.data());
    // Zero can only mean failure, since even an empty block seals to a tag's worth of bytes.
    if (written == 0) return false;
    out.resize(written);
    return true;
}

// Seals the bytes from `from` to the end and leaves those before it alone. With 100 bytes, `from`
// 4 and a 16-byte tag, 96 bytes are encrypted to 112 and the buffer ends at 116. On an encryption
// failure it stays grown.
bool NoiseSessionAdapter::seal_in_place(ChunkBuffer& buffer, size_t from) {
    if (from > buffer.size()) return false;
    const size_t size = buffer.size() - from;
    buffer.resize(buffer.size() + kNoiseTagSize);  // only the tag's bytes are new
    const size_t written = session_->encrypt(buffer.data() + from, size, buffer.data() + from);
    if (written == 0) return false;
    buffer.resize(from + written);
    return true;
}

bool NoiseSessionAdapter::open(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    if (size < kNoiseTagSize) return false;
    out.resize(size);
    const size_t plain = session_->decrypt(data, size, out.data());
    // Failure is SIZE_MAX rather than 0, because a block holding only a tag opens to zero bytes.
    if (plain == SIZE_MAX) return false;
    out.resize(plain);
    return true;
}

bool NoiseSessionAdapter::open_in_place(uint8_t* data, size_t size, size_t& plain) {
    if (size < kNoiseTagSize) return false;
    const size_t got = session_->decrypt(data, size, data);
    if (got == SIZE_MAX) return false;
    // Written only on success; the plaintext then starts at `data`.
    plain = got;
    return true;
}

}  // namespace libvell
