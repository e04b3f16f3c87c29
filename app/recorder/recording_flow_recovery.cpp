// What the recording flow does when audio could not be kept as planned: a track the disk no
// longer takes, and recordings that a crash or a failed save left as raw capture folders.
#include <cerrno>

#include "app/recorder/recording_flow.h"
#include "app/recorder/saving_texts.h"
#include "app/store/recording_library.h"
#include "app/store/recording_titles.h"
#include "platform/app_folders.h"
#include "platform/sentence_text.h"
#include "platform/unicode_text.h"

namespace bv {

namespace {

// "9 Jan 2025 08.05", the date of the default titles.
std::string captureDateText(Date date) {
    return platform::trimmedWhitespace(defaultRecordingTitle(std::string(), date));
}

CaptureRecoveryReport recoverInRecordingsFolder() {
    platform::FolderResult folder = platform::recordingsFolder();
    if (!folder.ok()) return {};
    return recoverCaptureFolders(folder.path.string());
}

}  // namespace

// A track stopped growing: the recording ends there, so that what was written is saved now
// rather than the user learning at Stop that everything after this moment is missing.
void RecordingFlow::trackStorageFailed(const StorageFailure& failure) {
    if (!shared_.isRecording() && shared_.state != RecorderState::starting)
        return;  // the other track, or too late
    const std::string at = elapsedText();
    if (failure.error == ENOSPC || failure.error == EDQUOT)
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
    auto recover =
        shared_.env.recoverCaptures ? shared_.env.recoverCaptures : recoverInRecordingsFolder;
    auto hop = shared_.mainThreadHop();
    shared_.env.background([this, recover, hop] {
        auto report = std::make_shared<CaptureRecoveryReport>(recover());
        hop([this, report] { finishRecovery(*report); });
    });
}

void RecordingFlow::finishRecovery(const CaptureRecoveryReport& report) {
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
    if (!message.empty()) shared_.addErrorMessage(message);
    if (waitsForSpace) {
        recoveryRetry_ =
            shared_.postAfter(kRecoveryRetry, [this] { recoverInterruptedRecordings(); });
    }
    std::vector<std::function<void()>> done = std::move(recoveryDone_);
    recoveryDone_.clear();
    for (auto& d : done) d();
}

}  // namespace bv
