#pragma once

// Reading the fields of one message off the wire, in order, never past its end: each read takes
// its field's bytes only when the message still holds all of them, so a decoder that stops at the
// first false has checked every bound. Integers are big-endian (byte_order.h). No state beyond
// the position; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/base/byte_order.h"
#include "p2p/base/byte_view.h"

namespace libvell {

class WireReader {
  public:
    explicit WireReader(ByteView in) : at_(in.data), left_(in.size) {}

    // The bytes not read yet.
    size_t left() const { return left_; }
    ByteView rest() const { return ByteView(at_, left_); }

    // The next `n` bytes, viewed in the input; false (and nothing read) when fewer are left.
    bool bytes(size_t n, ByteView& out) {
        if (n > left_) return false;
        out = ByteView(at_, n);
        at_ += n;
        left_ -= n;
        return true;
    }
    bool u8(uint8_t& v) {
        return fixed(v, [](const uint8_t* p) { return p[0]; });
    }
    bool u16(uint16_t& v) { return fixed(v, read_u16_be); }
    bool u32(uint32_t& v) { return fixed(v, read_u32_be); }
    bool u64(uint64_t& v) { return fixed(v, read_u64_be); }
    // A text behind its 16-bit length, viewed in the input.
    bool text(std::string_view& s) {
        const uint8_t* start = at_;
        const size_t before = left_;
        uint16_t n;
        ByteView b;
        if (!u16(n) || !bytes(n, b)) {
            at_ = start;
            left_ = before;
            return false;
        }
        s = std::string_view(reinterpret_cast<const char*>(b.data), b.size);
        return true;
    }
    // The same, copied.
    bool text(std::string& s) {
        std::string_view view;
        if (!text(view)) return false;
        s.assign(view);
        return true;
    }

  private:
    template <class T, class Read>
    bool fixed(T& v, Read read) {
        ByteView b;
        if (!bytes(sizeof(T), b)) return false;
        v = static_cast<T>(read(b.data));
        return true;
    }

    const uint8_t* at_;
    size_t left_;
};

}  // namespace libvell
