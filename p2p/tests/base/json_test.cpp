// vell-test-labels: unit
#include "p2p/base/json.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <sstream>

#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using Kind = Json::Kind;

// Runs f and turns a JsonError into its message, so a table can compare failures and successes as
// plain strings. "(no error)" stands for a normal return. An exception of another type is not
// caught here and fails the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const JsonError& e) {
        return e.what();
    }
    return "(no error)";
}

// Uses the one-argument form of parse, which throws on bad text. The parsed value is dropped, so
// this helper is only good for checking the message.
std::string parse_error(std::string_view text) {
    return error_of([&] { Json::parse(text); });
}

// ---------------------------------------------------------------- the value

TEST(JsonObject, IndexAppearsAbove16KeysAndGoesAwayBelow) {
    Json j;
    // The first j[key] on a null value turns it into an object. With 16 keys there is still no
    // index, so lookups at this size have to work from the entries alone.
    for (int i = 0; i < 16; ++i) j["k" + std::to_string(i)] = i;
    EXPECT_TRUE(j.as_object().index.empty());
    j["k16"] = 16;
    // The table size is a power of two of at least twice the key count: 17 keys need 34 slots and
    // get 64, which lasts up to 32 keys. The 33rd needs 66 and doubles it to 128.
    EXPECT_EQ(j.as_object().index.size(), 64u);
    for (int i = 17; i < 32; ++i) j["k" + std::to_string(i)] = i;
    EXPECT_EQ(j.as_object().index.size(), 64u);
    j["k32"] = 32;  // the 33rd key
    EXPECT_EQ(j.as_object().index.size(), 128u);

    // Removes 17 keys, k32 down to k16, which leaves the 16 keys k0 to k15. That is back at the
    // limit, so the index has to be dropped again.
    for (int i = 32; i >= 16; --i) EXPECT_TRUE(j.erase("k" + std::to_string(i)));
    EXPECT_TRUE(j.as_object().index.empty());
    EXPECT_FALSE(j.erase("k16"));

    // Order and lookups survive both changes; grow again and check every key.
    for (int i = 16; i < 40; ++i) j["k" + std::to_string(i)] = i;
    ASSERT_EQ(j.size(), 40u);
    // n is both the expected position and the expected value: key "k" + n was added as the n-th
    // member, so walking the entries must give them in insertion order, including k16 and up,
    // which were erased and added again.
    int n = 0;
    for (const auto& [key, value] : j.as_object()) {
        EXPECT_EQ(key, "k" + std::to_string(n));
        EXPECT_EQ(value.as_int64(), n);
        ASSERT_NE(j.as_object().find(key), nullptr);
        EXPECT_EQ(j.as_object().find(key)->as_int64(), n);
        ++n;
    }
    EXPECT_EQ(j.as_object().find("k40"), nullptr);
    // Erasing from the middle moves later entries down one place, so k4 lands in entries[3]. The
    // positions held by the index must move with them.
    EXPECT_TRUE(j.erase("k3"));
    EXPECT_EQ(j.as_object().entries[3].first, "k4");
    // k39 now sits at position 38. This non-const operator[] would insert a null for a key it
    // could not find, and as_int64() on that null throws, so a stale index shows up here.
    EXPECT_EQ(j["k39"].as_int64(), 39);
}

TEST(JsonObject, RepeatedKeyKeepsFirstPosition) {
    Json j;
    j["a"] = 1;
    j["b"] = 2;
    j["a"] = 3;
    EXPECT_EQ(j.dump(), R"({"a":3,"b":2})");
    // A braced list of pairs follows the same rule as assignment: the later value for "x" replaces
    // the first one, and "x" keeps its place before "y".
    Json list{{"x", 1}, {"y", 2}, {"x", "later"}};
    EXPECT_EQ(list.dump(), R"({"x":"later","y":2})");

    // The same with an index in use.
    Json big;
    for (int i = 0; i < 20; ++i) big["k" + std::to_string(i)] = i;
    // 20 keys are above the limit of 16, so this assignment finds k5 through the index. A missed
    // lookup would append a second k5 and make the size 21.
    big.as_object()["k5"] = "again";
    EXPECT_EQ(big.size(), 20u);
    EXPECT_EQ(big.as_object().entries[5].second.as_string(), "again");
}

TEST(JsonObject, CopyKeepsAWorkingIndex) {
    Json a;
    for (int i = 0; i < 30; ++i) a["k" + std::to_string(i)] = i;
    // 30 keys mean that the index is copied too. The copy's index must lead to b's own entries:
    // the write to b's k29 may not show in a, and k7 must still be found in b.
    Json b = a;
    b["k29"] = "changed";
    EXPECT_EQ(a["k29"].as_int64(), 29);
    EXPECT_EQ(b.as_object().find("k7")->as_int64(), 7);
    EXPECT_NE(a, b);
}

