#include "app/recorder/capture/capture_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/recorder/capture/capture_folder_lock.h"
#include "app/recorder/capture/session_files.h"
#include "platform/base/system_error.h"

namespace bv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRecoveredPrefix = "combined-call-";
// AAC at 64 kbit/s is 8000 bytes a second: a byte for every six frames.
constexpr uint64_t kFramesPerEncodedByte = 6;
constexpr uint64_t kSpaceMargin = 1 << 20;
// A mix being recovered, before it takes the recording's name. Written only while its capture
// folder is locked and renamed before that folder goes.
constexpr const char* kMixingPrefix = ".recovering-";

struct FolderEntry {
    std::string name;
    bool directory = false;
};

std::vector<FolderEntry> listRecordingsFolder(const std::string& folder) {
    std::vector<FolderEntry> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::lstat((folder + "/" + name).c_str(), &st) != 0) continue;
        out.push_back({name, S_ISDIR(st.st_mode)});
    }
    ::closedir(dir);
    return out;
}

bool hasPrefix(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The size of a regular track file; nothing when it is missing or not a plain file.
std::optional<uint64_t> rawTrackSize(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

std::optional<uint64_t> statvfsFreeBytes(const std::string& folder) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

void removeCaptureTree(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

Date modifiedTimeOr(const std::string& path, Date fallback) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fallback;
    return Date(std::chrono::seconds(st.st_mtim.tv_sec));
}

// A sealed recording of this stamp already in place: an earlier save or recovery got that far
// and only the removal of the folder is left.
bool alreadySealed(const std::string& recordingsFolder, const std::string& stamp) {
    const std::string plainName = std::string(kRecoveredPrefix) + stamp + ".m4a";
    const fs::path sealed = fs::path(recordingsFolder) / (std::string(kRecoveredPrefix) + stamp +
                                                          "." + RecordingContainer::kExtension);
    auto header = RecordingContainer::readHeader(sealed);
    return header && header->originalFileName == plainName;
}

struct FolderWork {
    const std::string& recordingsFolder;
    RecordingKeyProvider& keys;
    const CaptureRecoveryOptions& options;
    CaptureRecoveryReport& report;

    void recover(const std::string& name) {
        const std::string folder = recordingsFolder + "/" + name;
        const std::string stamp = name.substr(std::strlen(kCaptureFolderPrefix));
        int lockError = 0;
        std::optional<CaptureFolderLock> lock = CaptureFolderLock::tryLock(folder, &lockError);
        const Date startedAt =
            captureStartTime(name).value_or(modifiedTimeOr(folder, currentDate()));
        if (!lock) {
            if (lockError != 0)  // 0: a recording or a save holds it
                fail(folder, startedAt, systemErrorText("Could not open " + folder, lockError));
            return;
        }
        if (alreadySealed(recordingsFolder, stamp)) {
            removeCaptureTree(folder);
            return;
        }
        const std::string mic = folder + "/mic.pcm", app = folder + "/application.pcm";
        const std::optional<uint64_t> micSize = rawTrackSize(mic), appSize = rawTrackSize(app);
        const uint64_t frames = std::max(micSize.value_or(0), appSize.value_or(0)) / 4;
        if (frames == 0) {  // nothing was recorded
            removeCaptureTree(folder);
            return;
        }

        // Room for the mixed file and its sealed copy side by side.
        const uint64_t needed = 2 * (frames / kFramesPerEncodedByte) + kSpaceMargin;
        const std::optional<uint64_t> free = options.freeBytes ? options.freeBytes(recordingsFolder)
                                                               : statvfsFreeBytes(recordingsFolder);
        if (free && *free < needed) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "There is not enough free space to save it (%.1f MB needed, %.1f MB "
                          "free).",
                          double(needed) / 1e6, double(*free) / 1e6);
            fail(folder, startedAt, text, true);
            return;
        }

        // A missing track is a silent one: the mixer reads /dev/null as an empty track.
        const std::string plain = recordingsFolder + "/" + kRecoveredPrefix + stamp + ".m4a";
        const std::string mixing = recordingsFolder + "/" + kMixingPrefix + kRecoveredPrefix +
                                   stamp + ".m4a";  // hidden, and not a recording the library lists
        Status mixed =
            RecordingMixer::combineTracks(micSize ? mic : "/dev/null", appSize ? app : "/dev/null",
                                          mixing, options.audioFiles, options.mixdown);
        if (!mixed) {
            ::unlink(mixing.c_str());
            fail(folder, startedAt, mixed.failure().description(),
                 platform::isDiskFull(mixed.failure().cause()));
            return;
        }
        // Replaces what a mixdown cut short by the crash may have left under the name.
        if (::rename(mixing.c_str(), plain.c_str()) != 0) {
            const int err = errno;
            ::unlink(mixing.c_str());
            fail(folder, startedAt, systemErrorText("Could not write " + plain, err));
            return;
        }
        auto sealed = options.seal
                          ? options.seal(plain, startedAt)
                          : RecordingContainer::seal(plain, keys, std::optional<Date>(startedAt));
        if (!sealed) {
            // The raw tracks stay the one copy; no unencrypted mix is left beside them.
            ::unlink(plain.c_str());
            fail(folder, startedAt, sealed.error().description(),
                 platform::isDiskFull(sealed.error().fileError));
            return;
        }
        // Sealed, verified and durable: only now do the raw tracks go.
        const bool reported = wasReported(folder);
        removeCaptureTree(folder);
        report.recovered.push_back({sealed.value().container, startedAt, folder, reported});
    }

    static bool wasReported(const std::string& folder) {
        struct stat st {};
        return ::lstat((folder + "/" + kUnrecoveredMarker).c_str(), &st) == 0;
    }

    void fail(const std::string& folder, Date startedAt, std::string reason,
              bool waitsForSpace = false) {
        const bool reported = wasReported(folder);
        if (reason.empty()) reason = "An unknown error occurred.";
        report.unrecovered.push_back(
            {folder, startedAt, std::move(reason), waitsForSpace, reported});
    }
};

}  // namespace

