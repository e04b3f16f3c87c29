#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// The longest file name the file systems we write to take, in bytes.
inline constexpr size_t kNameMax = 255;

// A temporary file written beside the file it becomes: created new (never over anything) in the
// target's folder and named "." + the target's name + "." + 16 random hexadecimal digits + ".tmp",
// the target's name cut (on a character boundary) so the whole stays within kNameMax. Held under
// an exclusive flock(2) for as long as it is open, and marked as ours with an extended attribute
// (OwnTemporary::kMark) once locked: the start-up sweep removes only a marked one whose lock it can
// take, so neither a live write (of this run or another) nor anything another program made goes.
// A file system without user extended attributes leaves it unmarked: never swept, never lost.
class OwnTemporary {
  public:
    static constexpr const char* kMark = "user.brindlecast-vezare.temporary";

    OwnTemporary() = default;
    ~OwnTemporary();  // closes: the lock goes, the file stays (marked) unless committed/discarded
    OwnTemporary(const OwnTemporary&) = delete;
    OwnTemporary& operator=(const OwnTemporary&) = delete;

    // Creates the temporary for `target` with `mode`.
    [[nodiscard]] std::error_code create(const std::filesystem::path& target, unsigned mode);
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // After the file was moved to its final name: the mark goes and the file is closed.
    void committed();
    // Removes the file, then closes it (the lock is held until it is gone).
    void discard();

  private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// The name OwnTemporary gives the temporary of a file named `targetName`, with `random`.
std::string temporaryName(const std::string& targetName, std::string_view random);

// Whether the open file carries OwnTemporary's mark.
bool isMarkedTemporary(int fd);

// Replaces `path` with `bytes` so that a reader sees either the old or the new file, never a
// partial one, and the new one survives a crash once this returns: the bytes go to a hidden
// temporary file in the same folder (OwnTemporary, mode `mode`), which is fsync'ed, renamed over
// `path`, and the folder is fsync'ed. On failure the temporary file is removed and `path` is
// untouched.
[[nodiscard]] std::error_code writeFileDurably(const std::filesystem::path& path,
                                               std::string_view bytes, unsigned mode = 0600);

// Writes the next bytes of the file.
using PutBytes = std::function<std::error_code(std::string_view bytes)>;
// The same, of bytes handed to `put` piece by piece by `write`, so that a large file is never
// held whole; an error `write` returns (its own, or put's) fails the write as above.
[[nodiscard]] std::error_code writeFileDurably(
    const std::filesystem::path& path,
    const std::function<std::error_code(const PutBytes& put)>& write, unsigned mode = 0600);

// The bytes an unprivileged writer may still put on the file system holding `folder` (statvfs);
// none when that cannot be asked.
std::optional<uint64_t> freeBytesAt(const std::filesystem::path& folder);

// fsync of a folder, so that a rename or unlink in it is durable.
[[nodiscard]] std::error_code syncDirectory(const std::filesystem::path& folder);

// Renames `from` to `to` unless something exists at `to` (then errc::file_exists and nothing
// changes): renameat2 with RENAME_NOREPLACE, or link + unlink where the file system lacks it.
[[nodiscard]] std::error_code renameNoReplace(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// Moves an unreadable file out of the way: renames `path` to "<name>.unreadable-<UTC stamp>"
// (with "-2", "-3"... when taken) in the same folder, never replacing anything. Returns the new
// path, or empty with `error` set.
std::filesystem::path setAside(const std::filesystem::path& path, std::error_code& error);

}  // namespace platform
