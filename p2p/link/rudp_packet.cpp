/*
 * Turns a Packet into datagram bytes and back. encode() places the payload behind whatever header
 * length encode_header() returns. decode() finishes its checks before it writes to the output, so
 * a rejected datagram leaves the caller's Packet unchanged. The payload rules by type are applied
 * in decode() alone; the encoders check no sizes.
 */
#include "p2p/link/rudp_packet.h"

#include <cstring>

#include "p2p/base/byte_order.h"

namespace libvell::rudp {

namespace {

bool payload_suits(PacketType type, size_t n) {
    switch (type) {
        case PacketType::Syn:
        case PacketType::Retry:
            return n == 0 || n == kCookieSize;
        case PacketType::Data:
            return n <= kMaxPayload;
        case PacketType::Ack:
        case PacketType::Fin:
        case PacketType::Reset:
            return n == 0;
    }
    return false;
}

}  // namespace

size_t encode_header(const Packet& p, uint8_t* out) {
    // Version 1 with type Data gives 0x11, with Retry 0x15.
    out[0] = static_cast<uint8_t>((kVersion << 4) | (static_cast<uint8_t>(p.type) & 0x0F));
    out[1] = p.flags;
    write_u16_be(out + 2, p.window);
    write_u32_be(out + 4, p.dest_id);
    write_u32_be(out + 8, p.seq);
    write_u32_be(out + 12, p.ack);
    // The flag decides, not the value: a nonzero sack without the flag is not sent.
    if (p.flags & kFlagSack) {
        write_u32_be(out + 16, p.sack);
        return kSackHeaderSize;
    }
    return kHeaderSize;
}

size_t encode(const Packet& p, uint8_t* out) {
    size_t n = encode_header(p, out);
    // Skipped when empty because payload may then be null, which memcpy does not allow even for
    // zero bytes.
    if (p.payload_len > 0) std::memcpy(out + n, p.payload, p.payload_len);
    return n + p.payload_len;
}

bool decode(const uint8_t* data, size_t len, Packet& out) {
    if (data == nullptr || len < kHeaderSize) return false;
    if ((data[0] >> 4) != kVersion) return false;
    const uint8_t type = data[0] & 0x0F;
    // Values 6 to 15 fit the nibble but have no enumerator, so they are rejected before the cast.
    if (type > static_cast<uint8_t>(PacketType::Retry)) return false;
    const uint8_t flags = data[1];
    const size_t header = (flags & kFlagSack) ? kSackHeaderSize : kHeaderSize;
    // A datagram of 16 to 19 bytes with the SACK flag passes the first length check; without this
    // one, len - header below would wrap around.
    if (len < header) return false;
    if (!payload_suits(static_cast<PacketType>(type), len - header)) return false;

    out.type = static_cast<PacketType>(type);
    out.flags = flags;
    out.window = read_u16_be(data + 2);
    out.dest_id = read_u32_be(data + 4);
    out.seq = read_u32_be(data + 8);
    out.ack = read_u32_be(data + 12);
    out.sack = (flags & kFlagSack) ? read_u32_be(data + 16) : 0;
    out.payload = data + header;
    out.payload_len = len - header;
    return true;
}

const char* to_string(PacketType t) {
    switch (t) {
        case PacketType::Syn:
            return "SYN";
        case PacketType::Data:
            return "DATA";
        case PacketType::Ack:
            return "ACK";
        case PacketType::Fin:
            return "FIN";
        case PacketType::Reset:
            return "RESET";
        case PacketType::Retry:
            return "RETRY";
    }
    return "?";
}

}  // namespace libvell::rudp
