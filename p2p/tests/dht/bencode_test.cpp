/*
 * Pins down the bencode decoder, the encoder and the BencodeValue type between them. A table of
 * inputs goes through try_decode; accepted ones are encoded again and compared, refused ones must
 * also make decode throw. The other tests build values by hand and check the error texts, the key
 * order, the independence of copies, the state after a move and the change of kind. Most of them
 * compare encoded text, so they rely on the encoder writing dictionary keys in sorted order.
 */
#include "p2p/dht/bencode.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace libvell {
namespace {

// Wraps core in depth lists: a depth of 2 around i1e gives lli1eee. Without a core the innermost
// list is empty.
std::string nested_lists(int depth, const std::string& core = "") {
    return std::string(depth, 'l') + core + std::string(depth, 'e');
}

// What the decoder accepts: each accepted input re-encodes to `canonical`.
TEST(Bencode, DecoderAcceptsAndRefuses) {
    struct Case {
        std::string input;
        bool accepted;
        std::string canonical;  // empty: same as input
    };
    // The decoder is strict about integers, which must have one spelling and fit in 64 signed
    // bits, but a string length may have leading zeros and keys may be out of order. Both are put
    // right on encoding. Duplicate keys and bytes after the value are refused. Nesting stops at
    // 101 levels, and a value inside the innermost list counts as one: 101 empty lists pass, and
    // so do 100 lists around an integer, but 101 lists around one do not.
    const Case cases[] = {
        {"i0e", true, ""},
        {"i-0e", false, ""},
        {"i00e", false, ""},
        {"i01e", false, ""},
        {"i03e", false, ""},
        {"ie", false, ""},
        {"i-e", false, ""},
        {"i+1e", false, ""},
        {"i 1e", false, ""},
        {"i1", false, ""},
        {"+", false, ""},
        {"i9223372036854775807e", true, ""},
        {"i-9223372036854775808e", true, ""},
        {"i9223372036854775808e", false, ""},
        {"i-9223372036854775809e", false, ""},
        {"i18446744073709551616e", false, ""},
        {"4:spam", true, ""},
        {"04:spam", true, "4:spam"},
        {"0:", true, ""},
        {"5:spam", false, ""},
        {":", false, ""},
        {"4spam", false, ""},
        {"99999999999999999999999:x", false, ""},
        {std::string("3:a\0b", 5), true, ""},
        {"le", true, ""},
        {"li1e4:spame", true, ""},
        {"l", false, ""},
        {"de", true, ""},
        {"d1:bi1e1:ai2ee", true, "d1:ai2e1:bi1ee"},
        {"d1:ai1e1:ai2ee", false, ""},
        {"d1:bi1e1:ai2e1:bi3ee", false, ""},
        {"di1ei2ee", false, ""},
        {"dle1:ae", false, ""},
        {"d1:ae", false, ""},
        {"i1ei2e", false, ""},
        {"4:spamx", false, ""},
        {"", false, ""},
        {"x", false, ""},
        {nested_lists(101), true, ""},
        {nested_lists(102), false, ""},
        {nested_lists(100, "i1e"), true, ""},
        {nested_lists(101, "i1e"), false, ""},
        {nested_lists(100000), false, ""},  // no stack exhaustion on deep garbage
    };
    for (const Case& c : cases) {
        // Cut to 40 characters because the deepest input is 200000 bytes long.
        SCOPED_TRACE(c.input.substr(0, 40));
        auto v = bencode::try_decode(c.input);
        ASSERT_EQ(v.has_value(), c.accepted);
        if (v) {
            // An empty canonical can stand for "same as input" without doubt, since the empty
            // input itself is refused.
            EXPECT_EQ(v->encode_string(), c.canonical.empty() ? c.input : c.canonical);
        } else {
            try {
                bencode::decode(c.input);
                FAIL() << "decode did not raise";
            } catch (const std::runtime_error& e) {
                // Refusals share one text, so a caller cannot tell from it what was wrong with the
                // input.
                EXPECT_STREQ(e.what(), "Invalid bencode data");
            }
        }
    }
    // The smallest integer is also checked by value: its magnitude, 9223372036854775808, does not
    // fit in a positive int64_t, so parsing the digits first and negating later would overflow.
    EXPECT_EQ(bencode::try_decode("i-9223372036854775808e")->as_integer(),
              std::numeric_limits<int64_t>::min());
    // A null pointer with a length of 3 must be refused without being read.
    EXPECT_FALSE(bencode::try_decode(nullptr, 3));
}

// Checks the kind of exception as well as its text: one that is not a std::runtime_error is not
// caught here and fails the test by escaping.
void expect_error(const std::function<void()>& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), text);
    }
}

