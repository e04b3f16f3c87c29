// vell-test-labels: unit
// Python's json module as an independent reference for the writer and the parser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "p2p/base/json.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

// Records are separated by 0x1E and fields by 0x1F; neither appears raw in the documents
// below nor in any text either writer produces (both escape every byte below 0x20).
constexpr char kRecord = '\x1e';
constexpr char kField = '\x1f';

// Undoes the joining done on the Python side: "a", 0x1F, "b", 0x1E, "c" gives {{"a","b"},{"c"}}.
// Empty text gives no records, a separator at the very end adds none, and an empty record in the
// middle has one empty field.
std::vector<std::vector<std::string>> split_records(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(kRecord, start);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> fields;
        size_t f = start;
        for (;;) {
            size_t g = text.find(kField, f);
            // A field separator found past the end of this record belongs to a later one, so the
            // last field stops at the record's end.
            if (g == std::string::npos || g > end) g = end;
            fields.push_back(text.substr(f, g - f));
            if (g == end) break;
            f = g + 1;
        }
        records.push_back(std::move(fields));
        start = end + 1;
    }
    return records;
}

// A failed run is recorded with EXPECT and the output is still returned, so the caller's own
// comparison fails as well and shows what was printed.
std::string run_python(const std::string& script, const std::string& input) {
    std::string output;
    int rc = test_support::run_program({test_support::python3_path(), "-c", script}, input, output);
    EXPECT_EQ(rc, 0) << output;
    return output;
}

// Python side: exact comparison that tells bool from int from float, keeps member order and
// the sign of zero.
const char* kStrictEq = R"PY(
import json, math, sys
def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a.keys()) == list(b.keys()) and all(same(a[k], b[k]) for k in a)
    return a == b
def has_float(v):
    if isinstance(v, float):
        return True
    if isinstance(v, list):
        return any(has_float(x) for x in v)
    if isinstance(v, dict):
        return any(has_float(x) for x in v.values())
    return False
def no_constants(name):
    raise ValueError(name)
def load(text):
    return json.loads(text, parse_constant=no_constants)
def norm(v):
    # Integers beyond the 64-bit kinds are read as doubles, by design.
    if type(v) is int and not -2**63 <= v < 2**64:
        return float(v)
    if isinstance(v, list):
        return [norm(x) for x in v]
    if isinstance(v, dict):
        return {k: norm(x) for k, x in v.items()}
    return v
records = sys.stdin.buffer.read().decode('utf-8').split('\x1e')
)PY";

// Besides syntax these cover the edges where kinds change: 18446744073709551616 is 2^64 and
// -9223372036854775809 is one below -2^63, so both are read as doubles. The repeated keys "a" and
// "k3" must keep their first position and take the last value, as in a Python dict.
const char* kHandWritten[] = {
    R"({"b":[1,2.5,"x"],"a":null})",
    R"([])",
    R"({})",
    R"([[],{},[{}],{"e":[]}])",
    R"({"a":1,"b":2,"a":{"n":[true,false]}})",
    R"("caf\u00e9 \ud83d\ude00 \u20ac \/ \" \\ \b\f\n\r\t \u0001 \u001f \u007f")",
    "\"raw UTF-8: caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac\"",
    R"([0, -0, -0.0, 0.0, 1, -1, 1.5, -1.5e-7, 1E+2, 1e-2, 123456789.125])",
    R"([9223372036854775807, 9223372036854775808, 18446744073709551615, -9223372036854775808])",
    R"([18446744073709551616, -9223372036854775809, 1e308, 5e-324, 2.2250738585072014e-308])",
    R"([0.1, 0.2, 0.30000000000000004, 0.3333333333333333, 1e15, 1e16, 1e17, 1e21, 1e22])",
    R"([123456789012345678, 1.7976931348623157e308, 4.9e-324, 100, 100.0, 1e2])",
    " \t\r\n{ \"spaced\" : [ 1 , 2 ] , \"k\" : \"v\" } \n",
    R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,)"
    R"("k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k3":"again"})",
    R"({"":"","\u0000":"nul key","\n":[null]})",
};

// A deterministic document with every kind, awkward strings and numbers across their ranges.
struct Generator {
    // The fixed seed gives the same documents on every run and every call of documents(), so the
    // index in a failure message can be traced to its text.
    std::mt19937_64 rng{20261214};

