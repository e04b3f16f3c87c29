#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

// The bytes of a text, as the byte-taking interfaces of this layer and the store read them.
inline std::span<const uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace platform
