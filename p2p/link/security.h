#pragma once

// The secure-channel interfaces of a connection. A SecurityProvider (one per node, shared by
// its reactors, read-only after construction) makes a Handshaker per connection; the
// handshaker exchanges handshake messages, one per block, until it yields a Session and the
// remote PeerId; the session then seals every outgoing block body and opens every incoming one.
// Handshakers and sessions belong to one connection and are used on its reactor thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/base/byte_view.h"
#include "p2p/base/chunk_memory.h"
#include "p2p/link/conn_role.h"
#include "p2p/link/noise_keypair.h"
#include "p2p/link/peer_id.h"

namespace libvell {

// The node's key pair and the PeerId derived from its public key.
struct Identity {
    NoiseKeyPair keypair;
    PeerId id;
};

class Session {
  public:
    virtual ~Session() = default;
    // Replaces `out` with the protected form of the bytes.
    [[nodiscard]] virtual bool seal(const uint8_t* data, size_t size,
                                    std::vector<uint8_t>& out) = 0;
    // Seals bytes [from, end) of `buffer` where they lie, appending what seal adds; the bytes
    // before `from` stay as they are. With the capacity reserved beforehand nothing is
    // allocated. The default seals into a temporary and copies back.
    [[nodiscard]] virtual bool seal_in_place(ChunkBuffer& buffer, size_t from);
    // Replaces `out` with the plaintext; false when the block is not authentic.
    [[nodiscard]] virtual bool open(const uint8_t* data, size_t size,
                                    std::vector<uint8_t>& out) = 0;
    // Opens the `size` bytes at `data` where they lie: the plaintext takes their first `plain`
    // bytes. False when not authentic (the bytes are then undefined). The default opens into a
    // temporary and copies back.
    [[nodiscard]] virtual bool open_in_place(uint8_t* data, size_t size, size_t& plain);
    virtual const PeerId& remote_id() const = 0;
    // Bytes seal adds.
    virtual size_t overhead() const = 0;
    virtual bool encrypted() const = 0;
};

enum class HandshakeStatus : uint8_t { Continue = 0, Done = 1, Failed = 2 };

struct HandshakeResult {
    HandshakeStatus status = HandshakeStatus::Failed;
    std::unique_ptr<Session> session;  // with Done
    PeerId remote_id;                  // with Done
};

class Handshaker {
  public:
    virtual ~Handshaker() = default;
    // Called once when the handshake begins; the initiator appends its first message to `out`.
    // False fails the connection.
    [[nodiscard]] virtual bool start(std::vector<uint8_t>& out) = 0;
    // Consumes one received handshake message (one block body) and appends the reply, if any.
    virtual HandshakeResult step(ByteView message, std::vector<uint8_t>& out) = 0;
};

class SecurityProvider {
  public:
    virtual ~SecurityProvider() = default;
    // Outbound makes the initiator, Inbound the responder.
    virtual std::unique_ptr<Handshaker> create(ConnRole role) = 0;
    virtual const PeerId& local_id() const = 0;
};

// "libvell-proto", the byte 0x1F, then the protocol id: peers with different ids cannot
// complete a handshake with each other.
std::vector<uint8_t> make_prologue(const std::string& protocol);

}  // namespace libvell
