// JSON text output. Everything appends into one growing string; numbers go through
// std::to_chars, so the text never depends on the process locale.

#include "p2p/base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>

namespace libvell {

namespace {

constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void write_uint(std::string& out, uint64_t v) {
    char buf[20];
    char* p = buf + sizeof buf;
    while (v >= 100) {
        const char* pair = kDigitPairs + 2 * (v % 100);
        v /= 100;
        *--p = pair[1];
        *--p = pair[0];
    }
    if (v >= 10) {
        const char* pair = kDigitPairs + 2 * v;
        *--p = pair[1];
        *--p = pair[0];
    } else {
        *--p = static_cast<char>('0' + v);
    }
    out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

void write_int(std::string& out, int64_t v) {
    if (v < 0) {
        out.push_back('-');
        write_uint(out, 0 - static_cast<uint64_t>(v));  // the most negative value too
    } else {
        write_uint(out, static_cast<uint64_t>(v));
    }
}

// Subnormals carry fewer bits than 15 digits, so several 15-digit texts read back to the
// same value and the shortest digits are not what %.15g gives: try each precision in turn.
void write_subnormal(std::string& out, double d) {
    char buf[32];
    char* end = buf;
    for (int precision = 15; precision <= 17; ++precision) {
        end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision).ptr;
        double back = 0;
        std::from_chars(buf, end, back);
        if (back == d) break;
    }
    out.append(buf, static_cast<size_t>(end - buf));
    if (std::memchr(buf, '.', static_cast<size_t>(end - buf)) == nullptr &&
        std::memchr(buf, 'e', static_cast<size_t>(end - buf)) == nullptr)
        out.append(".0", 2);
}

// The text of printf("%.*g", P, d) where P is the smallest of 15, 16 and 17 whose text reads
// back to the same double. The shortest round-trip digits of d (k of them) are exactly those
// digits, and the first precision that reads back is max(15, k); so one shortest conversion
// gives the digits and the %g layout rules place them (for normal doubles, whose spacing is
// finer than 15 digits can resolve).
void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null", 4);
        return;
    }
    if (std::fpclassify(d) == FP_SUBNORMAL) {
        write_subnormal(out, d);
        return;
    }
    char sci[32];
    auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* end = res.ptr;
    const char* p = sci;
    char text[40];
    char* t = text;
    if (*p == '-') *t++ = *p++;
    char digits[20];
    int k = 0;
    digits[k++] = *p++;
    if (*p == '.') {
        ++p;
        while (*p != 'e') digits[k++] = *p++;
    }
    ++p;  // 'e'
    int x = 0;
    bool negative_exponent = *p++ == '-';
    for (; p < end; ++p) x = x * 10 + (*p - '0');
    if (negative_exponent) x = -x;

    int precision = k > 15 ? k : 15;
    if (x < -4 || x >= precision) {
        // Scientific: to_chars already uses %g's layout (sign, at least two exponent digits).
        out.append(sci, static_cast<size_t>(end - sci));
        return;
    }
    if (x >= 0) {
        int int_digits = x + 1;
        for (int i = 0; i < int_digits; ++i) *t++ = i < k ? digits[i] : '0';
        if (k > int_digits) {
            *t++ = '.';
            for (int i = int_digits; i < k; ++i) *t++ = digits[i];
        } else {
            *t++ = '.';
            *t++ = '0';
        }
    } else {
        *t++ = '0';
        *t++ = '.';
        for (int i = 0; i < -x - 1; ++i) *t++ = '0';
        for (int i = 0; i < k; ++i) *t++ = digits[i];
    }
    out.append(text, static_cast<size_t>(t - text));
}

// 0: copied as is; 1: two-character escape; 2: \u00XX.
constexpr unsigned char kNeedsEscape[256] = {
    2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 1, 1, 2, 2,  // 0x00
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 0x10
    0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x20 '"'
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  // 0x5C '\\'
};