TEST(JsonObject, KeyedHashDiffersBetweenProcesses) {
    // Run by itself below: it only tells its own process's hash of a key.
    constexpr const char* kChild = "VELL_JSON_HASH_CHILD";
    // The test starts its own binary again, and this variable marks the child. Without the early
    // return the child would start children of its own, without end.
    if (std::getenv(kChild)) {
        // The "hash=" prefix lets the parent find this line among the output that gtest itself
        // prints.
        std::printf("hash=%zu\n", Json::Object::hash_key("peers"));
        return;
    }
    // The index key is drawn per process: two fresh runs must disagree on a key's hash, or
    // someone who knows the binary could craft colliding keys.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> hashes;
    for (int run = 0; run < 2; ++run) {
        std::string out;
        // Going through env sets the variable for the child alone and leaves this process's
        // environment as it was. The filter keeps the child to this one test.
        int rc = test_support::run_program(
            {"/usr/bin/env", std::string(kChild) + "=1", self,
             "--gtest_filter=JsonObject.KeyedHashDiffersBetweenProcesses"},
            "", out);
        ASSERT_EQ(rc, 0);
        auto at = out.find("hash=");
        ASSERT_NE(at, std::string::npos);
        // Keeps the text from "hash=" up to the end of that line, so gtest's timings and other
        // output around it do not take part in the comparison.
        hashes.push_back(out.substr(at, out.find('\n', at) - at));
    }
    EXPECT_NE(hashes[0], hashes[1]);
    // A hash without a key would give the standard library's value here, so this also catches an
    // index that has fallen back to plain std::hash.
    EXPECT_NE(Json::Object::hash_key("peers"), std::hash<std::string_view>{}("peers"));
}

TEST(JsonValue, ListConstruction) {
    // A list becomes an object when its elements are pairs with a string first. One element that
    // is not such a pair, like the 2 two lines down, makes the whole list an array, and the pairs
    // in it stay arrays.
    EXPECT_EQ(Json({{"a", 1}, {"b", true}}).kind(), Kind::Object);
    EXPECT_EQ(Json({1, 2}).dump(), "[1,2]");
    EXPECT_EQ(Json({{"a", 1}, 2}).dump(), R"([["a",1],2])");
    EXPECT_EQ(Json({{1, 2}}).dump(), "[[1,2]]");  // a pair needs a string first
    // The explicit initializer_list matters: plain empty braces would call the default constructor
    // and give null instead of an empty array.
    Json empty(std::initializer_list<Json>{});
    EXPECT_EQ(empty.kind(), Kind::Array);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(Json(7u).kind(), Kind::UInt64);
    EXPECT_EQ(Json(int64_t{7}).kind(), Kind::Int64);
    EXPECT_EQ(Json(7.0).kind(), Kind::Double);
    EXPECT_EQ(Json("s").kind(), Kind::String);
}

TEST(JsonValue, SizeAndEmpty) {
    // With false as the third argument parse does not throw. It returns a discarded value, which
    // is a state of its own and not the same as null.
    Json discarded = Json::parse("", nullptr, false);
    struct Case {
        Json value;
        size_t size;
        bool empty;
    } cases[] = {
        {Json(), 0, true},           {discarded, 0, false},
        {Json(""), 1, false},        {Json("abc"), 1, false},
        {Json(false), 1, false},     {Json(0), 1, false},
        {Json::array(), 0, true},    {Json::object(), 0, true},
        {Json({1, 2, 3}), 3, false}, {Json({{"a", 1}}), 1, false},
    };
    // Scalars count as one element, and so does a string of any length, even "". A discarded value
    // is the odd one: its size is 0, yet empty() is false.
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.size(), c.size) << c.value.dump();
        EXPECT_EQ(c.value.empty(), c.empty) << c.value.dump();
    }
}

TEST(JsonValue, IndexAccessOnNull) {
    Json j;
    // On a null value that is not const, an index creates an array and fills it up to that
    // position: index 3 gives four nulls.
    j[3];
    EXPECT_EQ(j.dump(), "[null,null,null,null]");
    // A const value cannot be turned into an array or object, so the same access throws here.
    const Json null_value;
    EXPECT_EQ(error_of([&] { null_value[3]; }), "Json: operator[](index) on a non-array value");
    EXPECT_EQ(error_of([&] { null_value["a"]; }), "Json: operator[](key) on a non-object value");
}

