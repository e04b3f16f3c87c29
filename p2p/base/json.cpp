#include "p2p/base/json.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace libvell {

JsonError::~JsonError() = default;

namespace {

[[noreturn]] void fail(const char* text) {
    throw JsonError(text);
}

bool is_pair(const Json& j) {
    return j.is_array() && j.as_array().size() == 2 && j.as_array()[0].is_string();
}

}  // namespace

// ---- construction, copying, destruction ----

Json::Json(const char* s) : kind_(Kind::String) {
    v_.s = new std::string(s ? s : "");
}
Json::Json(std::string_view s) : kind_(Kind::String) {
    v_.s = new std::string(s);
}
Json::Json(const std::string& s) : kind_(Kind::String) {
    v_.s = new std::string(s);
}
Json::Json(std::string&& s) : kind_(Kind::String) {
    v_.s = new std::string(std::move(s));
}

Json::Json(std::initializer_list<Json> list) {
    v_.u = 0;
    bool object = list.size() > 0;
    for (const Json& e : list) {
        if (!is_pair(e)) {
            object = false;
            break;
        }
    }
    if (object) {
        become_object();
        for (const Json& e : list) (*v_.o)[e.v_.a->front().as_string()] = e.v_.a->back();
    } else {
        become_array();
        v_.a->assign(list.begin(), list.end());
    }
}

Json Json::array() {
    Json j;
    j.become_array();
    return j;
}

Json Json::object() {
    Json j;
    j.become_object();
    return j;
}

Json::Json(const Json& other) : kind_(Kind::Null) {
    v_.u = 0;
    switch (other.kind_) {
        case Kind::String:
            v_.s = new std::string(*other.v_.s);
            break;
        case Kind::Array:
            v_.a = new Array(*other.v_.a);
            break;
        case Kind::Object:
            v_.o = new Object(*other.v_.o);
            break;
        default:
            v_ = other.v_;
            break;
    }
    kind_ = other.kind_;
}

Json& Json::operator=(const Json& other) {
    if (this != &other) {
        Json copy(other);  // before destroying: other may live inside this value
        *this = std::move(copy);
    }
    return *this;
}

void Json::release() noexcept {
    switch (kind_) {
        case Kind::String:
            delete v_.s;
            break;
        case Kind::Array:
            delete v_.a;
            break;
        case Kind::Object:
            delete v_.o;
            break;
        default:
            break;
    }
}

void Json::become_array() {
    v_.a = new Array();
    kind_ = Kind::Array;
}

void Json::become_object() {
    v_.o = new Object();
    kind_ = Kind::Object;
}

// ---- queries ----

std::size_t Json::size() const noexcept {
    switch (kind_) {
        case Kind::Null:
        case Kind::Discarded:
            return 0;
        case Kind::Array:
            return v_.a->size();
        case Kind::Object:
            return v_.o->entries.size();
        default:
            return 1;
    }
}

bool Json::empty() const noexcept {
    switch (kind_) {
        case Kind::Null:
            return true;
        case Kind::Array:
            return v_.a->empty();
        case Kind::Object:
            return v_.o->entries.empty();
        default:
            return false;
    }
}

// ---- typed views ----

bool Json::as_bool() const {
    switch (kind_) {
        case Kind::Bool:
            return v_.b;
        case Kind::Int64:
        case Kind::UInt64:
            return v_.u != 0;
        case Kind::Double:
            return !(v_.d == 0.0);
        default:
            fail("Json: value is not convertible to bool");
    }
}

