#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace bv {

// Reads a whole file into `out`. A file of more than `maxBytes` is not read (or, when it grows
// past that while being read, not kept): errc::file_too_large, and `out` holds at most
// `maxBytes` + 1 MiB meanwhile.
[[nodiscard]] std::error_code readWholeFile(const std::filesystem::path& path,
                                            std::vector<uint8_t>& out,
                                            uint64_t maxBytes = UINT64_MAX);

// Creates `path` (which must not exist) with mode 0600, writes `bytes` and fsyncs it. A partly
// written file is removed on failure.
[[nodiscard]] std::error_code writeNewFileDurably(const std::filesystem::path& path,
                                                  std::span<const uint8_t> bytes);

// A read-only file handle that closes itself (a close error is ignored).
class FileReader {
  public:
    FileReader() = default;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader();

    // Opens a regular file without ever waiting in open() (O_NONBLOCK, then fstat): a folder
    // is errc::is_a_directory, anything else that is not a regular file (FIFO, socket, device)
    // errc::not_supported, and is left as it was.
    [[nodiscard]] std::error_code open(const std::filesystem::path& path);
    // Up to `count` bytes from the current position; fewer (or none) only at the end of file.
    [[nodiscard]] std::error_code read(size_t count, std::vector<uint8_t>& out);
    // The size of a regular file (0 for anything else or on failure).
    uint64_t size() const;
    // Up to `count` bytes at `offset`.
    [[nodiscard]] std::error_code readAt(uint64_t offset, size_t count, std::vector<uint8_t>& out);

  private:
    int fd_ = -1;
};

}  // namespace bv