TEST(JsonValue, AccessErrors) {
    Json obj{{"a", 1}};
    // The const references select the const operator[], which throws for a missing key or index.
    // The non-const one would insert or grow instead, and the checks after the loop would then see
    // changed values.
    const Json& cobj = obj;
    Json arr{1, 2};
    const Json& carr = arr;
    Json num(5);
    Json empty_obj = Json::object();
    Json empty_arr = Json::array();
    Json str("s");
    // A null text means that the call must succeed: a number converts to bool, while a string or
    // null does not.
    struct Case {
        std::function<void()> f;
        const char* text;
    } cases[] = {
        {[&] { num.as_bool(); }, nullptr},
        {[&] { str.as_bool(); }, "Json: value is not convertible to bool"},
        {[&] { Json().as_bool(); }, "Json: value is not convertible to bool"},
        {[&] { str.as_int64(); }, "Json: value is not a number"},
        {[&] { Json().as_uint64(); }, "Json: value is not a number"},
        {[&] { arr.as_double(); }, "Json: value is not a number"},
        {[&] { num.as_string(); }, "Json: value is not a string"},
        {[&] { obj.as_array(); }, "Json: value is not an array"},
        {[&] { arr.as_object(); }, "Json: value is not an object"},
        {[&] { arr["x"]; }, "Json: operator[](key) on a non-object value"},
        {[&] { cobj["zz"]; }, "Json: key not found: zz"},
        {[&] { cobj[std::string("zz")]; }, "Json: key not found: zz"},
        {[&] { obj[0]; }, "Json: operator[](index) on a non-array value"},
        {[&] { carr[2]; }, "Json: array index out of range"},
        {[&] { obj.at("zz"); }, "Json: key not found: zz"},
        {[&] { arr.at("a"); }, "Json: at(key) on a non-object value"},
        {[&] { arr.at(2); }, "Json: array index out of range"},
        {[&] { obj.at(0); }, "Json: at(index) on a non-array value"},
        {[&] { empty_obj.front(); }, "Json: front() on empty object"},
        {[&] { empty_arr.front(); }, "Json: front() on empty array"},
        {[&] { num.front(); }, "Json: front() on a non-container value"},
        {[&] { empty_obj.back(); }, "Json: back() on empty object"},
        {[&] { empty_arr.back(); }, "Json: back() on empty array"},
        {[&] { str.back(); }, "Json: back() on a non-container value"},
        {[&] { obj.push_back(1); }, "Json: push_back on a non-array value"},
        {[&] { obj.erase(0); }, "Json: erase(index) on a non-array value"},
        {[&] { arr.erase(2); }, "Json: array index out of range"},
    };
    // The case number in the message is the position in the table, counted from 0, since the
    // lambdas have no name to print.
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string expected = cases[i].text ? cases[i].text : "(no error)";
        EXPECT_EQ(error_of(cases[i].f), expected) << "case " << i;
    }
    // Failures leave the values as they were; at() never inserts or grows.
    EXPECT_EQ(obj.dump(), R"({"a":1})");
    EXPECT_EQ(arr.dump(), "[1,2]");
    // erase(key) on a value that is not an object reports false. erase(index) on one that is not
    // an array throws, as the table shows.
    EXPECT_FALSE(num.erase("a"));
    // On an object, front() gives the value of the first member and not its key.
    EXPECT_EQ(obj.front().as_int64(), 1);
    EXPECT_EQ(arr.back().as_int64(), 2);
}

TEST(JsonValue, NumericConversions) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // Integers convert by wrapping: the largest uint64_t reads as -1 when signed, and -1 reads as
    // the largest uint64_t. Doubles drop their fraction and then stop at the ends of the range:
    // -2.9 gives -2 signed and 0 unsigned, and 1e19 is too big for int64_t but fits uint64_t as it
    // is.
    struct Case {
        Json value;
        int64_t i;
        uint64_t u;
    } cases[] = {
        {Json(kMax), -1, kMax},
        {Json(int64_t{-1}), -1, kMax},
        {Json(true), 1, 1},
        {Json(-2.9), -2, 0},
        {Json(2.9), 2, 2},
        {Json(-0.5), 0, 0},
        // Outside the range and NaN: saturate instead of undefined behaviour.
        {Json(1e19), kMaxI, 10000000000000000000ull},
        {Json(9223372036854775808.0), kMaxI, 9223372036854775808ull},
        {Json(-9223372036854775808.0), kMin, 0},
        {Json(-1e300), kMin, 0},
        {Json(1e300), kMaxI, kMax},
        {Json(18446744073709551616.0), kMaxI, kMax},
        {Json(inf), kMaxI, kMax},
        {Json(-inf), kMin, 0},
        {Json(nan), 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.as_int64(), c.i) << c.value.dump();
        EXPECT_EQ(c.value.as_uint64(), c.u) << c.value.dump();
    }
    // NaN does not compare equal to zero, so it counts as true.
    EXPECT_TRUE(Json(nan).as_bool());
    EXPECT_FALSE(Json(0.0).as_bool());
    // 2^64 - 1 has no exact double. The nearest one is 2^64, so this conversion rounds up.
    EXPECT_EQ(Json(kMax).as_double(), 18446744073709551616.0);
    EXPECT_EQ(Json(int64_t{-3}).as_double(), -3.0);
}