namespace {

// Truncation toward zero that stays defined outside the target range: saturate, NaN gives 0.
int64_t double_to_int64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

uint64_t double_to_uint64(double d) {
    if (std::isnan(d) || d <= -1.0) return 0;
    if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

}  // namespace

int64_t Json::as_int64() const {
    switch (kind_) {
        case Kind::Bool:
            return v_.b ? 1 : 0;
        case Kind::Int64:
        case Kind::UInt64:
            return v_.i;
        case Kind::Double:
            return double_to_int64(v_.d);
        default:
            fail("Json: value is not a number");
    }
}

uint64_t Json::as_uint64() const {
    switch (kind_) {
        case Kind::Bool:
            return v_.b ? 1 : 0;
        case Kind::Int64:
        case Kind::UInt64:
            return v_.u;
        case Kind::Double:
            return double_to_uint64(v_.d);
        default:
            fail("Json: value is not a number");
    }
}

std::optional<int64_t> Json::exact_int64() const noexcept {
    switch (kind_) {
        case Kind::Int64:
            return v_.i;
        case Kind::UInt64:
            if (v_.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return std::nullopt;
            return static_cast<int64_t>(v_.u);
        case Kind::Double:
            // 2^63 is a double but no int64; -2^63 is both.
            if (!std::isfinite(v_.d) || std::trunc(v_.d) != v_.d || v_.d < -9223372036854775808.0 ||
                v_.d >= 9223372036854775808.0)
                return std::nullopt;
            return static_cast<int64_t>(v_.d);
        default:
            return std::nullopt;
    }
}

std::optional<uint64_t> Json::exact_uint64() const noexcept {
    switch (kind_) {
        case Kind::Int64:
            if (v_.i < 0) return std::nullopt;
            return static_cast<uint64_t>(v_.i);
        case Kind::UInt64:
            return v_.u;
        case Kind::Double:
            if (!std::isfinite(v_.d) || std::trunc(v_.d) != v_.d || v_.d < 0 ||
                v_.d >= 18446744073709551616.0)
                return std::nullopt;
            return static_cast<uint64_t>(v_.d);
        default:
            return std::nullopt;
    }
}

double Json::as_double() const {
    switch (kind_) {
        case Kind::Bool:
            return v_.b ? 1.0 : 0.0;
        case Kind::Int64:
            return static_cast<double>(v_.i);
        case Kind::UInt64:
            return static_cast<double>(v_.u);
        case Kind::Double:
            return v_.d;
        default:
            fail("Json: value is not a number");
    }
}

const std::string& Json::as_string() const {
    if (kind_ != Kind::String) fail("Json: value is not a string");
    return *v_.s;
}

const Json::Array& Json::as_array() const {
    if (kind_ != Kind::Array) fail("Json: value is not an array");
    return *v_.a;
}

Json::Array& Json::as_array() {
    if (kind_ != Kind::Array) fail("Json: value is not an array");
    return *v_.a;
}

const Json::Object& Json::as_object() const {
    if (kind_ != Kind::Object) fail("Json: value is not an object");
    return *v_.o;
}

Json::Object& Json::as_object() {
    if (kind_ != Kind::Object) fail("Json: value is not an object");
    return *v_.o;
}

// ---- element access ----

Json& Json::operator[](const std::string& key) {
    if (kind_ == Kind::Null) become_object();
    if (kind_ != Kind::Object) fail("Json: operator[](key) on a non-object value");
    return (*v_.o)[key];
}

Json& Json::operator[](const char* key) {
    return (*this)[std::string(key)];
}

const Json& Json::operator[](const std::string& key) const {
    if (kind_ != Kind::Object) fail("Json: operator[](key) on a non-object value");
    const Json* found = v_.o->find(key);
    if (!found) throw JsonError("Json: key not found: " + key);
    return *found;
}

const Json& Json::operator[](const char* key) const {
    return (*this)[std::string(key)];
}

Json& Json::operator[](std::size_t index) {
    if (kind_ == Kind::Null) become_array();
    if (kind_ != Kind::Array) fail("Json: operator[](index) on a non-array value");
    if (index >= v_.a->size()) v_.a->resize(index + 1);
    return (*v_.a)[index];
}

const Json& Json::operator[](std::size_t index) const {
    if (kind_ != Kind::Array) fail("Json: operator[](index) on a non-array value");
    if (index >= v_.a->size()) fail("Json: array index out of range");
    return (*v_.a)[index];
}

const Json& Json::at(std::string_view key) const {
    if (kind_ != Kind::Object) fail("Json: at(key) on a non-object value");
    const Json* found = v_.o->find(key);
    if (!found) throw JsonError("Json: key not found: " + std::string(key));
    return *found;
}

Json& Json::at(std::string_view key) {
    return const_cast<Json&>(static_cast<const Json&>(*this).at(key));
}

const Json& Json::at(std::size_t index) const {
    if (kind_ != Kind::Array) fail("Json: at(index) on a non-array value");
    if (index >= v_.a->size()) fail("Json: array index out of range");
    return (*v_.a)[index];
}

Json& Json::at(std::size_t index) {
    return const_cast<Json&>(static_cast<const Json&>(*this).at(index));
}

const Json& Json::front() const {
    if (kind_ == Kind::Object) {
        if (v_.o->entries.empty()) fail("Json: front() on empty object");
        return v_.o->entries.front().second;
    }
    if (kind_ == Kind::Array) {
        if (v_.a->empty()) fail("Json: front() on empty array");
        return v_.a->front();
    }
    fail("Json: front() on a non-container value");
}

Json& Json::front() {
    return const_cast<Json&>(static_cast<const Json&>(*this).front());
}

const Json& Json::back() const {
    if (kind_ == Kind::Object) {
        if (v_.o->entries.empty()) fail("Json: back() on empty object");
        return v_.o->entries.back().second;
    }
    if (kind_ == Kind::Array) {
        if (v_.a->empty()) fail("Json: back() on empty array");
        return v_.a->back();
    }
    fail("Json: back() on a non-container value");
}

Json& Json::back() {
    return const_cast<Json&>(static_cast<const Json&>(*this).back());
}

void Json::push_back(const Json& value) {
    push_back(Json(value));
}

void Json::push_back(Json&& value) {
    if (kind_ != Kind::Null && kind_ != Kind::Array) fail("Json: push_back on a non-array value");
    Json taken(std::move(value));  // value may be this very array or one of its elements
    if (kind_ == Kind::Null) become_array();
    v_.a->push_back(std::move(taken));
}

bool Json::erase(std::string_view key) {
    return kind_ == Kind::Object ? v_.o->erase(key) : false;
}

void Json::erase(std::size_t index) {
    if (kind_ != Kind::Array) fail("Json: erase(index) on a non-array value");
    if (index >= v_.a->size()) fail("Json: array index out of range");
    v_.a->erase(v_.a->begin() + static_cast<std::ptrdiff_t>(index));
}

void Json::clear() noexcept {
    switch (kind_) {
        case Kind::Bool:
            v_.b = false;
            break;
        case Kind::Int64:
        case Kind::UInt64:
            v_.u = 0;
            break;
        case Kind::Double:
            v_.d = 0.0;
            break;
        case Kind::String:
            v_.s->clear();
            break;
        case Kind::Array:
            v_.a->clear();
            break;
        case Kind::Object:
            v_.o->entries.clear();
            v_.o->index.clear();
            break;
        default:
            break;
    }
}

// ---- equality ----

bool operator==(const Json& a, const Json& b) noexcept {
    using K = Json::Kind;
    if (a.is_number() && b.is_number()) {
        if (a.kind_ == K::Double || b.kind_ == K::Double) return a.as_double() == b.as_double();
        if (a.kind_ == b.kind_) return a.v_.u == b.v_.u;
        const Json& signed_one = a.kind_ == K::Int64 ? a : b;
        return a.v_.u == b.v_.u && signed_one.v_.i >= 0;
    }
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case K::Null:
        case K::Discarded:
            return true;
        case K::Bool:
            return a.v_.b == b.v_.b;
        case K::String:
            return *a.v_.s == *b.v_.s;
        case K::Array:
            return *a.v_.a == *b.v_.a;
        case K::Object:
            return *a.v_.o == *b.v_.o;
        default:
            return false;
    }
}

}  // namespace libvell
