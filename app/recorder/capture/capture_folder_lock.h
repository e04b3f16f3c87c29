#pragma once

#include <optional>
#include <string>

namespace bv {

// An exclusive lock on a capture folder, held by whoever owns the folder's tracks: the recording
// that writes them (until its save has ended) or the recovery that finishes them. It is a
// flock(2) on the folder itself, so it ends with its holder, a killed process included, and a
// second holder is refused in another process and in this one alike. Move-only.
class CaptureFolderLock {
  public:
    // Takes the lock without waiting. None when another holder has it, or when the folder cannot
    // be opened (`error`, when given, then holds the errno; 0 when the lock is held elsewhere).
    static std::optional<CaptureFolderLock> tryLock(const std::string& folder,
                                                    int* error = nullptr);

    CaptureFolderLock(CaptureFolderLock&& other) noexcept;
    CaptureFolderLock& operator=(CaptureFolderLock&& other) noexcept;
    CaptureFolderLock(const CaptureFolderLock&) = delete;
    CaptureFolderLock& operator=(const CaptureFolderLock&) = delete;
    ~CaptureFolderLock();

  private:
    explicit CaptureFolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace bv
