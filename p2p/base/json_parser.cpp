// Strict recursive-descent JSON parser over a byte range.
//
// Errors travel as a message pointer and a false return instead of exceptions, so the
// non-throwing mode (used for everything that comes from outside) stays cheap on bad input;
// the throwing mode raises one JsonError at the top. Recursion is bounded by the nesting
// limit. Numbers are read with std::from_chars, independent of the process locale.

#include "p2p/base/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <istream>
#include <iterator>
#include <limits>
#include <vector>

namespace libvell {

namespace {

// Bytes that end the fast scan of a string: the quote, the backslash and control bytes.
constexpr bool string_stop(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

struct StopTable {
    bool t[256];
    constexpr StopTable() : t() {
        for (int i = 0; i < 256; ++i) t[i] = string_stop(static_cast<unsigned char>(i));
    }
};
constexpr StopTable kStop;

inline bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 2);
    } else if (cp < 0x10000) {
        char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                     static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 3);
    } else {
        char b[4] = {
            static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 4);
    }
}

// from_chars reports a magnitude beyond the double range without a value. Such a number is
// either far above the largest double (infinity, as strtod gives it) or far below the smallest
// (zero); its decimal exponent tells which. `text` is a number of the JSON grammar.
double out_of_range_value(const char* first, const char* last) {
    const char* p = first;
    bool negative = *p == '-';
    if (negative) ++p;
    long magnitude = 0;  // position of the first significant digit relative to the point
    bool significant = false;
    long leading_fraction_zeros = 0;
    for (; p != last && is_digit(*p); ++p) {
        if (*p != '0') significant = true;
        if (significant) ++magnitude;
    }
    if (p != last && *p == '.') {
        for (++p; p != last && is_digit(*p); ++p) {
            if (significant) continue;
            if (*p != '0') {
                significant = true;
            } else {
                ++leading_fraction_zeros;
            }
        }
        if (magnitude == 0) magnitude = -leading_fraction_zeros;
    }
    long exponent = 0;
    if (p != last && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative_exponent = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        for (; p != last; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 100000L);
        if (negative_exponent) exponent = -exponent;
    }
    double result = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -result : result;
}

}  // namespace

class JsonParser {
  public:
    JsonParser(const char* p, const char* end, size_t max_memory = SIZE_MAX)
        : p_(p), end_(end), budget_(max_memory) {}

