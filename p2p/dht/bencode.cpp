/*
 * Holds bencode values as a type tag plus a variant, and provides access, copying, comparison and
 * encoding. Lists and dictionaries sit behind owning pointers, where null counts as empty.
 * Dictionary entries form a sequence sorted by key: lookups search it by halves, insertion keeps
 * the order and encoding writes it as stored. The decode functions rest on try_decode and turn its
 * empty result into an exception.
 */
#include "p2p/dht/bencode.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace libvell {
namespace {

// Const accessors return these for a null container pointer, so reading never has to allocate.
const BencodeValue::List kEmptyList;
const BencodeValue::Dict kEmptyDict;

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

// First entry whose key is not below `key`, in unsigned byte order (std::string compares bytes
// as unsigned char).
BencodeValue::Dict::const_iterator lower_bound_key(const BencodeValue::Dict& d,
                                                   std::string_view key) {
    // Correct only while the entries are sorted by key.
    return std::lower_bound(d.begin(), d.end(), key,
                            [](const BencodeValue::DictEntry& e, std::string_view k) {
                                return std::string_view(e.first) < k;
                            });
}

}  // namespace

// Deep copy: the containers are uniquely owned, so each is cloned, recursing through nested
// values. A null pointer in the source becomes an allocated empty container, which behaves the
// same.
BencodeValue::BencodeValue(const BencodeValue& other) : type_(other.type_) {
    switch (other.v_.index()) {
        case 0:
            v_ = std::get<0>(other.v_);
            break;
        case 1:
            v_ = std::get<1>(other.v_);
            break;
        case 2: {
            const auto& p = std::get<2>(other.v_);
            v_ = std::make_unique<List>(p ? *p : List());
            break;
        }
        default: {
            const auto& p = std::get<3>(other.v_);
            v_ = std::make_unique<Dict>(p ? *p : Dict());
            break;
        }
    }
}