// Numbers as a file or a peer writes them: exact whole numbers in the type's range only, at the
// edges of both ranges, in each of the parser's three number kinds.
TEST(JsonValue, ExactIntegersAtTheEdgesOfTheirRanges) {
    constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    using I = std::optional<int64_t>;
    using U = std::optional<uint64_t>;
    // nullopt means that the text is no whole number in that type's range. The column pairs differ
    // where only one type fits: -1 is signed only, 2^63 unsigned only. Text with a '.' or exponent
    // is judged after rounding to a double: 9.223372036854775e18 becomes 2^63 - 1024, the largest
    // double below 2^63, and that is the value returned.
    struct Case {
        const char* text;
        I i;
        U u;
    } cases[] = {
        {"0", 0, 0},
        {"-0.0", 0, 0},
        {"1e3", 1000, 1000},
        {"-1", -1, std::nullopt},
        {"9223372036854775807", kMaxI, uint64_t(kMaxI)},
        {"9223372036854775808", std::nullopt, uint64_t(kMaxI) + 1},  // 2^63
        {"9223372036854775808.0", std::nullopt, uint64_t(kMaxI) + 1},
        {"9.2e18", int64_t(9200000000000000000), uint64_t(9200000000000000000u)},
        {"9.223372036854775e18", int64_t(9223372036854774784), uint64_t(9223372036854774784u)},
        {"-9223372036854775808", kMinI, std::nullopt},
        {"-9223372036854775808.0", kMinI, std::nullopt},         // -2^63 itself
        {"-9223372036854777856.0", std::nullopt, std::nullopt},  // the double below -2^63
        {"18446744073709551615", std::nullopt, kMax},
        {"18446744073709551615.0", std::nullopt, std::nullopt},  // rounds to 2^64
        {"18446744073709549568.0", std::nullopt, uint64_t(18446744073709549568u)},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"1.5", std::nullopt, std::nullopt},
        {"-0.5", std::nullopt, std::nullopt},
        {"4503599627370495.5", std::nullopt, std::nullopt},
        {"1e400", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"\"7\"", std::nullopt, std::nullopt},
        {"[7]", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const Json value = Json::parse(c.text, nullptr, false);
        // Many rows expect nullopt, so the text must first be shown to have parsed. Otherwise a
        // syntax error could pass for a number out of range. "1e400" parses too, as infinity.
        ASSERT_FALSE(value.is_discarded()) << c.text;
        EXPECT_EQ(value.exact_int64(), c.i) << c.text;
        EXPECT_EQ(value.exact_uint64(), c.u) << c.text;
    }
    // Values built in code: an unsigned in the signed range is still that number.
    EXPECT_EQ(Json(uint64_t{5}).exact_int64(), I(5));
    EXPECT_EQ(Json(std::nan("")).exact_int64(), std::nullopt);
    EXPECT_EQ(Json(-std::numeric_limits<double>::infinity()).exact_uint64(), std::nullopt);
}

TEST(JsonValue, Equality) {
    const double nan = std::nan("");
    // Numbers compare by value across the three number kinds.
    EXPECT_EQ(Json(1), Json(1.0));
    EXPECT_EQ(Json(1), Json(1u));
    EXPECT_EQ(Json(1u), Json(1.0));
    // These two have the same 64 bits, so a comparison that merely casts one side to the other
    // type would call them equal.
    EXPECT_NE(Json(-1), Json(std::numeric_limits<uint64_t>::max()));
    // A bool is not a number for equality, although as_int64() converts true to 1.
    EXPECT_NE(Json(true), Json(1));
    EXPECT_NE(Json(nan), Json(nan));
    EXPECT_NE(Json(), Json(0));
    EXPECT_EQ(Json(), Json(nullptr));
    // Two discarded values are equal whatever text they came from.
    EXPECT_EQ(Json::parse("x", nullptr, false), Json::parse("y", nullptr, false));
    // Member order does not count in objects, and nested numbers also compare by value (1 and
    // 1.0). In arrays the order does count, as the next line shows.
    EXPECT_EQ(Json::parse(R"({"a":1,"b":[2]})"), Json::parse(R"({"b":[2],"a":1.0})"));
    EXPECT_NE(Json::parse("[1,2]"), Json::parse("[2,1]"));
    EXPECT_NE(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":2})"));
    EXPECT_NE(Json("a"), Json("ab"));
}

TEST(JsonValue, ClearKeepsKind) {
    Json d(2.5);
    // clear() resets the content to the zero or empty state of its kind, so a double stays a
    // double and is written as "0.0", not "0".
    d.clear();
    EXPECT_EQ(d.kind(), Kind::Double);
    EXPECT_EQ(d.dump(), "0.0");
    Json discarded = Json::parse("[", nullptr, false);
    discarded.clear();
    EXPECT_TRUE(discarded.is_discarded());
    Json obj;
    // 20 keys, so that an index exists when clear() runs. If it outlived the entries, the insert
    // of "again" would look through positions that are gone.
    for (int i = 0; i < 20; ++i) obj["k" + std::to_string(i)] = i;
    obj.clear();
    EXPECT_TRUE(obj.is_object());
    EXPECT_TRUE(obj.as_object().index.empty());
    obj["again"] = 1;
    EXPECT_EQ(obj.dump(), R"({"again":1})");
    Json values[] = {Json(true), Json(-4), Json(4u), Json("text"), Json({1, 2})};
    const char* cleared[] = {"false", "0", "0", "\"\"", "[]"};
    for (size_t i = 0; i < std::size(values); ++i) {
        values[i].clear();
        EXPECT_EQ(values[i].dump(), cleared[i]);
    }
}

TEST(JsonValue, MoveCopyAndAliasing) {
    Json arr{"a", Json{{"k", "v"}}, 3};
    // Moving out of an element leaves null in its place. The array keeps its three elements, so
    // the positions after it do not shift.
    Json moved = std::move(arr[1]);
    EXPECT_TRUE(arr[1].is_null());
    EXPECT_EQ(moved.dump(), R"({"k":"v"})");

    // Assigning a value from inside itself.
    Json tree{{"outer", Json{{"inner", Json{1, 2}}}}};
    // The source belongs to the value being replaced. An assignment that frees the old content
    // before taking over the new one would read freed memory, and the move below has the same
    // hazard.
    tree = tree["outer"];
    EXPECT_EQ(tree.dump(), R"({"inner":[1,2]})");
    tree = std::move(tree["inner"]);
    EXPECT_EQ(tree.dump(), "[1,2]");
    tree = tree;
    // The argument is the array that is being changed, so the copy has to hold the state before
    // the push, [1,2]. On the next line the argument is an element of the array's own storage,
    // which may move when the array grows.
    tree.push_back(tree);
    tree.push_back(tree[0]);
    EXPECT_EQ(tree.dump(), "[1,2,[1,2],1]");

    Json p;
    Json item("x");
    p.push_back(std::move(item));
    EXPECT_TRUE(item.is_null());
    EXPECT_EQ(p.dump(), R"(["x"])");
    // destroy() goes further than clear(): the array becomes null and does not stay an empty
    // array.
    p.destroy();
    EXPECT_TRUE(p.is_null());
}

