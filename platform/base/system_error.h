#pragma once

#include <cerrno>
#include <system_error>

namespace platform {

// Whether the system refused for want of room: the disk is full, or the user's quota spent. The
// one failure that freeing space mends, so what waits for space is decided here, on the code and
// never on its words. Either category that carries errno values may hold it.
inline bool isDiskFull(std::error_code error) {
    if (error == std::errc::no_space_on_device) return true;
    const bool errnoValue =
        error.category() == std::generic_category() || error.category() == std::system_category();
    return errnoValue && error.value() == EDQUOT;
}

}  // namespace platform
