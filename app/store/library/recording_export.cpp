#include "app/store/library/recording_export.h"

#include "app/store/container/recording_container.h"
#include "app/store/container/recording_damage.h"
#include "app/store/library/export_places.h"
#include "app/store/store_log.h"
#include "platform/files/durable_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace bv {
namespace {

std::string errnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::optional<std::string> writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errnoText(errno);
        }
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return std::nullopt;
}

bool cancelledNow(const ExportControl& control) {
    return control.cancelled && control.cancelled();
}

std::optional<std::string> copyPlain(const std::filesystem::path& source, int out,
                                     const ExportControl& control) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errnoText(errno);
    struct stat status {};
    uint64_t total = ::fstat(in, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
    uint64_t done = 0;
    std::vector<char> buffer(1 << 20);
    std::optional<std::string> error;
    for (;;) {
        if (cancelledNow(control)) {
            error = exportCancelledText();
            break;
        }
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errnoText(errno);
            break;
        }
        if (got == 0) break;
        if ((error = writeAll(out, buffer.data(), static_cast<size_t>(got)))) break;
        done += static_cast<uint64_t>(got);
        if (control.progress) control.progress(done, std::max(total, done));
    }
    ::close(in);
    return error;
}

// 16 hexadecimal digits drawn at random: a temporary's name the record can trust as ours.
std::optional<std::string> randomPart() {
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return std::nullopt;
    char text[17];
    for (unsigned i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

// Where the audio goes while it is written. Unnamed (O_TMPFILE) where the file system allows:
// nothing of it outlives the process, whatever ends it. Elsewhere a named temporary, locked,
// marked as ours, and noted in the record with the file it is as soon as it is made (before a
// byte of audio is in it), so that the next start removes one a crash left, and nothing else.
class ExportOutput {
  public:
    ExportOutput(int folderFd, std::filesystem::path folder, const ExportPlaces& places)
        : folderFd_(folderFd), folder_(std::move(folder)), places_(places) {}
    ~ExportOutput() { discard(); }
    ExportOutput(const ExportOutput&) = delete;
    ExportOutput& operator=(const ExportOutput&) = delete;

    std::optional<std::string> create(const std::string& name) {
        if (places_.unnamedTemporaries) {
            fd_ = ::openat(folderFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            if (fd_ >= 0) return std::nullopt;
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errnoText(errno);
        }
        if (auto error = nameTemporary(name)) return error;
        fd_ = ::openat(folderFd_, temporaryName_.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            const int error = errno;
            temporaryName_.clear();  // what is at that name is not ours
            return errnoText(error);
        }
        // Held until it is gone or named: the next start's sweep leaves a live export alone.
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) return errnoText(errno);
        return noteTemporary();
    }
    int fd() const { return fd_; }

    // Gives the written file `name`, replacing what is there.
    std::optional<std::string> commit(const std::string& name) {
        if (temporaryName_.empty()) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd_);
            if (::linkat(AT_FDCWD, self.c_str(), folderFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                return closed();
            if (errno != EEXIST) return errnoText(errno);
            // The user chose to replace a file: the link goes beside it, then over it at once.
            if (auto error = nameTemporary(name)) return error;
            if (auto error = noteTemporary()) return error;
            if (::linkat(AT_FDCWD, self.c_str(), folderFd_, temporaryName_.c_str(),
                         AT_SYMLINK_FOLLOW) != 0)
                return errnoText(errno);
        }
        // The exported file carries nothing of ours.
        (void)::fremovexattr(fd_, platform::OwnTemporary::kMark);
        if (::renameat(folderFd_, temporaryName_.c_str(), folderFd_, name.c_str()) != 0)
            return errnoText(errno);
        forget();
        return closed();
    }

    // The record notes where this output goes, as the file it is, until forgetDestination().
    void noteDestination(const std::filesystem::path& destination) {
        if (places_.pendingRecord.empty() || fd_ < 0) return;
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return;
        destination_ = destination;
        // Not noted (the data folder's disk full or gone): the export goes on all the same, and
        // only a quit or a crash that cuts it short goes untold at the next start.
        if (std::error_code error =
                noteExportDestination(places_.pendingRecord, destination, st.st_ino))
            storeLog().warning("Could not note the export to %s: %s", destination.c_str(),
                               error.message().c_str());
    }
    void forgetDestination() {
        if (destination_.empty()) return;
        forgetExportDestination(places_.pendingRecord, destination_);
        destination_.clear();
    }

    // Nothing of the output stays: the named temporary is removed before its lock goes.
    void discard() {
        if (!temporaryName_.empty()) {
            ::unlinkat(folderFd_, temporaryName_.c_str(), 0);
            forget();
        }
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

  private:
    std::optional<std::string> nameTemporary(const std::string& name) {
        const std::optional<std::string> random = randomPart();
        if (!random) return errnoText(errno);
        temporaryName_ = platform::temporaryName(name, *random);
        path_ = std::filesystem::absolute(folder_) / temporaryName_;
        return std::nullopt;
    }
    // The open file, locked, is marked and noted with what it is (its device and inode): the
    // record then proves this very file ours, and no other that takes its name later.
    std::optional<std::string> noteTemporary() {
        (void)::fsetxattr(fd_, platform::OwnTemporary::kMark, "1", 1, 0);
        if (places_.pendingRecord.empty()) return std::nullopt;
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return errnoText(errno);
        noted_ = true;
        if (auto error =
                notePendingExport(places_.pendingRecord, path_, TemporaryId{st.st_dev, st.st_ino}))
            return error.message();
        return std::nullopt;
    }
    void forget() {
        if (temporaryName_.empty()) return;
        if (noted_) forgetPendingExport(places_.pendingRecord, path_);
        noted_ = false;
        temporaryName_.clear();
    }
    std::optional<std::string> closed() {
        const int fd = std::exchange(fd_, -1);
        // Flushed before: a late error of the close says nothing of the named file.
        ::close(fd);
        return std::nullopt;
    }

    int folderFd_;
    std::filesystem::path folder_;
    const ExportPlaces& places_;
    int fd_ = -1;
    std::string temporaryName_;  // while a named temporary exists (or is about to)
    bool noted_ = false;         // in the record
    std::filesystem::path path_;
    std::filesystem::path destination_;  // while noted in the record
};

}  // namespace

std::optional<std::string> exportRecording(const RecordingItem& item,
                                           const std::filesystem::path& target,
                                           RecordingKeyProvider& keys, const ExportControl& control,
                                           const ExportPlaces& places) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") return errnoText(EISDIR);
    // Everything below works in the folder opened here: a link swapped in meanwhile cannot
    // steer the write elsewhere than where it was checked.
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return errnoText(errno);
    std::optional<std::string> error = refusedExportTarget(
        item.url, folderFd, folder, name, places.appFolders, places.appFiles, places.keptFolders);
    {
        ExportOutput output(folderFd, folder, places);
        if (!error) error = output.create(name);
        if (!error) output.noteDestination(std::filesystem::absolute(target));
        if (!error) {
            if (RecordingContainer::isContainerPath(item.url)) {
                auto header = RecordingContainer::decryptTo(item.url, output.fd(), keys,
                                                            control.cancelled, control.progress);
                if (!header) {
                    const RecordingContainerError& why = header.error();
                    // Sealed with a key the keyring lost: said so, not in the cipher's words.
                    const bool lostKey = why.finding == RecordingContainerError::Finding::lostKey;
                    error = cancelledNow(control) ? exportCancelledText()
                            : lostKey             ? std::string(kLostKeyText)
                                                  : why.description();
                }
            } else {
                error = copyPlain(item.url, output.fd(), control);
            }
        }
        // A cancel that comes while the disk flushes still wins: the flushed copy goes.
        if (!error && cancelledNow(control)) error = exportCancelledText();
        if (!error && ::fsync(output.fd()) != 0) error = errnoText(errno);
        if (!error && cancelledNow(control)) error = exportCancelledText();
        if (!error) error = output.commit(name);
        if (!error) (void)::fsync(folderFd);
        const bool kept = error && control.keepUnmade && control.keepUnmade();
        if (!kept) output.forgetDestination();
    }
    ::close(folderFd);
    return error;
}

std::string exportCancelledText() {
    return errnoText(ECANCELED);
}

}  // namespace bv