// ---------------------------------------------------------------- the writer

TEST(JsonWriter, CompactAndIndented) {
    Json j;
    j["b"] = Json{1, 2.5, "x"};
    j["a"] = nullptr;
    // Members are written in the order they were added, so "b" comes before "a". Nothing is
    // sorted.
    EXPECT_EQ(j.dump(), R"({"b":[1,2.5,"x"],"a":null})");
    EXPECT_EQ(j.dump(2),
              "{\n"
              "  \"b\": [\n"
              "    1,\n"
              "    2.5,\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"a\": null\n"
              "}");
    // An indent of 0 still puts each element on its own line, only without leading spaces. The
    // compact form is dump() without an argument.
    EXPECT_EQ(Json({1, 2}).dump(0), "[\n1,\n2\n]");
    Json nested;
    // Empty containers stay on one line in the indented form too.
    nested["e"] = Json::array();
    nested["o"] = Json::object();
    EXPECT_EQ(nested.dump(2), "{\n  \"e\": [],\n  \"o\": {}\n}");
    std::ostringstream os;
    os << j;
    EXPECT_EQ(os.str(), j.dump());
}

TEST(JsonWriter, Scalars) {
    // A double's text has a '.' or an exponent, so it reads back as a double: 1.0 is not written
    // as "1". 1e15 turns to exponent form as %.15g does, while 123456789012345.0, one digit
    // shorter, stays plain. NaN and infinity have no JSON form and become null. In strings,
    // control characters below 0x20 are escaped; '/', 0x7f and UTF-8 bytes pass unchanged.
    struct Case {
        Json value;
        const char* text;
    } cases[] = {
        {Json(1.0), "1.0"},
        {Json(100.0), "100.0"},
        {Json(0.1), "0.1"},
        {Json(1e20), "1e+20"},
        {Json(1e300), "1e+300"},
        {Json(-0.0), "-0.0"},
        {Json(1.0 / 3.0), "0.3333333333333333"},
        {Json(0.1 + 0.2), "0.30000000000000004"},
        {Json(1e15), "1e+15"},
        {Json(123456789012345.0), "123456789012345.0"},
        {Json(1e-5), "1e-05"},
        {Json(0.0001), "0.0001"},
        {Json(5e-324), "4.94065645841247e-324"},
        {Json(2.2250738585072014e-308), "2.2250738585072014e-308"},
        {Json(1e-310), "9.99999999999997e-311"},
        {Json(std::nan("")), "null"},
        {Json(std::numeric_limits<double>::infinity()), "null"},
        {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Json(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {Json(0), "0"},
        {Json(-7), "-7"},
        {Json(true), "true"},
        {Json(std::string("\x01\b\f\n\r\t\"\\/\x1f\x7f", 11)), R"("\u0001\b\f\n\r\t\"\\/\u001f)"
                                                               "\x7f\""},
        {Json("caf\xc3\xa9"), "\"caf\xc3\xa9\""},
        {Json(std::string("a\0b", 3)), R"("a\u0000b")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.dump(), c.text);
}

// The writer's rule, done the slow way: %.15g, %.16g, %.17g until the text reads back.
std::string reference_double_text(double d) {
    char buf[32];
    // 17 significant digits are enough to identify any double, so the loop ends with exact text
    // even when it does not break early. 0.1 stops at 15 digits; 0.1 + 0.2 needs all 17.
    for (int precision = 15; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    std::string s = buf;
    // "%.15g" prints 100.0 as "100", which would parse as an integer. Text with an exponent, like
    // "1e+20", already reads as a double and is left alone.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

TEST(JsonWriter, DoublesMatchPrintfRuleAndReadBackExactly) {
    // The fixed seed gives the same values in each run, so a failure can be repeated.
    std::mt19937_64 rng(12345);
    std::vector<double> values = {0.5,
                                  2.0,
                                  1e16,
                                  1e17,
                                  9007199254740993.0,
                                  123456.789,
                                  1e-4,
                                  1.5e-4,
                                  99999999999999999.0,
                                  1.7976931348623157e308,
                                  2.2250738585072014e-308,
                                  1e21,
                                  1e22,
                                  1e23};
    for (int i = 0; i < 200000; ++i) {
        // Random bits taken as a double spread over the whole exponent range, including very small
        // numbers. Values with few digits hardly occur that way, so each round also adds a whole
        // number from -1000000 to 999999 divided by a power of ten from 10^0 to 10^11.
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, 8);
        // Infinity and NaN are written as null and could not be read back.
        if (std::isfinite(d)) values.push_back(d);
        // Also values of ordinary magnitude with few digits.
        values.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) /
                         std::pow(10.0, static_cast<double>(rng() % 12)));
    }
    for (double d : values) {
        std::string text = Json(d).dump();
        ASSERT_EQ(text, reference_double_text(d));
        Json back = Json::parse(text);
        ASSERT_EQ(back.kind(), Kind::Double) << text;
        double r = back.as_double();
        // Compares the bits, because == would accept 0.0 for -0.0.
        ASSERT_EQ(std::memcmp(&r, &d, 8), 0) << text;
    }
}

// Numbers must not follow LC_NUMERIC (a desktop program sets it from the user's locale).
TEST(JsonWriter, NumbersIgnoreTheProcessLocale) {
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8",  "fr_FR.UTF-8", "fr_FR.utf8",
                           "ru_RU.UTF-8", "it_IT.UTF-8", "nl_NL.UTF-8"};
    const char* found = nullptr;
    for (const char* name : names) {
        // newlocale tests whether the name is installed without touching the locale of the
        // process.
        locale_t l = ::newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
        if (l) {
            ::freelocale(l);
            found = name;
            break;
        }
    }
    if (!found) GTEST_SKIP() << "no locale with a decimal comma is installed";
    // Copied into a string, because the next setlocale call may overwrite the buffer that the
    // returned pointer refers to.
    std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(std::setlocale(LC_NUMERIC, found), nullptr);
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    EXPECT_STREQ(probe, "0,5");  // the locale really is active
    EXPECT_EQ(Json(0.5).dump(), "0.5");
    EXPECT_EQ(Json(1.0 / 3.0).dump(), "0.3333333333333333");
    // Reading and writing are both covered: a parser that follows the locale would stop at the '.'
    // in 2.5, and a writer that does would print a comma.
    EXPECT_EQ(Json::parse("[2.5,1e3,1e400]").dump(), "[2.5,1000.0,null]");
    EXPECT_EQ(Json::parse("0.1").as_double(), 0.1);
    // The locale belongs to the whole process, so later tests would inherit it. The checks above
    // are EXPECTs and do not return on failure, so this line is still reached.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

// ---------------------------------------------------------------- the parser

TEST(JsonParser, NumberKinds) {
    // Whole numbers become Int64 if they fit, then UInt64, then Double. A '.' or an exponent means
    // Double even for a whole value such as 1E2. As an integer, "-0" loses its sign; "-0.0" keeps
    // it. Too large gives infinity, written as null. Too small gives a signed zero: 2e-324 is less
    // than half of the smallest double, about 4.94e-324, and rounds to 0, while 3e-324 rounds up
    // to it.
    struct Case {
        const char* text;
        Kind kind;
        const char* dumped;
    } cases[] = {
        {"9223372036854775807", Kind::Int64, "9223372036854775807"},
        {"9223372036854775808", Kind::UInt64, "9223372036854775808"},
        {"18446744073709551615", Kind::UInt64, "18446744073709551615"},
        {"18446744073709551616", Kind::Double, "1.8446744073709552e+19"},
        {"-9223372036854775808", Kind::Int64, "-9223372036854775808"},
        {"-9223372036854775809", Kind::Double, "-9.223372036854776e+18"},
        {"123456789012345678901234567890", Kind::Double, "1.2345678901234568e+29"},
        {"-0", Kind::Int64, "0"},
        {"-0.0", Kind::Double, "-0.0"},
        {"0", Kind::Int64, "0"},
        {"999999999999999999", Kind::Int64, "999999999999999999"},
        {"-999999999999999999", Kind::Int64, "-999999999999999999"},
        {"1E2", Kind::Double, "100.0"},
        {"1e-2", Kind::Double, "0.01"},
        {"2.5E+1", Kind::Double, "25.0"},
        {"1e400", Kind::Double, "null"},
        {"-1e400", Kind::Double, "null"},
        {"1e-400", Kind::Double, "0.0"},
        {"-1e-400", Kind::Double, "-0.0"},
        {"0.000012e-400", Kind::Double, "0.0"},
        {"2e-324", Kind::Double, "0.0"},
        {"3e-324", Kind::Double, "4.94065645841247e-324"},
        {"1.7976931348623159e308", Kind::Double, "null"},
        {"0.5e309", Kind::Double, "null"},
        {"123.4e99999999999999999999", Kind::Double, "null"},
        {"0.000000000000000000000000000001", Kind::Double, "1e-30"},
    };
    for (const auto& c : cases) {
        Json j = Json::parse(c.text);
        EXPECT_EQ(j.kind(), c.kind) << c.text;
        EXPECT_EQ(j.dump(), c.dumped) << c.text;
    }
    // Infinity and NaN both dump as null, so the table alone cannot tell that the value is
    // infinite and has kept its sign.
    EXPECT_TRUE(std::isinf(Json::parse("-1e400").as_double()));
    EXPECT_LT(Json::parse("-1e400").as_double(), 0);
}

TEST(JsonParser, InvalidDocuments) {
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "empty document"},
        {" \t\r\n", "empty document"},
        {"\xEF\xBB\xBF", "empty document"},
        {"1 2", "unexpected trailing characters"},
        {"0123", "unexpected trailing characters"},
        {"nullx", "unexpected trailing characters"},
        {"[nullx]", "expected ',' or ']' in array"},
        {"[", "unexpected end of input"},
        {"[1,", "unexpected end of input"},
        {"{", "expected string key in object"},
        {"{\"a\":1,}", "expected string key in object"},
        {"{1:2}", "expected string key in object"},
        {"{\"a\" 1}", "expected ':' after object key"},
        {"{\"a\":1 \"b\":2}", "expected ',' or '}' in object"},
        {"{\"a\":1", "expected ',' or '}' in object"},
        {"[1 2]", "expected ',' or ']' in array"},
        {"[1,]", "unexpected character ']'"},
        {".5", "unexpected character '.'"},
        {"+1", "unexpected character '+'"},
        {"'a'", "unexpected character '''"},
        {"tru", "invalid literal"},
        {"nul", "invalid literal"},
        {"fals", "invalid literal"},
        {"trUe", "invalid literal"},
        {"-", "invalid number"},
        {"-a", "invalid number"},
        {"1.", "invalid number: expected digits after '.'"},
        {"1.e5", "invalid number: expected digits after '.'"},
        {"1e", "invalid number: expected digits in exponent"},
        {"1e+", "invalid number: expected digits in exponent"},
        {"\"abc", "unterminated string"},
        {"\"ab\\n", "unterminated string"},
        {"\"ab\\", "unterminated escape sequence"},
        {"\"\\x\"", "invalid escape sequence"},
        {std::string("\"a\x01\""), "unescaped control character in string"},
        {std::string("\"\\n\x1f\""), "unescaped control character in string"},
        {"\"\\u12\" ", "invalid hex digit in \\u escape"},
        {"\"\\u12", "invalid \\u escape"},
        {"\"\\u12g4\"", "invalid hex digit in \\u escape"},
        {"\"\\ud83d\"", "invalid surrogate pair"},
        {"\"\\ud83dx\"", "invalid surrogate pair"},
        {"\"\\ud83d\\u0041\"", "invalid low surrogate"},
        {"\"\\ude00\"", "unexpected low surrogate"},
        {"[\"a\" : 1]", "expected ',' or ']' in array"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.text), std::string("JSON parse error: ") + c.message)
            << "text: " << c.text;
        // The form that does not throw must reject the same texts, and the discarded value it
        // returns is written as null.
        Json j = Json::parse(c.text, nullptr, false);
        EXPECT_TRUE(j.is_discarded()) << c.text;
        EXPECT_EQ(j.dump(), "null");
    }
}

