#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace platform {

using FileTime = std::chrono::sys_time<std::chrono::microseconds>;

struct FileStatus {
    uint64_t size = 0;
    std::optional<FileTime> created;   // birth time, where the file system records it
    std::optional<FileTime> modified;  // content modification time
    bool regular = false;              // a regular file (not a folder, FIFO, socket or device)
    uint64_t inode = 0;                // a file put in its place by a rename has another
};

// statx(2) of `path` (following symbolic links). Thread-safe.
[[nodiscard]] std::error_code statFile(const std::filesystem::path& path, FileStatus& out);
// The same of `name` in the folder open as `folder` (a descriptor): a listing that stats each of
// its files this way spares the kernel a walk of the folder's path per file.
[[nodiscard]] std::error_code statFileAt(int folder, const char* name, FileStatus& out);

// The time a file was made: the earlier of its birth time (where the file system records one)
// and its modification time. A modification time before the birth was set on purpose: by
// setCreationTime(), or by a copy that kept the original's times. Nothing when the file cannot
// be examined.
std::optional<FileTime> creationTime(const std::filesystem::path& path);
// The same from a status already read.
std::optional<FileTime> earliestTime(const FileStatus& status);

// Linux cannot set a birth time; the modification time stands in for it, so creationTime()
// reads back `time` whenever it is not after the birth.
[[nodiscard]] std::error_code setCreationTime(const std::filesystem::path& path, FileTime time);

}  // namespace platform
