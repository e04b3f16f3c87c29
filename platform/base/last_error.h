#pragma once

#include <cerrno>
#include <system_error>

namespace platform {
// The error the last failed system call left in errno. Read it before anything else can set
// errno again.
inline std::error_code lastError() {
    return {errno, std::generic_category()};
}
}  // namespace platform