TEST(Bencode, TypedAccessTexts) {
    BencodeValue integer(5LL);
    BencodeValue list(BencodeValue::List{BencodeValue(1LL), BencodeValue("x")});
    // The const reference selects the const operator[], which reports a missing key even on an
    // integer, whereas the non-const one complains about the kind.
    const BencodeValue& cinteger = integer;
    expect_error([&] { integer.as_string(); }, "BencodeValue is not a string");
    expect_error([&] { list.as_integer(); }, "BencodeValue is not an integer");
    expect_error([&] { integer.as_list(); }, "BencodeValue is not a list");
    expect_error([&] { integer.as_dict(); }, "BencodeValue is not a dictionary");
    expect_error([&] { integer["k"]; }, "BencodeValue is not a dictionary");
    expect_error([&] { cinteger["k"]; }, "Key not found in dictionary: k");
    expect_error([&] { integer.push_back(BencodeValue()); }, "BencodeValue is not a list");
    expect_error([&] { integer.size(); }, "Size not applicable to this type");
    // The list has two elements, so 2 is the first index out of range.
    expect_error([&] { list[2]; }, "Index out of bounds");
    // It is const because the non-const operator[] adds a missing key instead of throwing.
    const BencodeValue dict(BencodeValue::Dict{});
    expect_error([&] { dict["missing"]; }, "Key not found in dictionary: missing");
    EXPECT_EQ(dict.find("missing"), nullptr);
    // find gives null for a value that is not a dictionary, just as for a missing key, so it can
    // be used without checking the kind first.
    EXPECT_EQ(integer.find("k"), nullptr);
    // list_ref lets the variant's own exception through, unlike as_list with its text.
    // expect_error would not catch that type.
    EXPECT_THROW(integer.list_ref(), std::bad_variant_access);
}

TEST(Bencode, KeysKeptInUnsignedByteOrder) {
    BencodeValue d(BencodeValue::Dict{});
    for (const char* k : {"t", "a", "y", "q"}) d[k] = BencodeValue(k);
    EXPECT_EQ(d.encode_string(), "d1:a1:a1:q1:q1:t1:t1:y1:ye");
    // A prefix sorts first; bytes above 0x7f sort after ASCII.
    BencodeValue e(BencodeValue::Dict{});
    // Added first but encoded last. Compared as signed characters, this byte would be negative and
    // would sort before the letters.
    e["\xff"] = BencodeValue(1LL);
    e["ab"] = BencodeValue(2LL);
    e["a"] = BencodeValue(3LL);
    e["a"] = BencodeValue(4LL);  // replaces, no second entry
    EXPECT_EQ(e.encode_string(), "d1:ai4e2:abi2e1:\xffi1ee");
    // The same entries in reverse order, which the decoder has to sort to equal e. The hex escape
    // ends at the i, since i is not a hex digit.
    auto decoded = bencode::try_decode("d1:\xffi1e2:abi2e1:ai4ee");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, e);
    EXPECT_EQ((*decoded)["ab"].as_integer(), 2);
}

TEST(Bencode, CopiesAreDeepAndMovedFromContainersStayUsable) {
    BencodeValue source(BencodeValue::List{BencodeValue(1LL)});
    BencodeValue copy = source;
    copy.push_back(BencodeValue(2LL));
    // Replacing an element and adding one in the copy must both leave the source as it was.
    copy[0] = BencodeValue("changed");
    EXPECT_EQ(source.encode_string(), "li1ee");
    EXPECT_EQ(copy.encode_string(), "l7:changedi2ee");

    BencodeValue dict(BencodeValue::Dict{});
    // Stores a copy, so moving source away two lines further down does not empty the list held
    // under k.
    dict["k"] = source;
    BencodeValue taken = std::move(dict);
    BencodeValue taken_list = std::move(source);
    // The moved-from values keep their kind and read as empty.
    EXPECT_TRUE(dict.is_dict());
    EXPECT_EQ(dict.size(), 0u);
    EXPECT_EQ(dict.find("k"), nullptr);
    EXPECT_EQ(dict.encode_string(), "de");
    EXPECT_EQ(source.as_list().size(), 0u);
    source.push_back(BencodeValue(7LL));
    EXPECT_EQ(source.encode_string(), "li7ee");
    dict["z"] = BencodeValue(1LL);
    EXPECT_EQ(dict.encode_string(), "d1:zi1ee");
    // Filling the moved-from values again must not reach the values that took over their contents.
    EXPECT_EQ(taken.encode_string(), "d1:kli1eee");
    EXPECT_EQ(taken_list.encode_string(), "li1ee");
}

TEST(Bencode, SetListChangesKind) {
    BencodeValue v(3LL);
    // The setter discards the integer and turns the value into a list; set_dict below does the
    // same from list to dictionary.
    v.set_list({BencodeValue("a")});
    EXPECT_EQ(v.as_list().size(), 1u);
    expect_error([&] { v.as_integer(); }, "BencodeValue is not an integer");
    v.set_dict({{"k", BencodeValue(1LL)}});
    EXPECT_EQ(v.encode_string(), "d1:ki1ee");
}

}  // namespace
}  // namespace libvell
