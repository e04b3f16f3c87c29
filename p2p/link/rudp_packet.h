#pragma once

// The datagram format of the reliable UDP stream. All integers are big-endian on the wire:
//
//   0  version (high nibble, 1) | type (low nibble)
//   1  flags (bit 0: a SACK word follows the fixed header)
//   2  window (u16, packets)
//   4  destination connection id (u32)
//   8  sequence number (u32)
//  12  cumulative ack (u32)
//  16  SACK word (u32, only with flags bit 0)
//  16 or 20: payload

#include <cstddef>
#include <cstdint>

namespace libvell::rudp {

enum class PacketType : uint8_t { Syn = 0, Data = 1, Ack = 2, Fin = 3, Reset = 4, Retry = 5 };

constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr size_t kSackHeaderSize = 20;
constexpr size_t kMaxPayload = 1200;
constexpr size_t kMaxDatagram = kSackHeaderSize + kMaxPayload;  // 1220
constexpr size_t kCookieSize = 4;
constexpr uint8_t kFlagSack = 0x01;

struct Packet {
    PacketType type = PacketType::Data;
    uint8_t flags = 0;
    uint16_t window = 0;
    uint32_t dest_id = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint32_t sack = 0;                 // 0 when absent
    const uint8_t* payload = nullptr;  // points into the decoded datagram
    size_t payload_len = 0;
};

// Writes the header (16 or 20 bytes, by flags bit 0) and returns its length.
size_t encode_header(const Packet& p, uint8_t* out);
// Writes header and payload; `out` must hold kMaxDatagram bytes. Returns the total length.
size_t encode(const Packet& p, uint8_t* out);
// False for anything malformed; the payload view points into `data`.
bool decode(const uint8_t* data, size_t len, Packet& out);

const char* to_string(PacketType t);

}  // namespace libvell::rudp
