#include "p2p/transfer/transfer_wire.h"

#include <algorithm>
#include <cstring>

namespace libvell {

namespace {

// A bounds-checked reader over one payload.
struct Cursor {
    const uint8_t* p;
    size_t left;
    bool take(size_t n, const uint8_t** out) {
        if (n > left) return false;
        *out = p;
        p += n;
        left -= n;
        return true;
    }
    bool u8(uint8_t& v) {
        const uint8_t* b;
        if (!take(1, &b)) return false;
        v = b[0];
        return true;
    }
    bool u16(uint16_t& v) {
        const uint8_t* b;
        if (!take(2, &b)) return false;
        v = read_u16_be(b);
        return true;
    }
    bool u32(uint32_t& v) {
        const uint8_t* b;
        if (!take(4, &b)) return false;
        v = read_u32_be(b);
        return true;
    }
    bool u64(uint64_t& v) {
        const uint8_t* b;
        if (!take(8, &b)) return false;
        v = read_u64_be(b);
        return true;
    }
    bool text(std::string& s) {
        uint16_t n;
        const uint8_t* b;
        if (!u16(n) || !take(n, &b)) return false;
        s.assign(reinterpret_cast<const char*>(b), n);
        return true;
    }
};

std::optional<WireMessage> decode_offer(ByteView in, OfferCountProblem* problem) {
    Cursor c{in.data + 1, in.size - 1};
    WireMessage m;
    m.kind = MessageKind::Offer;
    uint8_t dir;
    uint32_t count;
    if (!c.u64(m.id) || !c.u8(dir) || !c.u64(m.value) || !c.text(m.name) || !c.u32(count))
        return std::nullopt;
    m.flag = dir != 0;
    if (uint64_t(count) * 10 > c.left) {
        if (problem) *problem = OfferCountProblem{m.id, count, c.left};
        return std::nullopt;
    }
    m.files.reserve(std::min<uint32_t>(count, 4096));
    for (uint32_t i = 0; i < count; ++i) {
        FileEntry e;
        if (!c.text(e.path) || !c.u64(e.size)) return std::nullopt;
        m.files.push_back(std::move(e));
    }
    return m;
}

}  // namespace

std::optional<WireMessage> decode_message(ByteView in, OfferCountProblem* problem) {
    if (in.size == 0) return std::nullopt;
    const uint8_t kind = in.data[0];
    if (kind < 1 || kind > 9) return std::nullopt;
    if (kind == uint8_t(MessageKind::Offer)) return decode_offer(in, problem);
    static constexpr size_t kFixed[10] = {0, 0, 10, 21, 45, 17, 10, 9, 9, 9};
    if (in.size < kFixed[kind]) return std::nullopt;
    WireMessage m;
    m.kind = static_cast<MessageKind>(kind);
    m.id = read_u64_be(in.data + 1);
    switch (m.kind) {
        case MessageKind::Answer:
        case MessageKind::Result:
            m.flag = in.data[9] != 0;
            break;
        case MessageKind::Chunk:
            m.file_index = read_u32_be(in.data + 9);
            m.value = read_u64_be(in.data + 13);
            m.data = ByteView(in.data + 21, in.size - 21);
            break;
        case MessageKind::FileEnd:
            m.file_index = read_u32_be(in.data + 9);
            std::memcpy(m.digest.data(), in.data + 13, 32);
            break;
        case MessageKind::Ack:
            m.value = read_u64_be(in.data + 9);
            break;
        default:
            break;
    }
    return m;
}

std::optional<std::vector<uint8_t>> encode_offer(uint64_t id, bool is_directory,
                                                 uint64_t total_size, const std::string& name,
                                                 const std::vector<FileEntry>& files) {
    if (name.size() > kMaxWireText || files.size() > UINT32_MAX) return std::nullopt;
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

void write_chunk_header(uint8_t* out, uint64_t id, uint32_t index, uint64_t offset) {
    out[0] = uint8_t(MessageKind::Chunk);
    write_u64_be(out + 1, id);
    write_u32_be(out + 9, index);
    write_u64_be(out + 13, offset);
}

}  // namespace libvell
