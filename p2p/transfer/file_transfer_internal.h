#pragma once

// Small helpers shared by the file-transfer service's source files; not part of its interface.

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "p2p/base/monotonic_clock.h"

namespace libvell::transfer_detail {

inline constexpr const char* kTag = "filexfer";

inline std::string num(uint64_t v) {
    return std::to_string(v);
}

inline bool pwrite_all(int fd, const uint8_t* p, size_t n, uint64_t offset) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return true;
}

}  // namespace libvell::transfer_detail