    // Parses a whole document into out; false with error() set on failure.
    bool document(Json& out) {
        if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xEF &&
            static_cast<unsigned char>(p_[1]) == 0xBB && static_cast<unsigned char>(p_[2]) == 0xBF)
            p_ += 3;
        skip_ws();
        if (p_ == end_) return fail("empty document");
        if (!value(out, 0)) return false;
        skip_ws();
        if (p_ != end_) {
            out.destroy();
            return fail("unexpected trailing characters");
        }
        return true;
    }

    const std::string& error() const { return error_; }
    bool over_budget() const { return over_budget_; }

  private:
    // What the value being built takes on the heap, estimated as it grows: the allocator's
    // word per block included, the transient stacks not. Text of small objects, arrays or
    // strings grows many times over in memory; the budget lets a caller refuse that before it
    // is held.
    static constexpr size_t kBlockOverhead = 16;
    static constexpr size_t kInlineString = 15;  // held inside the string itself
    static constexpr size_t kStringCost = sizeof(std::string) + kBlockOverhead;
    static constexpr size_t kArrayCost = sizeof(Json::Array) + kBlockOverhead;
    static constexpr size_t kObjectCost = sizeof(Json::Object) + kBlockOverhead;
    // Each member's entry; past 16 members also its share of the hash index (at most four
    // slots of four bytes).
    static constexpr size_t kMemberCost = sizeof(Json::Object::Entry);
    static constexpr size_t kIndexedMemberCost = kMemberCost + 16;

    static size_t members_cost(size_t count) {
        if (count == 0) return 0;
        return kBlockOverhead + count * (count > 16 ? kIndexedMemberCost : kMemberCost);
    }

    static size_t heap_of(const std::string& s) {
        return s.size() <= kInlineString ? 0 : s.capacity() + 1 + kBlockOverhead;
    }

    bool spend(size_t bytes) {
        if (bytes > budget_) {
            over_budget_ = true;
            return fail("document too large in memory");
        }
        budget_ -= bytes;
        return true;
    }

    bool fail(const char* message) {
        error_ = message;
        return false;
    }

    void skip_ws() {
        while (p_ != end_ && is_ws(*p_)) ++p_;
    }

    bool value(Json& out, int depth) {
        if (depth > Json::kMaxDepth) return fail("maximum nesting depth exceeded");
        skip_ws();
        if (p_ == end_) return fail("unexpected end of input");
        switch (*p_) {
            case '"': {
                ++p_;
                std::string s;
                if (!string(s) || !spend(kStringCost + heap_of(s))) return false;
                out = Json(std::move(s));
                return true;
            }
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                return number(out);
            case '[':
                return array(out, depth);
            case '{':
                return object(out, depth);
            case 't':
                return literal("true", 4, out, Json(true));
            case 'f':
                return literal("false", 5, out, Json(false));
            case 'n':
                return literal("null", 4, out, Json());
            default: {
                error_ = "unexpected character '";
                error_.push_back(*p_);
                error_.push_back('\'');
                return false;
            }
        }
    }

    bool literal(const char* word, size_t len, Json& out, Json v) {
        if (static_cast<size_t>(end_ - p_) < len || std::memcmp(p_, word, len) != 0)
            return fail("invalid literal");
        p_ += len;
        out = std::move(v);
        return true;
    }

    // Elements and members are collected on the parser's own stacks and moved into their
    // container once it is complete, so each container is allocated once at its final size.
    bool array(Json& out, int depth) {
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            if (!spend(kArrayCost)) return false;
            out = Json::array();
            return true;
        }
        const size_t base = values_.size();
        for (;;) {
            Json element;
            if (!value(element, depth + 1)) return false;
            values_.push_back(std::move(element));
            skip_ws();
            if (p_ != end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ != end_ && *p_ == ']') {
                ++p_;
                break;
            }
            return fail("expected ',' or ']' in array");
        }
        if (!spend(kArrayCost + kBlockOverhead + (values_.size() - base) * sizeof(Json)))
            return false;
        out = Json::array();
        Json::Array& a = *out.v_.a;
        a.reserve(values_.size() - base);
        for (size_t i = base; i < values_.size(); ++i) a.push_back(std::move(values_[i]));
        values_.resize(base);
        return true;
    }

    bool object(Json& out, int depth) {
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            if (!spend(kObjectCost)) return false;
            out = Json::object();
            return true;
        }
        const size_t base = values_.size();
        for (;;) {
            skip_ws();
            if (p_ == end_ || *p_ != '"') return fail("expected string key in object");
            ++p_;
            std::string key;
            if (!string(key) || !spend(heap_of(key))) return false;
            skip_ws();
            if (p_ == end_ || *p_ != ':') return fail("expected ':' after object key");
            ++p_;
            Json member;
            if (!value(member, depth + 1)) return false;
            keys_.push_back(std::move(key));
            values_.push_back(std::move(member));
            skip_ws();
            if (p_ != end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ != end_ && *p_ == '}') {
                ++p_;
                break;
            }
            return fail("expected ',' or '}' in object");
        }
        const size_t count = values_.size() - base;
        if (!spend(kObjectCost + members_cost(count))) return false;
        out = Json::object();
        Json::Object& o = *out.v_.o;
        const size_t key_base = keys_.size() - count;
        o.entries.reserve(count);
        // A repeated key keeps its first position and takes the later value.
        for (size_t i = 0; i < count; ++i)
            o[std::move(keys_[key_base + i])] = std::move(values_[base + i]);
        keys_.resize(key_base);
        values_.resize(base);
        return true;
    }

    // After the opening quote; leaves the cursor after the closing quote.
    bool string(std::string& out) {
        const char* q = p_;
        while (q != end_ && !kStop.t[static_cast<unsigned char>(*q)]) ++q;
        if (q == end_) return fail("unterminated string");
        if (*q == '"') {
            out.append(p_, q);
            p_ = q + 1;
            return true;
        }
        reserve_escaped(out, q);
        out.append(p_, q);
        p_ = q;
        return escaped_rest(out);
    }

    // The decoded string is never longer than its text up to the closing quote.
    void reserve_escaped(std::string& out, const char* q) {
        const char* r = q;
        while (r != end_ && *r != '"') r += (*r == '\\' && r + 1 != end_) ? 2 : 1;
        out.reserve(static_cast<size_t>(r - p_));
    }

    bool escaped_rest(std::string& out) {
        for (;;) {
            const char* q = p_;
            while (q != end_ && !kStop.t[static_cast<unsigned char>(*q)]) ++q;
            out.append(p_, q);
            p_ = q;
            if (p_ == end_) return fail("unterminated string");
            char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("unescaped control character in string");
            if (!escape(out)) return false;
        }
    }

    // At a backslash.
    bool escape(std::string& out) {
        if (end_ - p_ < 2) return fail("unterminated escape sequence");
        char letter = p_[1];
        p_ += 2;
        switch (letter) {
            case '"':
                out.push_back('"');
                return true;
            case '/':
                out.push_back('/');
                return true;
            case '\\':
                out.push_back('\\');
                return true;
            case 'b':
                out.push_back('\b');
                return true;
            case 'f':
                out.push_back('\f');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case 'u':
                return unicode_escape(out);
            default:
                return fail("invalid escape sequence");
        }
    }

    bool hex4(uint32_t& v) {
        if (end_ - p_ < 4) return fail("invalid \\u escape");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(p_[i]);
            if (h < 0) return fail("invalid hex digit in \\u escape");
            v = (v << 4) | static_cast<uint32_t>(h);
        }
        p_ += 4;
        return true;
    }

    bool unicode_escape(std::string& out) {
        uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                return fail("invalid surrogate pair");
            p_ += 2;
            uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("invalid low surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("unexpected low surrogate");
        }
        append_utf8(out, cp);
        return true;
    }

    bool number(Json& out) {
        const char* start = p_;
        bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return fail("invalid number");
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && is_digit(*p_)) ++p_;
        } else {
            return fail("invalid number");
        }
        const char* int_end = p_;
        bool is_double = false;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !is_digit(*p_))
                return fail("invalid number: expected digits after '.'");
            while (p_ != end_ && is_digit(*p_)) ++p_;
            is_double = true;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_))
                return fail("invalid number: expected digits in exponent");
            while (p_ != end_ && is_digit(*p_)) ++p_;
            is_double = true;
        }
        if (!is_double && integer(out, start, int_end, negative)) return true;
        out = Json(to_double(start, p_));
        return true;
    }

    // False when the integer does not fit its kinds (the caller reads it as a double).
    static bool integer(Json& out, const char* start, const char* end, bool negative) {
        const char* digits = negative ? start + 1 : start;
        size_t count = static_cast<size_t>(end - digits);
        if (count <= 18) {
            // Fits in int64 without overflow checks.
            int64_t v = 0;
            for (const char* d = digits; d != end; ++d) v = v * 10 + (*d - '0');
            out = Json(negative ? -v : v);
            return true;
        }
        if (negative) {
            int64_t v;
            auto r = std::from_chars(start, end, v);
            if (r.ec != std::errc()) return false;
            out = Json(v);
            return true;
        }
        uint64_t u;
        auto r = std::from_chars(start, end, u);
        if (r.ec != std::errc()) return false;
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            out = Json(static_cast<int64_t>(u));
        } else {
            out = Json(u);
        }
        return true;
    }

    static double to_double(const char* start, const char* end) {
        double d = 0;
        auto r = std::from_chars(start, end, d);
        if (r.ec == std::errc() && r.ptr == end) return d;
        return out_of_range_value(start, end);
    }

    const char* p_;
    const char* end_;
    size_t budget_;
    bool over_budget_ = false;
    std::string error_;
    std::vector<Json> values_;       // elements and member values of the open containers
    std::vector<std::string> keys_;  // member keys of the open objects
};

