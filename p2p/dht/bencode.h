#pragma once

// Bencode values and their codec: the encoding every KRPC datagram travels in.
//
// A value is an integer (int64), a byte string (any bytes, NUL included), a list or a dictionary.
// Dictionaries keep their entries sorted by key in unsigned byte order without duplicates; the key
// operator and the decoder keep that order, and the encoder writes the stored order. Copies are
// deep. A moved-from list or dictionary stays a list or dictionary and reads as empty.
//
// Typed access to the wrong kind raises std::runtime_error with a fixed text; the decoder never
// raises from try_decode (the throwing forms raise "Invalid bencode data"). Values carry no lock:
// distinct values may be used from different threads, one value is changed by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace libvell {

class BencodeValue {
  public:
    enum class Type : uint8_t { Integer = 0, String = 1, List = 2, Dictionary = 3 };
    using List = std::vector<BencodeValue>;
    using DictEntry = std::pair<std::string, BencodeValue>;
    using Dict = std::vector<DictEntry>;

    BencodeValue() : type_(Type::String), v_(std::string()) {}
    BencodeValue(long long i) : type_(Type::Integer), v_(static_cast<int64_t>(i)) {}
    BencodeValue(int i) : BencodeValue(static_cast<long long>(i)) {}
    BencodeValue(std::string s) : type_(Type::String), v_(std::move(s)) {}
    BencodeValue(const char* s) : type_(Type::String), v_(std::string(s)) {}
    BencodeValue(List list) : type_(Type::List), v_(std::make_unique<List>(std::move(list))) {}
    // Entries are taken as given: the caller passes them in key order without duplicates.
    BencodeValue(Dict dict)
        : type_(Type::Dictionary), v_(std::make_unique<Dict>(std::move(dict))) {}

    BencodeValue(const BencodeValue& other);
    BencodeValue(BencodeValue&& other) noexcept = default;
    BencodeValue& operator=(const BencodeValue& other);
    BencodeValue& operator=(BencodeValue&& other) noexcept = default;
    ~BencodeValue() = default;

    Type type() const { return type_; }
    bool is_integer() const { return type_ == Type::Integer; }
    bool is_string() const { return type_ == Type::String; }
    bool is_list() const { return type_ == Type::List; }
    bool is_dict() const { return type_ == Type::Dictionary; }

    int64_t as_integer() const;
    const std::string& as_string() const;
    List& as_list();
    const List& as_list() const;
    const Dict& as_dict() const;

    // Without the kind check: a payload of another kind raises std::bad_variant_access.
    List& list_ref();
    const List& list_ref() const;
    Dict& dict_ref();
    const Dict& dict_ref() const;

    void set_list(List list);
    // Taken as given, as in the constructor.
    void set_dict(Dict dict);

    // The value under the key, or null when absent or when this is no dictionary.
    const BencodeValue* find(std::string_view key) const;
    // Raises "Key not found in dictionary: <key>" when absent or when this is no dictionary.
    const BencodeValue& operator[](std::string_view key) const;
    // Inserts an empty string at the key's sorted place when absent; raises
    // "BencodeValue is not a dictionary" for another kind.
    BencodeValue& operator[](std::string_view key);
    BencodeValue& operator[](const char* key) { return (*this)[std::string_view(key)]; }
    const BencodeValue& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
    BencodeValue& operator[](size_t index);
    const BencodeValue& operator[](size_t index) const;
    BencodeValue& operator[](int index) { return (*this)[static_cast<size_t>(index)]; }
    const BencodeValue& operator[](int index) const { return (*this)[static_cast<size_t>(index)]; }

    void push_back(BencodeValue value);
    // Bytes of a string, elements of a list, entries of a dictionary; raises for an integer.
    size_t size() const;

    void encode_to(std::vector<uint8_t>& out) const;
    std::vector<uint8_t> encode() const;
    std::string encode_string() const;

    // Deep structural equality (test and fuzz use).
    friend bool operator==(const BencodeValue& a, const BencodeValue& b);

  private:
    friend class BencodeParser;
    // A list or dictionary pointer is null after a move; it reads as empty and is allocated again
    // by the first change.
    using Payload =
        std::variant<int64_t, std::string, std::unique_ptr<List>, std::unique_ptr<Dict>>;
    template <class Out>
    void encode_into(Out& out) const;

    Type type_;
    Payload v_;
};

namespace bencode {

std::vector<uint8_t> encode(const BencodeValue& value);
std::string encode_string(const BencodeValue& value);
// Empty unless the input is exactly one valid value (nesting depth at most 100).
std::optional<BencodeValue> try_decode(const uint8_t* data, size_t len);
std::optional<BencodeValue> try_decode(std::string_view data);
// Raise "Invalid bencode data" for what try_decode refuses.
BencodeValue decode(const std::vector<uint8_t>& data);
BencodeValue decode(const std::string& data);

inline constexpr int kMaxDepth = 100;

}  // namespace bencode

struct BencodeDecoder {
    static BencodeValue decode(const std::vector<uint8_t>& data);
    static BencodeValue decode(const std::string& data);
    static BencodeValue decode(const uint8_t* data, size_t len);
};

}  // namespace libvell