BencodeValue& BencodeValue::operator=(const BencodeValue& other) {
    if (this != &other) {
        // The copy is complete before the old contents go, so a failed allocation leaves this
        // value unchanged, and assigning a value from inside its own tree works.
        BencodeValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

int64_t BencodeValue::as_integer() const {
    if (type_ != Type::Integer) fail("BencodeValue is not an integer");
    return std::get<int64_t>(v_);
}

const std::string& BencodeValue::as_string() const {
    if (type_ != Type::String) fail("BencodeValue is not a string");
    return std::get<std::string>(v_);
}

// Never converts: a value of another type throws and does not become an empty list.
BencodeValue::List& BencodeValue::as_list() {
    if (type_ != Type::List) fail("BencodeValue is not a list");
    return list_ref();
}

const BencodeValue::List& BencodeValue::as_list() const {
    if (type_ != Type::List) fail("BencodeValue is not a list");
    return list_ref();
}

const BencodeValue::Dict& BencodeValue::as_dict() const {
    if (type_ != Type::Dictionary) fail("BencodeValue is not a dictionary");
    return dict_ref();
}

// Allocates on first use, since the caller needs a container of this value's own to modify.
BencodeValue::List& BencodeValue::list_ref() {
    auto& p = std::get<std::unique_ptr<List>>(v_);
    if (!p) p = std::make_unique<List>();
    return *p;
}

const BencodeValue::List& BencodeValue::list_ref() const {
    const auto& p = std::get<std::unique_ptr<List>>(v_);
    return p ? *p : kEmptyList;
}

BencodeValue::Dict& BencodeValue::dict_ref() {
    auto& p = std::get<std::unique_ptr<Dict>>(v_);
    if (!p) p = std::make_unique<Dict>();
    return *p;
}

const BencodeValue::Dict& BencodeValue::dict_ref() const {
    const auto& p = std::get<std::unique_ptr<Dict>>(v_);
    return p ? *p : kEmptyDict;
}

void BencodeValue::set_list(List list) {
    v_ = std::make_unique<List>(std::move(list));
    type_ = Type::List;
}

// Stores the entries as given, without sorting or merging. They must already be in ascending byte
// order with no duplicate keys, or lookups may miss them.
void BencodeValue::set_dict(Dict dict) {
    v_ = std::make_unique<Dict>(std::move(dict));
    type_ = Type::Dictionary;
}

// Returns null both for a missing key and for a value that is not a dictionary. The pointer refers
// into the container, so changing the dictionary can invalidate it.
const BencodeValue* BencodeValue::find(std::string_view key) const {
    if (type_ != Type::Dictionary) return nullptr;
    const Dict& d = dict_ref();
    auto it = lower_bound_key(d, key);
    if (it == d.end() || it->first != key) return nullptr;
    return &it->second;
}

// Built on find, so a value that is not a dictionary throws the same "Key not found" error as a
// missing key.
const BencodeValue& BencodeValue::operator[](std::string_view key) const {
    const BencodeValue* v = find(key);
    if (!v) throw std::runtime_error("Key not found in dictionary: " + std::string(key));
    return *v;
}

// Unlike the const version, this inserts a default value for a missing key. With keys "a" and "c",
// asking for "b" inserts between them. An insertion can invalidate references obtained earlier.
BencodeValue& BencodeValue::operator[](std::string_view key) {
    if (type_ != Type::Dictionary) fail("BencodeValue is not a dictionary");
    Dict& d = dict_ref();
    // The search yields a const iterator; its offset from the start gives the mutable one that
    // emplace and the return value need.
    auto pos = d.begin() + (lower_bound_key(d, key) - d.cbegin());
    if (pos != d.end() && pos->first == key) return pos->second;
    return d.emplace(pos, std::string(key), BencodeValue())->second;
}

BencodeValue& BencodeValue::operator[](size_t index) {
    List& l = as_list();
    if (index >= l.size()) fail("Index out of bounds");
    return l[index];
}

const BencodeValue& BencodeValue::operator[](size_t index) const {
    const List& l = as_list();
    if (index >= l.size()) fail("Index out of bounds");
    return l[index];
}

void BencodeValue::push_back(BencodeValue value) {
    as_list().push_back(std::move(value));
}

// Counts bytes for a string, elements for a list and entries for a dictionary; an integer throws.
size_t BencodeValue::size() const {
    switch (type_) {
        case Type::String:
            return as_string().size();
        case Type::List:
            return list_ref().size();
        case Type::Dictionary:
            return dict_ref().size();
        default:
            fail("Size not applicable to this type");
    }
}

// One body serves both byte vectors and strings, as it needs only insert and push_back. A
// dictionary mapping "a" to 1 becomes d1:ai1ee.
template <class Out>
void BencodeValue::encode_into(Out& out) const {
    auto put = [&out](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
    auto put_number = [&out](auto n) {
        // Large enough for any value: the longest 64-bit number, signed or unsigned, takes 20
        // characters, so the conversion cannot run out of room.
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, n);
        out.insert(out.end(), buf, res.ptr);
    };
    auto put_string = [&](std::string_view s) {
        put_number(s.size());
        out.push_back(':');
        put(s);
    };
    switch (type_) {
        case Type::Integer:
            out.push_back('i');
            put_number(std::get<int64_t>(v_));
            out.push_back('e');
            break;
        case Type::String:
            put_string(std::get<std::string>(v_));
            break;
        case Type::List:
            out.push_back('l');
            for (const BencodeValue& e : list_ref()) e.encode_into(out);
            out.push_back('e');
            break;
        case Type::Dictionary:
            out.push_back('d');
            // Entries go out in stored order, so the sorted-key rule is what makes the output
            // canonical.
            for (const DictEntry& e : dict_ref()) {
                put_string(e.first);
                e.second.encode_into(out);
            }
            out.push_back('e');
            break;
    }
}

// Appends to out without clearing it, so a value can follow bytes already written.
void BencodeValue::encode_to(std::vector<uint8_t>& out) const {
    encode_into(out);
}

std::vector<uint8_t> BencodeValue::encode() const {
    std::vector<uint8_t> out;
    encode_into(out);
    return out;
}

std::string BencodeValue::encode_string() const {
    std::string out;
    encode_into(out);
    return out;
}

// Compares whole trees recursively. Going through list_ref and dict_ref makes a null container
// equal to an empty one.
bool operator==(const BencodeValue& a, const BencodeValue& b) {
    if (a.type_ != b.type_) return false;
    switch (a.type_) {
        case BencodeValue::Type::Integer:
            return a.as_integer() == b.as_integer();
        case BencodeValue::Type::String:
            return a.as_string() == b.as_string();
        case BencodeValue::Type::List:
            return a.list_ref() == b.list_ref();
        default:
            return a.dict_ref() == b.dict_ref();
    }
}

namespace bencode {

std::vector<uint8_t> encode(const BencodeValue& value) {
    return value.encode();
}
std::string encode_string(const BencodeValue& value) {
    return value.encode_string();
}

BencodeValue decode(const std::vector<uint8_t>& data) {
    auto v = try_decode(data.data(), data.size());
    if (!v) fail("Invalid bencode data");
    // The move matters: returning *v directly would deep-copy the whole decoded tree.
    return std::move(*v);
}

BencodeValue decode(const std::string& data) {
    auto v = try_decode(data);
    if (!v) fail("Invalid bencode data");
    return std::move(*v);
}

std::optional<BencodeValue> try_decode(std::string_view data) {
    return try_decode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

}  // namespace bencode

BencodeValue BencodeDecoder::decode(const std::vector<uint8_t>& data) {
    return bencode::decode(data);
}
BencodeValue BencodeDecoder::decode(const std::string& data) {
    return bencode::decode(data);
}
// Throws std::runtime_error on malformed input; callers that expect bad data can use try_decode
// and test the result instead.
BencodeValue BencodeDecoder::decode(const uint8_t* data, size_t len) {
    auto v = bencode::try_decode(data, len);
    if (!v) fail("Invalid bencode data");
    return std::move(*v);
}

}  // namespace libvell
