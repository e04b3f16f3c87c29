#pragma once

// The two layers of framing on every connection's byte stream: blocks (a 4-byte big-endian
// length, then the body) and, inside an opened block, messages (type, flags, channel, payload).
// Pure functions over caller buffers; nothing here holds state or copies a payload.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "p2p/base/byte_view.h"
#include "p2p/base/chunk_memory.h"

namespace libvell {

enum class MessageType : uint8_t {
    Channel = 1,
    Identify = 2,
    PubSub = 3,
    FileTransfer = 4,
    Ping = 5,
    Json = 7,
    HolePunch = 9,
    Relay = 10,
};

// The 4-byte message header in memory; `channel` in host order.
struct FrameHeader {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint16_t channel = 0;
};

// A parsed message. `payload` points into the opened block: valid only while the frame is
// dispatched; a handler that keeps the bytes copies them.
struct Frame {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint16_t channel = 0;
    ByteView payload;
};

namespace framer {

// Largest block body accepted once a connection is established.
constexpr uint32_t kMaxBlockBody = 67108864;
constexpr size_t kBlockHeaderSize = 4;
constexpr size_t kMessageHeaderSize = 4;

enum class TakeStatus : uint8_t { Ok = 0, NeedMore = 1, TooLarge = 2 };

struct TakeResult {
    TakeStatus status = TakeStatus::NeedMore;
    size_t consumed = 0;  // 4 + L with Ok: bytes the caller drops after handling the body
    ByteView body;        // the L body bytes with Ok
    size_t needed = 0;    // 4 + L once the length is known (also with NeedMore), else 0
};

void encode_block_header(uint8_t out[4], uint32_t length);
// Appends length and body. Does not check kMaxBlockBody: callers check before sealing.
void encode_block(std::vector<uint8_t>& out, ByteView body);
// Looks at the unread bytes; never consumes anything itself.
TakeResult try_take_block(const uint8_t* data, size_t size);

void encode_message(ChunkBuffer& out, FrameHeader header, ByteView payload);
// Replaces `out` with a block not yet sealed: 4 bytes for its length (filled in once sealed),
// then the message. `room` more bytes are reserved behind it, so a seal that adds at most that
// much can work where the message lies without allocating; nothing is zero-filled.
void build_block(ChunkBuffer& out, FrameHeader header, ByteView payload, size_t room);
// Empty for a block shorter than the 4-byte header.
std::optional<Frame> parse_message(ByteView block);

}  // namespace framer
}  // namespace libvell
