#pragma once

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace platform {

// The error the last failed system call left in errno. Read it before anything else can set
// errno again.
inline std::error_code lastError() {
    return {errno, std::generic_category()};
}

// Whether the system refused for want of room: the disk is full, or the user's quota spent. The
// one failure that freeing space mends, so what waits for space is decided here, on the code and
// never on its words. Either category that carries errno values may hold it.
inline bool isDiskFull(std::error_code error) {
    if (error == std::errc::no_space_on_device) return true;
    const bool errnoValue =
        error.category() == std::generic_category() || error.category() == std::system_category();
    return errnoValue && error.value() == EDQUOT;
}

// What a failure says to the user, and the system's error behind it where there is one (else
// empty), for what is decided on it.
struct ErrorReport {
    ErrorReport() = default;
    ErrorReport(std::string text, std::error_code code = {})  // NOLINT: words alone convert
        : text(std::move(text)), code(code) {}
    ErrorReport(const char* text) : text(text) {}  // NOLINT

    std::string text;
    std::error_code code;
};

}  // namespace platform
