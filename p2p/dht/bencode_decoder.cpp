// The bencode decoder: the first code that bytes from the network reach. One pass with a cursor;
// every length is checked against what remains before anything is allocated, and recursion stops
// at bencode::kMaxDepth. Values are built in place in their parent's storage.

#include <algorithm>

#include "p2p/dht/bencode.h"

namespace libvell {

class BencodeParser {
  public:
    BencodeParser(const uint8_t* data, size_t len) : p_(data), end_(data + len) {}

    bool at_end() const { return p_ == end_; }

    // Parses one value into `out` (a default value: an empty string).
    bool value(int depth, BencodeValue& out) {
        if (depth > bencode::kMaxDepth || p_ == end_) return false;
        const uint8_t c = *p_;
        if (c == 'i') return integer(out);
        if (c == 'l') return list(depth, out);
        if (c == 'd') return dict(depth, out);
        if (digit(c)) return string(std::get<std::string>(out.v_));
        return false;
    }

  private:
    static bool digit(uint8_t c) { return c >= '0' && c <= '9'; }

    bool integer(BencodeValue& out) {
        ++p_;  // 'i'
        bool negative = false;
        if (p_ != end_ && *p_ == '-') {
            negative = true;
            ++p_;
        }
        if (p_ == end_ || !digit(*p_)) return false;
        if (*p_ == '0') {
            // Zero is only ever "i0e": no "-0", no leading zeros.
            if (negative || p_ + 1 == end_ || p_[1] != 'e') return false;
            p_ += 2;
            out = BencodeValue(0LL);
            return true;
        }
        constexpr uint64_t kLimit = uint64_t(1) << 63;
        uint64_t magnitude = 0;
        while (p_ != end_ && digit(*p_)) {
            const uint64_t d = *p_ - '0';
            if (magnitude > (kLimit - d) / 10) return false;
            magnitude = magnitude * 10 + d;
            ++p_;
        }
        if (p_ == end_ || *p_ != 'e') return false;
        ++p_;
        if (!negative && magnitude == kLimit) return false;
        out = BencodeValue(static_cast<long long>(negative ? 0 - magnitude : magnitude));
        return true;
    }

    bool string(std::string& out) {
        const size_t available = static_cast<size_t>(end_ - p_);
        size_t len = 0;
        while (p_ != end_ && digit(*p_)) {
            len = len * 10 + (*p_ - '0');
            // Also keeps len far from overflow: it never exceeds the input size.
            if (len > available) return false;
            ++p_;
        }
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        if (len > static_cast<size_t>(end_ - p_)) return false;
        out.assign(reinterpret_cast<const char*>(p_), len);
        p_ += len;
        return true;
    }

    bool list(int depth, BencodeValue& out) {
        ++p_;  // 'l'
        out = BencodeValue(BencodeValue::List{});
        BencodeValue::List& items = out.list_ref();
        for (;;) {
            if (p_ == end_) return false;
            if (*p_ == 'e') {
                ++p_;
                return true;
            }
            if (!value(depth + 1, items.emplace_back())) return false;
        }
    }

    bool dict(int depth, BencodeValue& out) {
        ++p_;  // 'd'
        out = BencodeValue(BencodeValue::Dict{});
        BencodeValue::Dict& entries = out.dict_ref();
        for (;;) {
            if (p_ == end_) return false;
            if (*p_ == 'e') {
                ++p_;
                break;
            }
            if (!digit(*p_)) return false;  // keys are strings only
            BencodeValue::DictEntry& entry = entries.emplace_back();
            if (!string(entry.first) || !value(depth + 1, entry.second)) return false;
        }
        auto by_key = [](const BencodeValue::DictEntry& a, const BencodeValue::DictEntry& b) {
            return a.first < b.first;
        };
        // Keys out of order are accepted and stored sorted; a key twice refuses the input.
        if (!std::is_sorted(entries.begin(), entries.end(), by_key))
            std::stable_sort(entries.begin(), entries.end(), by_key);
        auto same_key = [](const BencodeValue::DictEntry& a, const BencodeValue::DictEntry& b) {
            return a.first == b.first;
        };
        return std::adjacent_find(entries.begin(), entries.end(), same_key) == entries.end();
    }

    const uint8_t* p_;
    const uint8_t* end_;
};

std::optional<BencodeValue> bencode::try_decode(const uint8_t* data, size_t len) {
    if (data == nullptr || len == 0) return std::nullopt;
    BencodeParser parser(data, len);
    std::optional<BencodeValue> v(std::in_place);
    if (!parser.value(0, *v) || !parser.at_end()) return std::nullopt;
    return v;
}

}  // namespace libvell
