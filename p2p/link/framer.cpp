#include "p2p/link/framer.h"

namespace libvell::framer {

void encode_block_header(uint8_t out[4], uint32_t length) {
    out[0] = static_cast<uint8_t>(length >> 24);
    out[1] = static_cast<uint8_t>(length >> 16);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
}

void encode_block(std::vector<uint8_t>& out, ByteView body) {
    uint8_t header[4];
    encode_block_header(header, static_cast<uint32_t>(body.size));
    out.reserve(out.size() + 4 + body.size);
    out.insert(out.end(), header, header + 4);
    if (body.size > 0) out.insert(out.end(), body.data, body.data + body.size);
}

TakeResult try_take_block(const uint8_t* data, size_t size) {
    TakeResult result;
    if (size < kBlockHeaderSize) return result;
    const uint32_t length =
        uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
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
    out.push_back(static_cast<uint8_t>(header.channel >> 8));
    out.push_back(static_cast<uint8_t>(header.channel));
    append_bytes(out, payload.data, payload.size);
}

void build_block(ChunkBuffer& out, FrameHeader header, ByteView payload, size_t room) {
    out.clear();
    out.reserve(kBlockHeaderSize + kMessageHeaderSize + payload.size + room);
    out.insert(out.end(), kBlockHeaderSize, 0);  // the length, written once sealed
    encode_message(out, header, payload);
}

std::optional<Frame> parse_message(ByteView block) {
    if (block.size < kMessageHeaderSize) return std::nullopt;
    Frame frame;
    frame.type = block.data[0];
    frame.flags = block.data[1];
    frame.channel = static_cast<uint16_t>(block.data[2] << 8 | block.data[3]);
    frame.payload = ByteView(block.data + kMessageHeaderSize, block.size - kMessageHeaderSize);
    return frame;
}

}  // namespace libvell::framer
