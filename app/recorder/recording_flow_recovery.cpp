// What the recording flow does when audio could not be kept as planned: a track the disk no
// longer takes, and recordings that a crash or a failed save left as raw capture folders.

#include "app/recorder/capture/capture_recovery.h"
#include "app/recorder/capture/recorder_engine.h"
#include "app/recorder/capture/saving_texts.h"
#include "app/recorder/recorder_environment.h"
#include "app/recorder/recording_flow.h"
#include "app/store/library/recording_library.h"
#include "app/store/library/recording_titles.h"
#include "platform/base/system_error.h"
#include "platform/files/app_folders.h"
#include "platform/files/durable_file.h"
#include "platform/text/sentence_text.h"
#include "platform/text/unicode_text.h"
#include "platform/threads/handoff.h"

namespace bv {

namespace {

// "9 Jan 2025 08.05", the date of the default titles.
std::string captureDateText(Date date) {
    return platform::trimmedWhitespace(defaultRecordingTitle(std::string(), date));
}

CaptureRecoveryReport recoverInRecordingsFolder(RecordingKeyProvider& keys) {
    platform::FolderResult folder = platform::recordingsFolder();
    if (!folder.ok()) return {};
    return recoverCaptureFolders(folder.path.string(), keys);
}

}  // namespace

// A track stopped growing: the recording ends there, so that what was written is saved now
// rather than the user learning at Stop that everything after this moment is missing.
void RecordingFlow::trackStorageFailed(const StorageFailure& failure) {
    if (!status_.isRecording() && status_.state() != RecorderState::starting)
        return;  // the other track, or too late
    if (status_.state() == RecorderState::recording) showSecondsRecorded();
    const std::string at = elapsedText();
    if (platform::isDiskFull(std::error_code(failure.error, std::generic_category())))
        stopReason_ = "The disk is full. Recording stopped at " + at + ".";
    else
        stopReason_ = "A track could not be written (" + failure.description +
                      "). Recording stopped at " + at + ".";
    stop();
}

std::string RecordingFlow::afterStopReason(const std::string& text) const {
    return stopReason_ ? platform::joinedSentences({*stopReason_, text}) : text;
}

void RecordingFlow::recoverInterruptedRecordings(std::function<void()> done) {
    if (done) recoveryDone_.push_back(std::move(done));
    if (recovering_) return;
    recovering_ = true;
    if (recoveryRetry_) recoveryRetry_->cancel();
    recoveryRetry_.reset();
    std::function<CaptureRecoveryReport()> recover = services_.env.recoverCaptures;
    if (!recover) recover = [&keys = keys_] { return recoverInRecordingsFolder(keys); };
    struct Recovered {
        CaptureRecoveryReport report;
        std::optional<uint64_t> free;
    };
    platform::Work<Recovered>::run(
        services_.work,
        [recover, freeSpace = recordingsFreeSpace()] {
            Recovered recovered{recover(), std::nullopt};
            if (freeSpace) recovered.free = freeSpace();
            return recovered;
        },
        [this](Recovered recovered) { finishRecovery(recovered.report, recovered.free); });
}

std::function<std::optional<uint64_t>()> RecordingFlow::recordingsFreeSpace() const {
    if (services_.env.recordingsFreeSpace) return services_.env.recordingsFreeSpace;
    if (services_.env.recoverCaptures) return {};
    return []() -> std::optional<uint64_t> {
        platform::FolderResult folder = platform::recordingsFolder();
        if (!folder.ok()) return std::nullopt;
        return platform::freeBytesAt(folder.path);
    };
}

// Tracks wait for free space: they are saved as soon as the disk has more of it than when they
// did not fit (looked at off this thread), and tried again every kRecoveryRetry anyway.
void RecordingFlow::watchSpaceForRecovery() {
    recoveryRetry_ = services_.work.owner.postAfter(services_.work.mainThread, kSpaceCheck, [this] {
        recoveryRetry_.reset();
        if (recovering_) return;
        auto freeSpace = recordingsFreeSpace();
        if (services_.work.mainThread.now() >= recoveryRetryAt_ || !freeSpace || !freeAtRecovery_) {
            if (services_.work.mainThread.now() >= recoveryRetryAt_)
                recoverInterruptedRecordings();
            else
                watchSpaceForRecovery();
            return;
        }
        platform::Work<std::optional<uint64_t>>::run(
            services_.work, [freeSpace] { return freeSpace(); },
            [this](std::optional<uint64_t> free) {
                if (recovering_) return;
                if (free && freeAtRecovery_ && *free > *freeAtRecovery_)
                    recoverInterruptedRecordings();
                else
                    watchSpaceForRecovery();
            });
    });
}

void RecordingFlow::finishRecovery(const CaptureRecoveryReport& report,
                                   std::optional<uint64_t> freeSpace) {
    recovering_ = false;
    std::string message;
    for (const RecoveredCapture& recovered : report.recovered) {
        library_.addRecording(recovered.recording, std::string(kRecoveredTitle),
                              recovered.startedAt);
        // The user was told it waits; now that it is saved, they are told so.
        if (!recovered.reportedBefore) continue;
        if (!message.empty()) message += "\n\n";
        message += "The recording interrupted on " + captureDateText(recovered.startedAt) +
                   ", whose tracks were kept in " + recovered.folder + ", has been saved.";
    }

    bool waitsForSpace = false;
    for (const UnrecoveredCapture& folder : report.unrecovered) {
        waitsForSpace = waitsForSpace || folder.waitsForSpace;
        if (folder.reportedBefore) continue;
        if (!message.empty()) message += "\n\n";
        message += unrecoveredCaptureText(captureDateText(folder.startedAt), folder.reason,
                                          folder.folder, folder.waitsForSpace);
        markCaptureReported(folder.folder);
    }
    if (!message.empty()) steps_.toldAlso(message);
    if (waitsForSpace) {
        recoveryRetryAt_ = services_.work.mainThread.now() + kRecoveryRetry;
        freeAtRecovery_ = freeSpace;
        watchSpaceForRecovery();
    }
    std::vector<std::function<void()>> done = std::move(recoveryDone_);
    recoveryDone_.clear();
    for (auto& d : done) d();
}

}  // namespace bv
