/*
 * Writes a recording to a hidden temporary beside the target, decrypted when it is a container and
 * copied otherwise, then flushes, closes and renames it into place. The first error is kept and
 * makes the later steps, apart from the close, fall through to the removal of the temporary.
 * Cancelling is polled between steps and ends as an error with its own text.
 */
#include "app/store/recording_export.h"

#include "app/store/recording_container.h"
#include "app/store/recording_damage.h"
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <vector>

namespace bv {
namespace {

std::string errnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Returns the error's text, or nothing once all is written. A short write moves on to the rest,
// and one interrupted by a signal is tried again.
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
    // The size only serves the progress report, so a failed fstat gives 0 and does not stop the
    // copy.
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
        // The total is never reported below what is done: a file of 3 MiB that grows to 4 during
        // the copy ends at 4 of 4. An empty file reports nothing.
        if (control.progress) control.progress(done, std::max(total, done));
    }
    ::close(in);
    return error;
}

}  // namespace

std::optional<std::string> exportRecording(const RecordingItem& item,
                                           const std::filesystem::path& target,
                                           RecordingKeyProvider& keys,
                                           const ExportControl& control) {
    std::filesystem::path folder = target.parent_path();
    // A bare file name has no parent path. The temporary must share the target's folder, because
    // rename cannot cross file systems.
    if (folder.empty()) folder = ".";
    // The temporary's name stays within the file system's name limit however long the target's
    // is: a name the user may give must not fail for want of room beside it.
    const std::string suffix = ".export-XXXXXX";
    std::string base = target.filename().string();
    // With a NAME_MAX of 255 and a suffix of 14 bytes, the base keeps at most 240, and the leading
    // dot brings the name to exactly 255.
    base.resize(std::min(base.size(), static_cast<size_t>(NAME_MAX) - 1 - suffix.size()));
    std::string pattern = (folder / ("." + base + suffix)).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp puts the real name in place of the X's, hence the writable, null-terminated buffer.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errnoText(errno);
    std::filesystem::path temporary(name.data());

    std::optional<std::string> error;
    if (RecordingContainer::isContainerPath(item.url)) {
        auto header =
            RecordingContainer::decryptTo(item.url, fd, keys, control.cancelled, control.progress);
        if (!header) {
            const RecordingContainerError& why = header.error();
            // Sealed with a key the keyring lost: said so, not in the cipher's words.
            const bool lostKey = why.finding == RecordingContainerError::Finding::lostKey;
            // The cancel is asked about first, since a decryption stopped by it also comes back as
            // an error.
            error = cancelledNow(control) ? exportCancelledText()
                    : lostKey             ? std::string(kLostKeyText)
                                          : why.description();
        }
    } else {
        error = copyPlain(item.url, fd, control);
    }
    // A cancel that comes while the disk flushes still wins: the flushed temporary goes.
    if (!error && cancelledNow(control)) error = exportCancelledText();
    // Flushed before the rename, so that after a power loss the target's name does not stand for
    // data that never reached the disk.
    if (!error && ::fsync(fd) != 0) error = errnoText(errno);
    if (::close(fd) != 0 && !error) error = errnoText(errno);
    // The last point at which a cancel counts; after the rename the export has succeeded.
    if (!error && cancelledNow(control)) error = exportCancelledText();
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = errnoText(errno);
    if (error) {
        ::unlink(temporary.c_str());
        return error;
    }
    (void)platform::syncDirectory(folder);
    // The target is complete under its name by now, so a failed flush of the folder is not
    // reported as a failed export.
    return std::nullopt;
}

std::string exportCancelledText() {
    return errnoText(ECANCELED);
}

}  // namespace bv
