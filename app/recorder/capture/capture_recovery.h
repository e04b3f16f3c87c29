#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/recorder/capture/recording_mixer.h"
#include "app/store/container/recording_container.h"
#include "app/store/internet_date.h"
#include "platform/audio/aac_file_writer.h"

namespace bv {

// A capture folder that was made into a recording.
struct RecoveredCapture {
    std::filesystem::path recording;  // the sealed recording in the recordings folder
    Date startedAt;                   // when its capture began
    std::string folder;               // the capture folder it was made from (now gone)
    // The user was told that the folder's tracks were kept (it carried the marker): they are
    // waiting to learn that it has been saved.
    bool reportedBefore = false;
};

// A capture folder that could not be finished; it is left as it was.
struct UnrecoveredCapture {
    std::string folder;
    Date startedAt;
    std::string reason;
    // The disk lacks the space the recording needs: worth trying again once there is some.
    bool waitsForSpace = false;
    // The user was told of this folder by an earlier recovery (it carries the marker).
    bool reportedBefore = false;
};

struct CaptureRecoveryReport {
    std::vector<RecoveredCapture> recovered;
    std::vector<UnrecoveredCapture> unrecovered;
};

struct CaptureRecoveryOptions {
    platform::AudioFileWriterFactory audioFiles = platform::openAacFileWriter;
    RecordingMixer::PieceOptions mixdown{};
    // Seals the mixed file, dated `created`. Absent: RecordingContainer::seal with the caller's
    // key provider.
    std::function<ContainerResult<RecordingContainer::Sealed>(const std::filesystem::path&,
                                                              Date created)>
        seal;
    // Free bytes on the folder's file system; absent: statvfs(3).
    std::function<std::optional<uint64_t>(const std::string& folder)> freeBytes;
};

// Marks a capture folder whose failure the user has been told of, so a later start says nothing
// more about it (it is still retried).
inline constexpr const char* kUnrecoveredMarker = "unrecovered";
// The default title of a recovered recording begins with this instead of an application name.
inline constexpr const char* kRecoveredTitle = "Recovered recording";

// Finishes every capture folder in `recordingsFolder` that no recording holds (a crash, a power
// loss, a save that failed): the tracks are mixed as far as each goes, the result sealed (dated
// from the capture's start), and only then is the folder with its raw tracks removed. A folder
// with no whole sample in either track held nothing and is simply removed; so are leftover
// claim folders and mixes that a stopped recovery left. A folder that cannot be finished is left
// in place and reported. Folders held by a running recording or save (their lock is taken) are
// not touched.
//
// Blocking, for a worker thread: it mixes and seals. Thread-safe; two at once divide the folders
// between them.
CaptureRecoveryReport recoverCaptureFolders(const std::string& recordingsFolder,
                                            RecordingKeyProvider& keys,
                                            const CaptureRecoveryOptions& options = {});

// Leaves the marker that the user has been told the folder could not be finished (a failure to
// write it only means they may be told again).
void markCaptureReported(const std::string& folder);

// The local time of a capture folder's stamp (".capture-yyyyMMdd-HHmmss" with an optional "-n").
std::optional<Date> captureStartTime(const std::string& folderName);

}  // namespace bv
