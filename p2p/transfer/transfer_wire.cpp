/*
 * Turns transfer payload bytes into a WireMessage and builds the bytes for outgoing messages.
 * Decoding reads the kind byte first, hands offers to a helper of their own, and takes the other
 * kinds through one switch after their shared id; input that runs short yields no message. The
 * encoders return a new vector, while the write functions fill a buffer the caller supplies. Field
 * order and widths are spelled out separately on the two sides, so a layout change must be made in
 * both.
 */
#include "p2p/transfer/transfer_wire.h"

#include <algorithm>
#include <cstring>

#include "p2p/base/wire_reader.h"

namespace libvell {

namespace {

// After the kind: the id, the directory flag, the total size, the name, the count and the
// entries.
std::optional<WireMessage> decode_offer(WireReader& r, OfferCountProblem* problem) {
    WireMessage m;
    m.kind = MessageKind::Offer;
    uint8_t dir;
    uint32_t count;
    // The reads run in wire order and stop at the first that fails, so no field is taken from a
    // shifted position.
    if (!r.u64(m.id) || !r.u8(dir) || !r.u64(m.value) || !r.text(m.name) || !r.u32(count))
        return std::nullopt;
    m.flag = dir != 0;
    // An entry takes at least 10 bytes: a 2-byte path length and an 8-byte size. With 29 bytes
    // left, a count of 3 is refused. The product is taken in 64 bits because a count of
    // 429,496,730 would wrap to 4 in 32.
    if (uint64_t(count) * 10 > r.left()) {
        if (problem) *problem = OfferCountProblem{m.id, count, r.left()};
        return std::nullopt;
    }
    // Caps the memory set aside on the strength of a claimed count; a longer list grows as its
    // entries are really read.
    m.files.reserve(std::min<uint32_t>(count, 4096));
    for (uint32_t i = 0; i < count; ++i) {
        FileEntry e;
        if (!r.text(e.path) || !r.u64(e.size)) return std::nullopt;
        m.files.push_back(std::move(e));
    }
    return m;
}

}  // namespace

std::optional<WireMessage> decode_message(ByteView in, OfferCountProblem* problem) {
    WireReader r(in);
    uint8_t kind;
    // The range check comes before the cast below, so the switch sees only named kinds.
    if (!r.u8(kind) || kind < 1 || kind > 9) return std::nullopt;
    if (kind == uint8_t(MessageKind::Offer)) return decode_offer(r, problem);
    WireMessage m;
    m.kind = static_cast<MessageKind>(kind);
    if (!r.u64(m.id)) return std::nullopt;
    bool whole = true;
    ByteView digest;
    uint8_t flag = 0;
    switch (m.kind) {
        case MessageKind::Answer:
        case MessageKind::Result:
            whole = r.u8(flag);
            m.flag = flag != 0;
            break;
        case MessageKind::Chunk:
            whole = r.u32(m.file_index) && r.u64(m.value);
            m.data = r.rest();
            break;
        case MessageKind::FileEnd:
            whole = r.u32(m.file_index) && r.bytes(m.digest.size(), digest);
            // The digest view is filled only by a successful read, so the copy waits for that.
            if (whole) std::memcpy(m.digest.data(), digest.data, digest.size);
            break;
        case MessageKind::Ack:
            whole = r.u64(m.value);
            break;
        default:
            break;
    }
    if (!whole) return std::nullopt;
    return m;
}

std::optional<std::vector<uint8_t>> encode_offer(uint64_t id, bool is_directory,
                                                 uint64_t total_size, const std::string& name,
                                                 const std::vector<FileEntry>& files) {
    // These limits make the narrowing casts of the lengths and the count below lossless.
    if (name.size() > kMaxWireText || files.size() > UINT32_MAX) return std::nullopt;
    // The fixed part is 1 + 8 + 1 + 8 + 2 + 4 = 24 bytes; a 1-byte name and one 5-byte path give
    // 24 + 1 + 10 + 5 = 40.
    size_t bytes = 24 + name.size();
    for (const auto& f : files) {
        if (f.path.size() > kMaxWireText) return std::nullopt;
        bytes += 10 + f.path.size();
    }
    std::vector<uint8_t> out;
    out.reserve(bytes);
    out.push_back(uint8_t(MessageKind::Offer));
    append_u64_be(out, id);
    out.push_back(is_directory ? 1 : 0);
    append_u64_be(out, total_size);
    append_u16_be(out, static_cast<uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    append_u32_be(out, static_cast<uint32_t>(files.size()));
    for (const auto& f : files) {
        append_u16_be(out, static_cast<uint16_t>(f.path.size()));
        out.insert(out.end(), f.path.begin(), f.path.end());
        append_u64_be(out, f.size);
    }
    return out;
}

std::vector<uint8_t> encode_simple(MessageKind kind, uint64_t id, size_t extra) {
    std::vector<uint8_t> out;
    out.reserve(9 + extra);
    out.push_back(uint8_t(kind));
    append_u64_be(out, id);
    return out;
}

std::vector<uint8_t> encode_answer(uint64_t id, bool accepted) {
    auto out = encode_simple(MessageKind::Answer, id, 1);
    out.push_back(accepted ? 1 : 0);
    return out;
}

std::vector<uint8_t> encode_result(uint64_t id, bool ok) {
    auto out = encode_simple(MessageKind::Result, id, 1);
    out.push_back(ok ? 1 : 0);
    return out;
}

std::vector<uint8_t> encode_ack(uint64_t id, uint64_t bytes_written) {
    auto out = encode_simple(MessageKind::Ack, id, 8);
    append_u64_be(out, bytes_written);
    return out;
}

std::vector<uint8_t> encode_file_end(uint64_t id, uint32_t index, const uint8_t digest[32]) {
    std::vector<uint8_t> out(kFileEndSize);
    write_file_end(out.data(), id, index, digest);
    return out;
}

void write_file_end(uint8_t* out, uint64_t id, uint32_t index, const uint8_t digest[32]) {
    out[0] = uint8_t(MessageKind::FileEnd);
    write_u64_be(out + 1, id);
    write_u32_be(out + 9, index);
    std::memcpy(out + 13, digest, 32);
}

void write_ack(uint8_t* out, uint64_t id, uint64_t bytes_written) {
    out[0] = uint8_t(MessageKind::Ack);
    write_u64_be(out + 1, id);
    write_u64_be(out + 9, bytes_written);
}

// The fields take 1 + 8 + 4 + 8 = 21 bytes, so chunk data starts at out + 21.
void write_chunk_header(uint8_t* out, uint64_t id, uint32_t index, uint64_t offset) {
    out[0] = uint8_t(MessageKind::Chunk);
    write_u64_be(out + 1, id);
    write_u32_be(out + 9, index);
    write_u64_be(out + 13, offset);
}

}  // namespace libvell
