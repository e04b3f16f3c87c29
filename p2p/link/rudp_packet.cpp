#include "p2p/link/rudp_packet.h"

#include <cstring>

namespace libvell::rudp {

namespace {

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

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
    out[0] = static_cast<uint8_t>((kVersion << 4) | (static_cast<uint8_t>(p.type) & 0x0F));
    out[1] = p.flags;
    put16(out + 2, p.window);
    put32(out + 4, p.dest_id);
    put32(out + 8, p.seq);
    put32(out + 12, p.ack);
    if (p.flags & kFlagSack) {
        put32(out + 16, p.sack);
        return kSackHeaderSize;
    }
    return kHeaderSize;
}

size_t encode(const Packet& p, uint8_t* out) {
    size_t n = encode_header(p, out);
    if (p.payload_len > 0) std::memcpy(out + n, p.payload, p.payload_len);
    return n + p.payload_len;
}

bool decode(const uint8_t* data, size_t len, Packet& out) {
    if (data == nullptr || len < kHeaderSize) return false;
    if ((data[0] >> 4) != kVersion) return false;
    const uint8_t type = data[0] & 0x0F;
    if (type > static_cast<uint8_t>(PacketType::Retry)) return false;
    const uint8_t flags = data[1];
    const size_t header = (flags & kFlagSack) ? kSackHeaderSize : kHeaderSize;
    if (len < header) return false;
    if (!payload_suits(static_cast<PacketType>(type), len - header)) return false;

    out.type = static_cast<PacketType>(type);
    out.flags = flags;
    out.window = get16(data + 2);
    out.dest_id = get32(data + 4);
    out.seq = get32(data + 8);
    out.ack = get32(data + 12);
    out.sack = (flags & kFlagSack) ? get32(data + 16) : 0;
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