    // Encodes one code point as UTF-8 in one to four bytes. For U+20AC the top four bits give
    // 0xE2, the next six 0x82 and the last six 0xAC. Surrogates are not checked for, so the caller
    // must not pass them.
    void append_code_point(std::string& s, uint32_t cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Builds a string of 0 to 11 code points, so empty strings and repeated keys do occur. No case
    // draws from 0x800 to 0xDFFF, which keeps out surrogates: Python's strict UTF-8 decoding would
    // refuse the whole input because of one.
    std::string text() {
        std::string s;
        int n = static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) {
            uint32_t cp;
            switch (rng() % 6) {
                case 0:
                    cp = static_cast<uint32_t>(rng() % 0x20);
                    break;  // control bytes
                case 1:
                    // Picks one of four characters: quote, backslash, slash or space.
                    cp = "\"\\/ "[rng() % 4];
                    break;
                case 2:
                    // Covers 0x80 to 0x7FF, the whole two-byte range.
                    cp = 0x80 + static_cast<uint32_t>(rng() % 0x780);
                    break;
                case 3:
                    // Covers 0xE000 to 0xFFFF, the three-byte range above the surrogates.
                    cp = 0xE000 + static_cast<uint32_t>(rng() % 0x2000);
                    break;
                case 4:
                    // Covers 0x10000 to 0x10FFFF, the four-byte range, which JSON escapes can
                    // write only as surrogate pairs.
                    cp = 0x10000 + static_cast<uint32_t>(rng() % 0x100000);
                    break;
                default:
                    // Covers 0x20 to 0x7F, so DEL is included; JSON does not require it to be
                    // escaped.
                    cp = 0x20 + static_cast<uint32_t>(rng() % 0x60);
                    break;
            }
            append_code_point(s, cp);
        }
        return s;
    }

    Json number() {
        switch (rng() % 6) {
            case 0:
                return Json(static_cast<int64_t>(rng()));
            case 1:
                // Setting the top bit makes the value at least 2^63, so only the unsigned kind can
                // hold it.
                return Json(rng() | (1ull << 63));  // above the int64 range
            case 2:
                return Json(static_cast<int64_t>(rng() % 2001) - 1000);
            case 3: {
                double d;
                // Random bits read as a double reach very large, very small and subnormal values.
                // Infinities and NaN are drawn again, since JSON has no way to write them.
                for (;;) {
                    uint64_t bits = rng();
                    std::memcpy(&d, &bits, 8);
                    if (std::isfinite(d)) return Json(d);
                }
            }
            case 4:
                // Division by 64 is exact in binary, so these are short fractions, such as 99999 /
                // 64 = 1562.484375.
                return Json(static_cast<double>(rng() % 100000) / 64.0);
            default:
                // Negative zero equals zero in an ordinary comparison; the strict comparison in
                // Python is what notices a lost sign.
                return Json(-0.0);
        }
    }

    Json value(int depth) {
        // Arrays and objects are picks 5 to 7, which can be drawn only below depth 6. At depth 6
        // just scalars and strings remain, and that is what ends the recursion.
        unsigned pick = static_cast<unsigned>(rng() % (depth < 6 ? 8 : 5));
        switch (pick) {
            case 0:
                return Json();
            case 1:
                return Json((rng() & 1) != 0);
            case 2:
                return number();
            case 3:
            case 4:
                return Json(text());
            case 5:
            case 6: {
                Json a = Json::array();
                int n = static_cast<int>(rng() % 6);
                for (int i = 0; i < n; ++i) a.push_back(value(depth + 1));
                return a;
            }
            default: {
                Json o = Json::object();
                int n = static_cast<int>(rng() % 22);  // sometimes past the index threshold
                // A key drawn twice overwrites the earlier member, so the object may end up with
                // fewer than n members.
                for (int i = 0; i < n; ++i) o[text()] = value(depth + 1);
                return o;
            }
        }
    }
};

// Generated documents are the library's own dump output, so a fault shared by its writer and
// parser can show only against Python; the hand-written ones do not depend on the writer.
std::vector<std::string> documents() {
    std::vector<std::string> docs(std::begin(kHandWritten), std::end(kHandWritten));
    Generator gen;
    for (int i = 0; i < 300; ++i) docs.push_back(gen.value(0).dump());
    return docs;
}