Json Json::parse(std::string_view text, std::nullptr_t, bool allow_exceptions) {
    return parse(text.data(), text.data() + text.size(), nullptr, allow_exceptions);
}

Json Json::parse(const char* text, std::nullptr_t, bool allow_exceptions) {
    if (!text) return parse(std::string_view(), nullptr, allow_exceptions);
    return parse(std::string_view(text), nullptr, allow_exceptions);
}

Json Json::parse(const char* first, const char* last, std::nullptr_t, bool allow_exceptions) {
    if (!allow_exceptions) {
        try {
            JsonParser parser(first, last);
            Json out;
            if (parser.document(out)) return out;
        } catch (const std::exception&) {
            // Allocation failure: the caller asked for a refusal, not an exception.
        }
        return discarded();
    }
    JsonParser parser(first, last);
    Json out;
    if (!parser.document(out)) throw JsonError("JSON parse error: " + parser.error());
    return out;
}

Json Json::parse_within(std::string_view text, size_t max_memory, bool* over_budget) {
    if (over_budget != nullptr) *over_budget = false;
    try {
        JsonParser parser(text.data(), text.data() + text.size(), max_memory);
        Json out;
        if (parser.document(out)) return out;
        if (over_budget != nullptr) *over_budget = parser.over_budget();
    } catch (const std::exception&) {
        // Allocation failure: refused like any other text that cannot be held.
    }
    return discarded();
}

std::istream& operator>>(std::istream& is, Json& value) {
    std::string text((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
    value = Json::parse(text, nullptr, true);
    return is;
}

}  // namespace libvell