void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    for (; p != end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        unsigned char kind = kNeedsEscape[c];
        if (kind == 0) continue;
        out.append(run, static_cast<size_t>(p - run));
        run = p + 1;
        if (kind == 2) {
            char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(u, 6);
            continue;
        }
        char e;
        switch (c) {
            case '"':
                e = '"';
                break;
            case '\\':
                e = '\\';
                break;
            case 0x08:
                e = 'b';
                break;
            case 0x0C:
                e = 'f';
                break;
            case 0x0A:
                e = 'n';
                break;
            case 0x0D:
                e = 'r';
                break;
            default:
                e = 't';
                break;
        }
        char pair[2] = {'\\', e};
        out.append(pair, 2);
    }
    out.append(run, static_cast<size_t>(end - run));
    out.push_back('"');
}

void new_line(std::string& out, int indent, int depth) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

size_t decimal_digits(uint64_t v) {
    size_t n = 1;
    while (v >= 10000) {
        v /= 10000;
        n += 4;
    }
    return n + (v >= 10) + (v >= 100) + (v >= 1000);
}

// Close to the written size (exact but for doubles and escapes), so the output grows at most
// once or twice instead of being copied at every doubling of a large text.
size_t size_hint(const Json& j, int indent, size_t depth) {
    using K = Json::Kind;
    size_t line = indent >= 0 ? 1 + static_cast<size_t>(indent) * (depth + 1) : 0;
    switch (j.kind()) {
        case K::Int64: {
            int64_t v = j.as_int64();
            return v < 0 ? 1 + decimal_digits(0 - static_cast<uint64_t>(v)) : decimal_digits(v);
        }
        case K::UInt64:
            return decimal_digits(j.as_uint64());
        case K::Double:
            return 24;
        case K::String:
            return j.as_string().size() + 2;
        case K::Array: {
            size_t n = 2 + line;
            for (const Json& e : j.as_array()) n += 1 + line + size_hint(e, indent, depth + 1);
            return n;
        }
        case K::Object: {
            size_t n = 2 + line;
            for (const auto& [key, value] : j.as_object())
                n += key.size() + 5 + line + size_hint(value, indent, depth + 1);
            return n;
        }
        default:
            return 5;
    }
}

}  // namespace

std::string Json::dump(int indent) const {
    std::string out;
    if (kind_ == Kind::Array || kind_ == Kind::Object) out.reserve(size_hint(*this, indent, 0));
    dump_to(out, indent, 0);
    return out;
}

void Json::dump_to(std::string& out, int indent, int depth) const {
    switch (kind_) {
        case Kind::Null:
        case Kind::Discarded:
            out.append("null", 4);
            return;
        case Kind::Bool:
            if (v_.b) {
                out.append("true", 4);
            } else {
                out.append("false", 5);
            }
            return;
        case Kind::Int64:
            write_int(out, v_.i);
            return;
        case Kind::UInt64:
            write_uint(out, v_.u);
            return;
        case Kind::Double:
            write_double(out, v_.d);
            return;
        case Kind::String:
            write_string(out, *v_.s);
            return;
        case Kind::Array: {
            const Array& a = *v_.a;
            if (a.empty()) {
                out.append("[]", 2);
                return;
            }
            out.push_back('[');
            for (size_t i = 0; i < a.size(); ++i) {
                if (i) out.push_back(',');
                if (indent >= 0) new_line(out, indent, depth + 1);
                a[i].dump_to(out, indent, depth + 1);
            }
            if (indent >= 0) new_line(out, indent, depth);
            out.push_back(']');
            return;
        }
        case Kind::Object: {
            const auto& entries = v_.o->entries;
            if (entries.empty()) {
                out.append("{}", 2);
                return;
            }
            out.push_back('{');
            for (size_t i = 0; i < entries.size(); ++i) {
                if (i) out.push_back(',');
                if (indent >= 0) new_line(out, indent, depth + 1);
                write_string(out, entries[i].first);
                if (indent >= 0) {
                    out.append(": ", 2);
                } else {
                    out.push_back(':');
                }
                entries[i].second.dump_to(out, indent, depth + 1);
            }
            if (indent >= 0) new_line(out, indent, depth);
            out.push_back('}');
            return;
        }
    }
}

std::ostream& operator<<(std::ostream& os, const Json& value) {
    std::string text = value.dump(-1);
    return os.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace libvell