TEST(JsonParser, StringsAndEscapes) {
    // The two escapes form one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is four
    // bytes in UTF-8. Encoding each half by itself would give six bytes.
    EXPECT_EQ(Json::parse(R"("\ud83d\ude00")").as_string(), "\xF0\x9F\x98\x80");
    // Hex digits are accepted in both cases. The expected text is split before "A" because a \x
    // escape in C++ takes in all hex digits that follow it.
    EXPECT_EQ(Json::parse(R"("\u00e9\u20AC\u0041\/")").as_string(),
              "\xC3\xA9\xE2\x82\xAC"
              "A/");
    // An escaped NUL stays inside the string, so the expected value needs its length of 3 given; a
    // plain literal would end at the NUL.
    EXPECT_EQ(Json::parse(R"("a\u0000b")").as_string(), std::string("a\0b", 3));
    EXPECT_EQ(Json::parse(R"("\"\\\b\f\n\r\t")").as_string(), "\"\\\b\f\n\r\t");
    EXPECT_EQ(Json::parse("\"\xff\xfe raw\"").as_string(), "\xff\xfe raw");  // not validated
    // Long plain stretches on both sides of one escape: the parts before and after it must be
    // joined without loss.
    std::string long_text(5000, 'z');
    EXPECT_EQ(Json::parse("\"" + long_text + "\\n" + long_text + "\"").as_string(),
              long_text + "\n" + long_text);
}

