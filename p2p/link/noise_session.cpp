/*
 * Runs one Noise connection from handshake to transport. After start(), each handshake_step()
 * reads the peer's message if there is one, writes the next if the handshake is still open, and on
 * completion splits the symmetric state into a sending and a receiving cipher. Only then do
 * encrypt() and decrypt() do their work. Each cipher counts its own nonces and none is sent along,
 * so blocks must be decrypted in the order in which the peer encrypted them.
 */
#include <cstdint>
#include <string>

#include "p2p/base/logger.h"
#include "p2p/crypto/wipe.h"
#include "p2p/link/noise.h"

namespace libvell {

NoiseError NoiseSession::start(bool initiator, const NoiseKeyPair* static_keypair,
                               const uint8_t* prologue, size_t prologue_size) {
    transport_ready_ = false;
    VELL_LOG(INFO, "noise",
             std::string("Session starting as ") + (initiator ? "initiator" : "responder"));
    return hs_.initialize(initiator, static_keypair, prologue, prologue_size);
}

// In the XX pattern the initiator's first call has no input and writes message 1; the responder
// reads 1 and writes 2; the initiator reads 2, writes 3 and is complete; the responder reads 3 and
// completes with nothing to send.
NoiseError NoiseSession::handshake_step(const uint8_t* in, size_t in_size, uint8_t* out,
                                        size_t& out_size, bool& has_output) {
    has_output = false;
    if (transport_ready_) {
        VELL_LOG(WARN, "noise", "handshake_step called but transport already ready");
        return NoiseError::HandshakeAlreadyComplete;
    }
    VELL_LOG(DEBUG, "noise",
             "Session handshake step (received: " + std::to_string(in ? in_size : 0) + " bytes)");
    if (in != nullptr && in_size > 0) {
        uint8_t payload[kNoiseMaxHandshakePayload];  // received payloads are discarded
        size_t payload_size = sizeof payload;
        NoiseError err = hs_.read_message(in, in_size, payload, payload_size);
        // Wiped before the error check, so the payload is erased on both paths.
        crypto::wipe(payload, sizeof payload);
        if (err != NoiseError::Ok) {
            VELL_LOG(ERROR, "noise",
                     "Session handshake step: read_message failed with error " +
                         std::to_string(uint32_t(err)));
            return err;
        }
    }
    // Asked again after the read, because reading the last message completes the handshake and
    // leaves nothing to write.
    if (!hs_.is_complete()) {
        // A message that cannot be written must fail the handshake now, not leave the peer
        // waiting for a message that never comes.
        NoiseError err = hs_.write_message(nullptr, 0, out, out_size);
        if (err != NoiseError::Ok) {
            VELL_LOG(ERROR, "noise",
                     "Session handshake step: write_message failed with error " +
                         std::to_string(uint32_t(err)));
            out_size = 0;
            return err;
        }
        has_output = true;
        VELL_LOG(
            DEBUG, "noise",
            "Session handshake step: message to send (" + std::to_string(out_size) + " bytes)");
    } else {
        out_size = 0;
    }
    // Reached after either a read or a write has completed the handshake, so both sides split in
    // the same call that finishes it.
    if (hs_.is_complete()) {
        // The two sides take the ciphers in opposite order: the initiator sends with the first and
        // the responder receives with it.
        NoiseError err = hs_.is_initiator() ? hs_.split(send_, recv_) : hs_.split(recv_, send_);
        if (err != NoiseError::Ok) {
            VELL_LOG(
                ERROR, "noise",
                "Session handshake step: split failed with error " + std::to_string(uint32_t(err)));
            // has_output may already be true here, so callers must check the error before they
            // send anything.
            return err;
        }
        transport_ready_ = true;
        VELL_LOG(INFO, "noise", "Session transport ready - handshake complete");
    }
    return NoiseError::Ok;
}

size_t NoiseSession::encrypt(const uint8_t* plain, size_t size, uint8_t* out) {
    if (!transport_ready_) {
        VELL_LOG(ERROR, "noise", "Session encrypt called but transport not ready");
        return 0;
    }
    const size_t written = send_.encrypt_with_ad(nullptr, 0, plain, size, out);
    // A cipher without a key copies its input and returns `size`; this check turns that into a
    // failure, so unencrypted bytes are never reported as a sealed block.
    if (written != size + kNoiseTagSize) return 0;
    VELL_LOG(DEBUG, "noise",
             "Session encrypted " + std::to_string(size) + " bytes -> " + std::to_string(written) +
                 " bytes");
    return written;
}

size_t NoiseSession::decrypt(const uint8_t* cipher, size_t size, uint8_t* out) {
    if (!transport_ready_) {
        VELL_LOG(ERROR, "noise", "Session decrypt called but transport not ready");
        return 0;
    }
    const int64_t got = recv_.decrypt_with_ad(nullptr, 0, cipher, size, out);
    if (got < 0) {
        VELL_LOG(ERROR, "noise", "Session decrypt failed for " + std::to_string(size) + " bytes");
        // Zero is a valid plaintext length, so failure needs a value that no real length takes.
        return SIZE_MAX;
    }
    VELL_LOG(DEBUG, "noise",
             "Session decrypted " + std::to_string(size) + " bytes -> " + std::to_string(got) +
                 " bytes");
    return size_t(got);
}

std::vector<uint8_t> NoiseSession::get_handshake_hash() const {
    const uint8_t* h = hs_.handshake_hash();
    // A copy, so it stays usable after the session is cleared or destroyed.
    return std::vector<uint8_t>(h, h + 32);
}

void NoiseSession::clear() {
    hs_.clear();
    send_.clear();
    recv_.clear();
    // Makes encrypt() refuse from here on, as the cipher keys are gone.
    transport_ready_ = false;
}

}  // namespace libvell
