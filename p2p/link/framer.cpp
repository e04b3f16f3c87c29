/*
 * Turns payloads into length-prefixed blocks holding a message header, and reads both layers back
 * from raw bytes. Sending runs from build_block through encode_message; receiving cuts a block out
 * with try_take_block and, once its body has been opened, gives the plaintext to parse_message.
 */
#include "p2p/link/framer.h"

#include "p2p/base/byte_order.h"

namespace libvell::framer {

void encode_block_header(uint8_t out[4], uint32_t length) {
    write_u32_be(out, length);
}

void encode_block(std::vector<uint8_t>& out, ByteView body) {
    uint8_t header[4];
    encode_block_header(header, static_cast<uint32_t>(body.size));
    out.reserve(out.size() + 4 + body.size);
    out.insert(out.end(), header, header + 4);
    if (body.size > 0) out.insert(out.end(), body.data, body.data + body.size);
}

// With a declared length of 5 and 7 bytes received, the result is NeedMore with needed 9; at 9
// bytes it is Ok, consumed 9 and a 5-byte view into the caller's data.
TakeResult try_take_block(const uint8_t* data, size_t size) {
    TakeResult result;
    if (size < kBlockHeaderSize) return result;
    const uint32_t length = read_u32_be(data);
    // Decided on the header alone, before any of an oversized body has to arrive.
    if (length > kMaxBlockBody) {
        result.status = TakeStatus::TooLarge;
        return result;
    }
    result.needed = kBlockHeaderSize + length;
    if (size < result.needed) return result;
    result.status = TakeStatus::Ok;
    result.consumed = result.needed;
    result.body = ByteView(data + kBlockHeaderSize, length);
    return result;
}

void encode_message(ChunkBuffer& out, FrameHeader header, ByteView payload) {
    out.reserve(out.size() + kMessageHeaderSize + payload.size);
    out.push_back(header.type);
    out.push_back(header.flags);
    append_u16_be(out, header.channel);
    append_bytes(out, payload.data, payload.size);
}

void build_block(ChunkBuffer& out, FrameHeader header, ByteView payload, size_t room) {
    out.clear();
    out.reserve(kBlockHeaderSize + kMessageHeaderSize + payload.size + room);
    out.insert(out.end(), kBlockHeaderSize, 0);  // the length, written once sealed
    encode_message(out, header, payload);
}

// Exactly 4 bytes is a valid message with an empty payload.
std::optional<Frame> parse_message(ByteView block) {
    if (block.size < kMessageHeaderSize) return std::nullopt;
    Frame frame;
    frame.type = block.data[0];
    frame.flags = block.data[1];
    frame.channel = read_u16_be(block.data + 2);
    frame.payload = ByteView(block.data + kMessageHeaderSize, block.size - kMessageHeaderSize);
    return frame;
}

}  // namespace libvell::framer
