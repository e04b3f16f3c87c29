#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace libvell {

// A non-owning, read-only range of bytes. The owner keeps the bytes alive while the view is used.
struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;

    constexpr ByteView() = default;
    constexpr ByteView(const uint8_t* d, size_t n) : data(d), size(n) {}
    template <typename Allocator>
    ByteView(const std::vector<uint8_t, Allocator>& v) : data(v.data()), size(v.size()) {}
    ByteView(std::string_view s)
        : data(reinterpret_cast<const uint8_t*>(s.data())), size(s.size()) {}

    bool empty() const { return size == 0; }
    const uint8_t* begin() const { return data; }
    const uint8_t* end() const { return data + size; }
    uint8_t operator[](size_t i) const { return data[i]; }
};

// A non-owning, writable range of bytes.
struct ByteSpan {
    uint8_t* data = nullptr;
    size_t size = 0;

    constexpr ByteSpan() = default;
    constexpr ByteSpan(uint8_t* d, size_t n) : data(d), size(n) {}

    bool empty() const { return size == 0; }
    uint8_t* begin() const { return data; }
    uint8_t* end() const { return data + size; }
    uint8_t& operator[](size_t i) const { return data[i]; }
};

}  // namespace libvell