TEST(JsonParser, DocumentsAndForms) {
    Json j = Json::parse(" {\"k\": [true, false, null, {\"n\": -1.5e-3}], \"s\": \"\"}\n");
    EXPECT_EQ(j.dump(), R"({"k":[true,false,null,{"n":-0.0015}],"s":""})");
    EXPECT_EQ(Json::parse(R"({"a":1,"b":2,"a":3})").dump(), R"({"a":3,"b":2})");
    EXPECT_EQ(Json::parse("\xEF\xBB\xBF[1]").dump(), "[1]");
    // Only the complete three-byte mark is skipped. Two bytes of it are ordinary bad input, and
    // the first byte is named in the message.
    EXPECT_EQ(parse_error("\xEF\xBB"), "JSON parse error: unexpected character '\xEF'");
    // The cast selects the const char* overload. A null pointer is treated like an empty text.
    EXPECT_EQ(error_of([] { Json::parse(static_cast<const char*>(nullptr)); }),
              "JSON parse error: empty document");
    const char text[] = "[1,2]garbage";
    // The end pointer is exclusive: text + 5 stops right after the ']', so the garbage behind it
    // is not seen.
    EXPECT_EQ(Json::parse(text, text + 5, nullptr, false).dump(), "[1,2]");
    EXPECT_EQ(Json::parse(std::string("[3]")).dump(), "[3]");
    EXPECT_EQ(Json::parse("[3]", nullptr, false).dump(), "[3]");

    std::istringstream in(R"({"x": 1})");
    Json target;
    in >> target;
    EXPECT_EQ(target["x"].as_int64(), 1);
    std::istringstream bad("{");
    // The stream operator reports bad text by throwing JsonError, so callers have to expect an
    // exception and not only a failed stream.
    EXPECT_THROW(bad >> target, JsonError);
}

