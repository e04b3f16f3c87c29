#pragma once

// The library's JSON value and its text form.
//
// Json is a tagged value (one kind byte, one 8-byte payload). Scalars live inside the value;
// strings, arrays and objects own one heap block each. Objects keep their members in insertion
// order; that order is the order of iteration and of output.
//
// Threads: no locking. A value is used by one thread at a time; callers that share one hold
// their own lock.
//
// Errors: typed accessors and element access throw JsonError with fixed texts and leave the
// value unchanged. Text from outside (peers, the application) is parsed with
// allow_exceptions = false and refused when the result is_discarded().

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace libvell {

class JsonError : public std::runtime_error {
  public:
    explicit JsonError(const std::string& message) : std::runtime_error(message) {}
    ~JsonError() override;
};

class Json {
  public:
    enum class Kind : uint8_t {
        Null = 0,
        Bool = 1,
        Int64 = 2,
        UInt64 = 3,
        Double = 4,
        String = 5,
        Array = 6,
        Object = 7,
        Discarded = 8,  // only the result of a failed non-throwing parse
    };

    using Array = std::vector<Json>;
    struct Object;

    // Construction. The integer kind follows the type passed: signed types give Int64,
    // unsigned types give UInt64.
    Json() noexcept { v_.u = 0; }
    Json(std::nullptr_t) noexcept { v_.u = 0; }
    Json(bool b) noexcept : kind_(Kind::Bool) {
        v_.u = 0;
        v_.b = b;
    }
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) Json(T i)
    noexcept : kind_(Kind::Int64) { v_.i = static_cast<int64_t>(i); }
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) Json(T u)
    noexcept : kind_(Kind::UInt64) { v_.u = static_cast<uint64_t>(u); }
    Json(double d) noexcept : kind_(Kind::Double) { v_.d = d; }
    Json(const char* s);
    Json(std::string_view s);
    Json(const std::string& s);
    Json(std::string&& s);

    // A non-empty list whose elements are all [string, value] pairs builds an object (a repeated
    // key keeps its first position and takes the later value); any other list builds an array.
    Json(std::initializer_list<Json> list);

    // Empty containers (a default Json is null).
    static Json array();
    static Json object();

    Json(const Json& other);
    Json(Json&& other) noexcept : kind_(other.kind_), v_(other.v_) {
        other.kind_ = Kind::Null;
        other.v_.u = 0;
    }
    Json& operator=(const Json& other);
    Json& operator=(Json&& other) noexcept {
        if (this != &other) {
            // Take the payload first: other may live inside this value.
            Kind k = other.kind_;
            Payload p = other.v_;
            other.kind_ = Kind::Null;
            other.v_.u = 0;
            destroy();
            kind_ = k;
            v_ = p;
        }
        return *this;
    }
    ~Json() {
        if (owns_heap()) release();
    }

    // Frees the heap payload (recursively) and leaves the value null.
    void destroy() noexcept {
        if (owns_heap()) release();
        kind_ = Kind::Null;
        v_.u = 0;
    }

    // Queries; never throw.
    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == Kind::Null; }
    bool is_bool() const noexcept { return kind_ == Kind::Bool; }
    bool is_number() const noexcept {
        return kind_ == Kind::Int64 || kind_ == Kind::UInt64 || kind_ == Kind::Double;
    }
    bool is_string() const noexcept { return kind_ == Kind::String; }
    bool is_array() const noexcept { return kind_ == Kind::Array; }
    bool is_object() const noexcept { return kind_ == Kind::Object; }
    bool is_discarded() const noexcept { return kind_ == Kind::Discarded; }

    // 0 for null and discarded, element count of an array or object, 1 for any other kind.
    std::size_t size() const noexcept;
    // True for null and for an empty array or object.
    bool empty() const noexcept;

    // Typed views. as_int64/as_uint64 of a double truncate toward zero and saturate at the
    // target range (NaN gives 0).
    bool as_bool() const;
    int64_t as_int64() const;
    uint64_t as_uint64() const;
    // Exact integers, for numbers read from a file or a peer: the number when it is a whole
    // number the type holds (a double counts when it has no fraction and lies in the range),
    // else nothing; never a truncated, saturated or wrapped value. Other kinds, booleans
    // included, give nothing.
    std::optional<int64_t> exact_int64() const noexcept;
    std::optional<uint64_t> exact_uint64() const noexcept;
    double as_double() const;
    const std::string& as_string() const;
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // Element access. The mutable forms turn a null value into a container first; the const
    // forms and at() never insert or grow.
    Json& operator[](const std::string& key);
    Json& operator[](const char* key);
    const Json& operator[](const std::string& key) const;
    const Json& operator[](const char* key) const;
    Json& operator[](std::size_t index);
    const Json& operator[](std::size_t index) const;
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Json& operator[](T index) {
        return (*this)[static_cast<std::size_t>(index)];
    }
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) const Json& operator[](
        T index) const {
        return (*this)[static_cast<std::size_t>(index)];
    }

    Json& at(std::string_view key);
    const Json& at(std::string_view key) const;
    Json& at(std::size_t index);
    const Json& at(std::size_t index) const;

    Json& front();
    const Json& front() const;
    Json& back();
    const Json& back() const;

    void push_back(const Json& value);
    void push_back(Json&& value);

    // Object: removes the member and returns true when it existed; other kinds: false.
    bool erase(std::string_view key);
    void erase(std::size_t index);

    // Empties containers and zeroes scalars; the kind never changes.
    void clear() noexcept;

    // Numbers compare across their three kinds (1 == 1.0 == 1u); other kinds must match;
    // objects compare regardless of member order.
    friend bool operator==(const Json& a, const Json& b) noexcept;

    // Text. indent < 0: compact; indent >= 0: one member or element per line, indent spaces
    // per level, ": " after keys. Infinite and NaN doubles and discarded values write "null".
    std::string dump(int indent = -1) const;
    void dump_to(std::string& out, int indent, int depth) const;

    // Strict parser: a leading UTF-8 byte-order mark is skipped, nesting is limited to 1000
    // levels. allow_exceptions true: a bad text throws JsonError("JSON parse error: ...");
    // false: the result is a discarded value instead (no exception of any kind escapes).
    // The second argument is a placeholder and only takes nullptr.
    static Json parse(std::string_view text, std::nullptr_t = nullptr,
                      bool allow_exceptions = true);
    // A null pointer parses as the empty text.
    static Json parse(const char* text, std::nullptr_t = nullptr, bool allow_exceptions = true);
    static Json parse(const char* first, const char* last, std::nullptr_t = nullptr,
                      bool allow_exceptions = true);
    static Json parse(const std::string& text, std::nullptr_t = nullptr,
                      bool allow_exceptions = true) {
        return parse(std::string_view(text), nullptr, allow_exceptions);
    }

    // The non-throwing parse, also discarded once the value would take more than about
    // `max_memory` bytes of heap: a bound on what text from outside can make a reader hold.
    // `over_budget`, when given, tells that refusal apart from a text that does not parse.
    static Json parse_within(std::string_view text, size_t max_memory, bool* over_budget = nullptr);

    static constexpr int kMaxDepth = 1000;

  private:
    friend class JsonParser;
    static Json discarded() noexcept {
        Json j;
        j.kind_ = Kind::Discarded;
        return j;
    }
    bool owns_heap() const noexcept {
        return kind_ == Kind::String || kind_ == Kind::Array || kind_ == Kind::Object;
    }
    void release() noexcept;
    void become_array();
    void become_object();

    union Payload {
        bool b;
        int64_t i;
        uint64_t u;
        double d;
        std::string* s;
        Array* a;
        Object* o;
    };

    Kind kind_ = Kind::Null;
    Payload v_;
};

