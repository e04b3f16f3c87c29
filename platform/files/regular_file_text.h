#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform {

// The whole of a small file (a configuration, a desktop entry), opened so that it can never wait:
// a folder where the file belongs is errc::is_a_directory, any other file that is not a regular
// file (FIFO, socket, device, or a symbolic link to one) errc::not_supported, and is left as it
// was; a missing file is errc::no_such_file_or_directory. A file of more than `maxBytes` is not
// kept (errc::file_too_large). `text` is empty on every failure.
[[nodiscard]] std::error_code readRegularFile(const std::filesystem::path& path, std::string& text,
                                              uint64_t maxBytes);

}  // namespace platform
