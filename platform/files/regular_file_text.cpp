/*
 * Copies a file into the caller's string chunk by chunk; end of file, a read error and an
 * oversized chunk all leave through one close and one clearing of partial text.
 */
#include "platform/files/regular_file_text.h"

#include "p2p/base/regular_file.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

std::error_code readRegularFile(const std::filesystem::path& path, std::string& text,
                                uint64_t maxBytes) {
    text.clear();
    const int fd = libvell::open_regular_file(path.c_str());
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code ec;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ec = {errno, std::generic_category()};
        if (n <= 0) break;
        // Checked before appending: with a limit of 5000, 4096 bytes fit, then 905 more make 5001
        // and fail.
        if (text.size() + static_cast<uint64_t>(n) > maxBytes) {
            ec = std::make_error_code(std::errc::file_too_large);
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (ec) text.clear();
    return ec;
}

}  // namespace platform