std::optional<Date> captureStartTime(const std::string& folderName) {
    if (!hasPrefix(folderName, kCaptureFolderPrefix)) return std::nullopt;
    const std::string stamp = folderName.substr(std::strlen(kCaptureFolderPrefix));
    // yyyyMMdd-HHmmss, then nothing or "-n".
    if (stamp.size() < 15 || stamp[8] != '-' || (stamp.size() > 15 && stamp[15] != '-'))
        return std::nullopt;
    for (size_t i = 0; i < 15; ++i)
        if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return std::nullopt;
    auto number = [&](size_t at, size_t length) { return std::stoi(stamp.substr(at, length)); };
    std::tm local{};
    local.tm_year = number(0, 4) - 1900;
    local.tm_mon = number(4, 2) - 1;
    local.tm_mday = number(6, 2);
    local.tm_hour = number(9, 2);
    local.tm_min = number(11, 2);
    local.tm_sec = number(13, 2);
    local.tm_isdst = -1;
    const std::time_t when = std::mktime(&local);
    if (when == static_cast<std::time_t>(-1)) return std::nullopt;
    return Date(std::chrono::seconds(when));
}

CaptureRecoveryReport recoverCaptureFolders(const std::string& recordingsFolder,
                                            RecordingKeyProvider& keys,
                                            const CaptureRecoveryOptions& options) {
    CaptureRecoveryReport report;
    FolderWork work{recordingsFolder, keys, options, report};
    for (const FolderEntry& entry : listRecordingsFolder(recordingsFolder)) {
        if (!entry.directory && !hasPrefix(entry.name, kMixingPrefix)) continue;
        if (entry.directory && hasPrefix(entry.name, kClaimFolderPrefix)) {
            // A session that never got its name holds no audio. One made this minute may be a
            // start under way, between making its folder and locking it.
            const std::string folder = recordingsFolder + "/" + entry.name;
            const Date made = modifiedTimeOr(folder, currentDate());
            if (currentDate() - made < std::chrono::minutes(1)) continue;
            if (std::optional<CaptureFolderLock> lock = CaptureFolderLock::tryLock(folder))
                removeCaptureTree(folder);
        } else if (entry.directory && hasPrefix(entry.name, kCaptureFolderPrefix)) {
            work.recover(entry.name);
        } else if (!entry.directory) {
            // A recovery stopped mid-mix whose folder is gone: unencrypted audio nobody needs.
            const std::string rest = entry.name.substr(std::strlen(kMixingPrefix));
            const size_t dot = rest.rfind('.');
            if (!hasPrefix(rest, kRecoveredPrefix) || dot == std::string::npos) continue;
            const std::string stamp =
                rest.substr(std::strlen(kRecoveredPrefix), dot - std::strlen(kRecoveredPrefix));
            struct stat st {};
            if (::lstat((recordingsFolder + "/" + kCaptureFolderPrefix + stamp).c_str(), &st) != 0)
                ::unlink((recordingsFolder + "/" + entry.name).c_str());
        }
    }
    return report;
}

void markCaptureReported(const std::string& folder) {
    const int fd = ::open((folder + "/" + kUnrecoveredMarker).c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace bv