// Insertion-ordered members with a hash index that exists only above 16 members.
//
// entries: the (key, value) pairs in insertion order. index: empty, or a power of two of at
// least 32 slots kept at a load of at most one half; slot 0 is empty, v > 0 names entries[v - 1].
// Change entries only through the operations below; after editing keys in place call reindex().
struct Json::Object {
    using Entry = std::pair<std::string, Json>;

    std::vector<Entry> entries;
    std::vector<uint32_t> index;

    // The value of the key, appended as (key, null) when missing.
    Json& operator[](const std::string& key);
    Json& operator[](std::string&& key);

    const Json* find(std::string_view key) const;
    Json* find(std::string_view key);
    bool erase(std::string_view key);

    void rebuild_index();
    void reindex();

    // Keyed with a per-process random key, so crafted keys cannot force collisions.
    static std::size_t hash_key(std::string_view key) noexcept;

    // Same members with equal values; order does not matter.
    bool operator==(const Object& other) const noexcept;

    std::size_t size() const noexcept { return entries.size(); }
    bool empty() const noexcept { return entries.empty(); }
    auto begin() noexcept { return entries.begin(); }
    auto end() noexcept { return entries.end(); }
    auto begin() const noexcept { return entries.begin(); }
    auto end() const noexcept { return entries.end(); }

    static constexpr std::size_t kIndexThreshold = 16;
    static constexpr std::size_t kMinSlots = 32;

  private:
    // Position of the key, or -1; when absent and the index is in use, *slot receives the
    // empty slot where the probe stopped.
    std::ptrdiff_t locate(std::string_view key, std::size_t* slot) const noexcept;
    // The member of key, appended when missing (moved from *owned when given, else copied).
    Json& get_or_insert(std::string_view key, std::string* owned);
};

// Compact form.
std::ostream& operator<<(std::ostream& os, const Json& value);
// Reads the stream to its end and parses it (throws JsonError on a bad text).
std::istream& operator>>(std::istream& is, Json& value);

}  // namespace libvell
