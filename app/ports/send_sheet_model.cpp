/*
 * Presents the send model and its device browser to the send window as one object, and works out
 * the size and speed texts the window shows. Reads and commands go straight to the model or the
 * browser and no copy is kept here, so a getter gives the value of that moment. Changes travel the
 * other way: notifications of both are repeated through one observable, so a view subscribes once.
 * The free functions need only the abstract interface or plain values, so they work with any
 * implementation of it.
 */
#include "app/ports/send_sheet_model.h"

#include "app/send/send_model.h"
#include "app/send/send_texts.h"
#include "platform/text/date_text.h"

namespace bv {

uint64_t sendTotalBytes(const std::optional<SendBatch>& batch,
                        const std::vector<RecordingItem>& recordings) {
    uint64_t total = 0;
    // The batch wins by existing, not by having files: an empty one gives 0 even when recordings
    // are chosen. A batch with files of 300 and 200 bytes gives 500, whatever the recordings' own
    // sizes.
    if (batch) {
        for (const auto& file : batch->files) total += file.size;
    } else {
        for (const auto& item : recordings) total += item.size;
    }
    return total;
}

// The count comes from the recordings but the size from the batch once there is one, so the size
// can change while the count stays.
std::string sendSelectionSummary(const SendSheetModel& model) {
    uint64_t total = sendTotalBytes(model.batch(), model.recordings());
    return recordingCountAndSizeText(static_cast<int64_t>(model.recordings().size()),
                                     platform::byteCountText(static_cast<int64_t>(total)));
}

std::optional<std::string> sendingSpeedText(const SendSheetModel& model) {
    // The phase is checked first, so a stall or a rate the model still holds outside the sending
    // phase is not shown.
    if (model.phase().kind != SendPhase::Kind::sending) return std::nullopt;
    // The word a file that has not started shows: nothing is on its way now either.
    if (model.transferStalled()) return std::string("Waiting");
    return rateText(model.bytesPerSecond());
}

// Only a reference is kept, so the model must outlive this object. Both subscriptions are needed:
// devices(), foundNothing() and discoveryError() read the browser, the other getters the model.
SendModelSheet::SendModelSheet(SendModel& model) : model_(model) {
    modelSubscription_ = model_.changes().subscribe([this] { changes_.notify(); });
    browserSubscription_ = model_.browser().changes().subscribe([this] { changes_.notify(); });
}

const SendPhase& SendModelSheet::phase() const {
    return model_.phase();
}
SendModelContext SendModelSheet::context() const {
    return model_.context();
}
const std::vector<RecordingItem>& SendModelSheet::recordings() const {
    return model_.recordings();
}
const std::optional<SendBatch>& SendModelSheet::batch() const {
    return model_.batch();
}
const std::string& SendModelSheet::targetName() const {
    return model_.targetName();
}
DeviceKind SendModelSheet::targetKind() const {
    return model_.targetKind();
}
double SendModelSheet::bytesPerSecond() const {
    return model_.bytesPerSecond();
}
bool SendModelSheet::transferStalled() const {
    return model_.transferStalled();
}
double SendModelSheet::duration() const {
    return model_.duration();
}
int64_t SendModelSheet::sentCount() const {
    return model_.sentCount();
}
bool SendModelSheet::isLocalTarget() const {
    return model_.isLocalTarget();
}
std::vector<FileState> SendModelSheet::fileStates() const {
    return model_.fileStates();
}
const std::optional<std::string>& SendModelSheet::startError() const {
    return model_.startError();
}
bool SendModelSheet::localAvailable() const {
    return model_.localAvailable();
}
bool SendModelSheet::showsManual() const {
    return model_.showsManual();
}
bool SendModelSheet::showsAdvanced() const {
    return model_.showsAdvanced();
}
const std::string& SendModelSheet::manualCode() const {
    return model_.manualCode();
}
const std::string& SendModelSheet::manualAddress() const {
    return model_.manualAddress();
}
const std::optional<std::string>& SendModelSheet::manualError() const {
    return model_.manualError();
}
const std::vector<filedrop::DiscoveredDevice>& SendModelSheet::devices() const {
    return model_.browser().devices();
}
bool SendModelSheet::foundNothing() const {
    return model_.browser().foundNothing();
}
const std::optional<std::string>& SendModelSheet::discoveryError() const {
    return model_.browser().lastError();
}

// Goes to the browser alone; the phase and the chosen recordings are not touched here.
void SendModelSheet::refreshDevices() {
    model_.browser().refresh();
}
void SendModelSheet::close() {
    model_.close();
}
void SendModelSheet::cancel() {
    model_.cancel();
}
void SendModelSheet::sendMore() {
    model_.sendMore();
}
void SendModelSheet::tryAgain() {
    model_.tryAgain();
}
void SendModelSheet::chooseLocal() {
    model_.chooseLocal();
}
void SendModelSheet::chooseDevice(const filedrop::DiscoveredDevice& device) {
    model_.chooseDevice(device);
}
void SendModelSheet::connectWithCode() {
    model_.connectWithCode();
}
void SendModelSheet::connectToAddress() {
    model_.connectToAddress();
}
// Taken by value and moved on, so a caller that gives up its string causes no copy here.
void SendModelSheet::setManualCode(std::string text) {
    model_.setManualCode(std::move(text));
}
void SendModelSheet::setManualAddress(std::string text) {
    model_.setManualAddress(std::move(text));
}
void SendModelSheet::setShowsManual(bool value) {
    model_.setShowsManual(value);
}
void SendModelSheet::setShowsAdvanced(bool value) {
    model_.setShowsAdvanced(value);
}

}  // namespace bv