// Each record carries the original text and three dumps of our parsed value: compact, indent 2 and
// indent 0. Python parses the original by itself and compares each dump with that, so a fault in
// either our parser or our writer shows. Texts are compared byte for byte only without doubles,
// since two writers may spell the same double differently.
TEST(JsonReference, PythonReadsOurTextAsTheSameValue) {
    std::vector<std::string> docs = documents();
    std::string input;
    for (size_t i = 0; i < docs.size(); ++i) {
        Json ours = Json::parse(docs[i]);
        if (i) input += kRecord;
        input += docs[i] + kField + ours.dump() + kField + ours.dump(2) + kField + ours.dump(0);
    }
    std::string script = std::string(kStrictEq) + R"PY(
for i, r in enumerate(records):
    original, compact, indented, indent0 = r.split('\x1f')
    want = norm(load(original))
    ok = all(same(want, load(t)) for t in (compact, indented, indent0))
    if ok and not has_float(want):
        # Without doubles both writers must agree to the byte.
        ok = compact == json.dumps(want, ensure_ascii=False, separators=(',', ':')) and \
             indented == json.dumps(want, ensure_ascii=False, indent=2) and \
             indent0 == json.dumps(want, ensure_ascii=False, indent=0)
    if not ok:
        print('mismatch', i)
print('checked', len(records))
)PY";
    std::string out = run_python(script, input);
    // Mismatches are printed as extra lines, so the exact match fails on any of them; the count
    // shows that Python received every document.
    EXPECT_EQ(out, "checked " + std::to_string(docs.size()) + "\n");
}

// Python rewrites each document in four styles: escaped to ASCII, compact with raw UTF-8, indented
// by 4, and with sorted keys. Our parser must get the original value back from each.
TEST(JsonReference, WeReadPythonsTextAsTheSameValue) {
    std::vector<std::string> docs = documents();
    std::string input;
    for (size_t i = 0; i < docs.size(); ++i) {
        if (i) input += kRecord;
        input += docs[i];
    }
    std::string script = std::string(kStrictEq) + R"PY(
out = []
for r in records:
    v = load(r)
    out.append('\x1f'.join([
        json.dumps(v),
        json.dumps(v, ensure_ascii=False, separators=(',', ':')),
        json.dumps(v, indent=4),
        json.dumps(v, sort_keys=True),
    ]))
sys.stdout.buffer.write('\x1e'.join(out).encode('utf-8'))
)PY";
    auto records = split_records(run_python(script, input));
    // The loop below indexes records by document, so a missing one has to stop the test here.
    ASSERT_EQ(records.size(), docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
        ASSERT_EQ(records[i].size(), 4u) << i;
        Json want = Json::parse(docs[i]);
        // The first three styles keep member order, so their dumps must match exactly, which also
        // catches a changed number kind or a lost sign of zero. The sorted one is compared by
        // value instead.
        for (size_t v = 0; v < 3; ++v) {
            Json got = Json::parse(records[i][v], nullptr, false);
            ASSERT_FALSE(got.is_discarded()) << records[i][v];
            // Same kinds, same bits, same member order.
            EXPECT_EQ(got.dump(), want.dump()) << "document " << i << " variant " << v;
        }
        EXPECT_EQ(Json::parse(records[i][3]), want) << "document " << i;  // members reordered
    }
}

// Both parsers must refuse each text. Python accepts NaN and Infinity by default, so load installs
// a hook that raises ValueError for them, the error its parser also raises for bad syntax.
TEST(JsonReference, BothRefuseTheSameBadDocuments) {
    const char* bad[] = {
        "",          "   ",        "[1,]",     "{\"a\":1,}", "{\"a\" 1}",  "[1 2]",
        "01",        "1.",         ".5",       "+1",         "-",          "1e",
        "1e+",       "tru",        "nul",      "\"abc",      "\"\\x\"",    "\"\\u12g4\"",
        "[\"a\":1]", "{1:2}",      "'single'", "[1]]",       "{\"a\":1}}", "\"tab\there\"",
        "[NaN]",     "[Infinity]", "\"\\",     "1 2",        "[",          "{",
    };
    std::string input;
    // The first text is empty and becomes a record of zero length; Python's split keeps it, so the
    // indexes on both sides still agree.
    for (size_t i = 0; i < std::size(bad); ++i) {
        if (i) input += kRecord;
        input += bad[i];
    }
    std::string script = std::string(kStrictEq) + R"PY(
for i, r in enumerate(records):
    try:
        load(r)
        print('accepted', i)
    except ValueError:
        pass
print('done')
)PY";
    // An accepted text would print its index first, so the output is exactly this one line only
    // when Python refused them all.
    EXPECT_EQ(run_python(script, input), "done\n");
    for (const char* text : bad)
        EXPECT_TRUE(Json::parse(text, nullptr, false).is_discarded()) << text;
}

}  // namespace
}  // namespace libvell