TEST(JsonParser, NestingLimit) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 1001 open brackets are the deepest accepted document, and the writer must be able to print
    // it again. One level more is refused.
    Json ok = Json::parse(nested(1001));
    EXPECT_EQ(ok.dump(), nested(1001));
    EXPECT_EQ(parse_error(nested(1002)), "JSON parse error: maximum nesting depth exceeded");
    std::string objects;
    // Objects count towards the same limit as arrays: 1002 of them around a single 1 fail just as
    // 1002 brackets do.
    for (int i = 0; i < 1002; ++i) objects += "{\"a\":";
    objects += "1" + std::string(1002, '}');
    EXPECT_EQ(parse_error(objects), "JSON parse error: maximum nesting depth exceeded");
    // Far deeper than the limit must still fail cleanly, not exhaust the stack.
    EXPECT_TRUE(Json::parse(std::string(1000000, '['), nullptr, false).is_discarded());
}

TEST(JsonParser, ManyKeysAreNotQuadratic) {
    // 200k members go through the index; with a broken index this takes minutes.
    std::string text = "{";
    for (int i = 0; i < 200000; ++i) {
        if (i) text += ',';
        text += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
    }
    text += "}";
    Json j = Json::parse(text);
    ASSERT_EQ(j.size(), 200000u);
    EXPECT_EQ(j.as_object().find("key123456")->as_int64(), 123456);
    EXPECT_EQ(j.as_object().entries[199999].first, "key199999");
    // Twice 200000 keys is 400000, and the next power of two is 524288. It is the same sizing rule
    // as for small objects, reached here by growing step by step.
    EXPECT_EQ(j.as_object().index.size(), 524288u);
}

// A budget of 16 times the text holds what a reader of peers' messages may spend: a document
// that parses within it takes no more heap than that, whatever its shape, and the shapes that
// grow most in memory are refused under it.
TEST(JsonParseWithin, WhatParsesStaysWithinItsBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep their own books";
#endif
    // Joins n copies of item with commas between open and close: two copies of {} in brackets give
    // [{},{}].
    const auto repeat = [](const std::string& item, size_t n, const char* open, const char* close) {
        std::string text = open;
        for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + item;
        return text + close;
    };
    // The rows that do not parse consist of tiny values, whose text is much shorter than their
    // form in memory. Long strings and ordinary members cost far less than 16 bytes for each byte
    // of text.
    struct Case {
        const char* what;
        std::string text;
        bool parses;
    } cases[] = {
        {"a manifest",
         "{\"v\":1,\"files\":" +
             repeat("{\"name\":\"combined-call-2026-12-18-0915.m4a\",\"size\":48213,"
                    "\"sha256\":\"" +
                        std::string(64, 'a') + "\"}",
                    5000, "[", "]") +
             "}",
         true},
        {"short members", repeat("{\"n\":\"a\",\"s\":1}", 20000, "[", "]"), true},
        {"long strings", repeat("\"" + std::string(100, 's') + "\"", 5000, "[", "]"), true},
        {"empty objects", repeat("{}", 100000, "[", "]"), false},
        {"empty arrays", repeat("[]", 100000, "[", "]"), false},
        {"empty strings", repeat("\"\"", 100000, "[", "]"), false},
        {"nested", repeat("{\"a\":{\"b\":[]}}", 30000, "[", "]"), false},
    };
    for (const Case& c : cases) {
        // The fixed 65536 leaves room for small texts. 100000 empty objects make 300001 bytes of
        // text, so the budget is 4865552 bytes, about 48 for each element, and that is not enough.
        const size_t budget = 65536 + 16 * c.text.size();
        // glibc's count of heap bytes in use. It must be taken right before parsing, since only
        // the difference tells what the value holds.
        const size_t before = mallinfo2().uordblks;
        bool costly = false;
        {
            const Json value = Json::parse_within(c.text, budget, &costly);
            // Read while the value is still alive and before the checks below, which may allocate
            // memory themselves.
            const size_t held = mallinfo2().uordblks - before;
            EXPECT_EQ(!value.is_discarded(), c.parses) << c.what;
            // costly tells a refusal over the budget from success, so it must be the exact
            // opposite of parsing here: the texts in the table are all valid JSON.
            EXPECT_EQ(costly, !c.parses) << c.what;
            if (!value.is_discarded()) {
                EXPECT_LE(held, budget) << c.what;
            }
        }
        // With a budget that cannot run out the result must match plain parse, also for the shapes
        // refused above. EXPECT_TRUE on the comparison keeps a mismatch from printing both long
        // texts.
        EXPECT_TRUE(Json::parse_within(c.text, SIZE_MAX).dump() == Json::parse(c.text).dump())
            << c.what;
    }
    // Starts as true so that the check proves the call resets it. Broken text is discarded as
    // well, but it is not costly, which lets a caller tell the two reasons apart.
    bool costly = true;
    EXPECT_TRUE(Json::parse_within("{\"a\":", SIZE_MAX, &costly).is_discarded());
    EXPECT_FALSE(costly);
}

}  // namespace
}  // namespace libvell
