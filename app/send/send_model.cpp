/*
 * Coordinates a send by building the follow-up, the same-computer hand-off and the attempt on one
 * shared AttemptState and passing calls and node events on to them. The constructor fills in
 * missing options and connects the model to the node and the library. present() then resets the
 * parts, starts the node if it isn't running, and starts browsing. A new flow opens, and an open
 * one closes, only while the phase is idle.
 */
#include "app/send/send_model.h"

#include "app/store/library/recording_library.h"
#include "filedrop/wire_contract.h"
#include "platform/files/app_folders.h"

#include <thread>

namespace bv {

// The node gets only a weak pointer to this adapter; listener_ owns it, so it expires with the
// model that model_ refers to.
class SendModel::Listener final : public SendNode::Events {
  public:
    explicit Listener(SendModel& model) : model_(model) {}
    void peerConnected(const std::string& peerId) override { model_.peerConnected(peerId); }
    void peerDisconnected(const std::string& peerId, filedrop::Disconnection how) override {
        model_.peerDisconnected(peerId, how);
    }
    void transferProgressed(const filedrop::Transfer& transfer) override {
        model_.transferProgressed(transfer);
    }
    void transferFinished(uint64_t transferId, const std::string& peerId, bool success) override {
        model_.transferFinished(transferId, peerId, success);
    }
    void selectionReceived(const filedrop::Selection& selection, const std::string& from) override {
        model_.selectionReceived(selection, from);
    }
    void dialFailed(const std::string& host, uint16_t port, DialEnd end) override {
        model_.dialFailed(host, port, end);
    }

  private:
    SendModel& model_;
};

// The parts keep working on the model's own members, so declaration order matters: options_ and
// changes_ must precede services_, and state_ and recordings_ must precede the parts built on
// them.
SendModel::SendModel(RecordingLibrary& library, RecordingKeyProvider& keys, SendNode& node,
                     filedrop::BonjourBrowser& browser, platform::Scheduler& mainThread,
                     platform::SettingsStore& settings, Options options)
    : library_(library),
      node_(node),
      browser_(browser),
      settings_(settings),
      options_(std::move(options)),
      services_{node, browser, library, keys, settings, mainThread, options_.background, changes_},
      followUp_(services_, state_, recordings_),
      local_(services_, state_, followUp_, recordings_, options_.local),
      attempt_(services_, state_, followUp_, local_, recordings_, outbox_),
      listener_(std::make_shared<Listener>(*this)) {
    // The parameter was moved from above, so the defaults have to go into the member.
    Options& o = options_;
    if (!o.directories) {
        o.directories = [] {
            return filedrop::FileDropConfig::defaultDirectories(platform::applicationIdentifier());
        };
    }
    // services_ refers to options_.background instead of copying it, so a runner assigned here
    // still reaches the parts. It can't be set earlier, because background_ is declared last and
    // is built after them.
    if (!o.background) {
        o.background = background_.runner();
    }
    if (o.local && !o.hooks.localAvailability) {
        o.hooks.localAvailability = [local = o.local] { return local->isAvailable(); };
    }
    // The addresses are looked up on each call, so the filter follows a network change.
    if (o.local && !o.hooks.hideThisComputer) {
        o.hooks.hideThisComputer = [](const filedrop::DiscoveredDevice& device) {
            return isThisComputer(device, thisComputerAddresses());
        };
    }
    // Set once every part exists, because an event goes straight into attempt_ and followUp_.
    node.setEvents(listener_);
    librarySubscription_ = library.changes().subscribe([this] { followRenames(); });
    // Plain copies of an earlier run must not wait for the first send to go.
    auto directories = o.directories();
    // A failure is dropped here; startNodeIfNeeded() empties the folder again before it starts the
    // node and reports a failure in startError_.
    if (directories.ok()) (void)resetOutbox(directories.directories.dataDir / "outbox");
    local_.removeExpiredHandoffs();
    local_.scheduleReconcile();
}

SendModel::~SendModel() = default;

void SendModel::setManualCode(std::string text) {
    manualCode_ = std::move(text);
    changes_.notify();
}

void SendModel::setManualAddress(std::string text) {
    manualAddress_ = std::move(text);
    changes_.notify();
}

void SendModel::setShowsManual(bool value) {
    showsManual_ = value;
    changes_.notify();
}

void SendModel::setShowsAdvanced(bool value) {
    showsAdvanced_ = value;
    changes_.notify();
}

void SendModel::setLocalAvailable(bool value) {
    localAvailable_ = value;
    if (value && options_.hooks.hideThisComputer) {
        browser_.setIgnores(options_.hooks.hideThisComputer);
    } else {
        // A filter that ignores nothing replaces an earlier one, so this computer's devices can be
        // listed again once no hand-off is offered.
        browser_.setIgnores([](const filedrop::DiscoveredDevice&) { return false; });
    }
    changes_.notify();
}

// Sends no notice itself; both callers notify after it.
void SendModel::reset() {
    state_.restart();
    attempt_.forgetAttempt();
    local_.forgetAttempt();
    followUp_.forgetAttempt();
}

// An open window comes to the front even when the request is refused. During a send the new items
// are dropped and recordings_ stays as it was, since the running attempt uses it.
void SendModel::present(const std::vector<RecordingItem>& items, SendModelContext context) {
    const bool bringToFront = isPresented_ && options_.hooks.bringSendWindowToFront;
    if (items.empty() || !state_.phase().isIdle()) {
        if (bringToFront) options_.hooks.bringSendWindowToFront();
        return;
    }
    if (bringToFront) options_.hooks.bringSendWindowToFront();
    recordings_ = items;
    context_ = context;
    showsManual_ = false;
    showsAdvanced_ = false;
    reset();
    setLocalAvailable(options_.hooks.localAvailability && options_.hooks.localAvailability());
    startNodeIfNeeded();
    browser_.start();
    isPresented_ = true;
    changes_.notify();
}

// A failure doesn't stop present(): the message lands in startError_ and the flow opens anyway. A
// node already running is left alone, and so is its outbox.
void SendModel::startNodeIfNeeded() {
    if (node_.state().kind == filedrop::NodeState::Kind::running) return;
    auto directories = options_.directories();
    if (!directories.ok()) {
        startError_ = directories.error.message();
        return;
    }
    const auto& folders = directories.directories;
    const std::filesystem::path outbox = folders.dataDir / "outbox";
    if (auto ec = resetOutbox(outbox)) {
        startError_ = ec.message();
        return;
    }
    // Set only after emptying succeeded, so staging isn't pointed at a folder with leftovers.
    outbox_ = outbox;
    filedrop::FileDropConfig config(
        localDeviceName(settings_), folders.dataDir, folders.downloadDir, folders.tempDir,
        filedrop::WireContract::protocolId, 0, false, filedrop::FileDropTransport::tcp);
    // This application only sends: a peer's offers are refused as they come.
    config.receivesFiles = false;
    try {
        node_.start(config);
        startError_.reset();
    } catch (const filedrop::FileDropError& error) {
        startError_ = error.description();
    } catch (const std::exception& error) {
        startError_ = error.what();
    }
}

void SendModel::close() {
    if (!state_.phase().isIdle()) return;  // a send in progress ends only by cancel()
    state_.supersede();
    browser_.stop();
    isPresented_ = false;
    changes_.notify();
}

// The hand-off's batch writer is stopped first, while the phase still says preparing or
// connecting. If followUp_.cancel() returns false, the request becomes a close(), which itself
// does nothing unless the phase is idle.
void SendModel::cancel() {
    const SendPhase::Kind kind = state_.phase().kind;
    if (kind == SendPhase::Kind::preparing || kind == SendPhase::Kind::connecting)
        local_.stopWriting();
    if (!followUp_.cancel()) close();
}

void SendModel::endForQuit() {
    // Before the offer, and for a hand-off to this computer, cancel() ends the attempt at once.
    if (!followUp_.endOfferForQuit() && !state_.phase().isIdle()) cancel();
    close();
}

// The window names the chosen recordings as the library does now: a rename while it is open
// shows there too. What was staged keeps the names it was staged under.
void SendModel::followRenames() {
    bool changed = false;
    for (RecordingItem& item : recordings_) {
        for (const RecordingItem& listed : library_.items()) {
            // Recordings are matched by url, since titles are what changes. One the library no
            // longer lists keeps its last title.
            if (listed.url != item.url) continue;
            if (listed.title != item.title || listed.defaultTitle != item.defaultTitle) {
                item.title = listed.title;
                item.defaultTitle = listed.defaultTitle;
                changed = true;
            }
            break;
        }
    }
    if (changed) changes_.notify();
}

// During a send the window stays open and only the main window is brought up.
void SendModel::sendMore() {
    if (state_.phase().isIdle()) close();
    if (options_.hooks.openMainWindow) options_.hooks.openMainWindow();
}

// Rebuilds the list from the library, keeping the order but taking current entries, so deleted
// recordings drop out. retry() is given no target and runs after reset(), so forgetAttempt() must
// leave what was tried in place.
void SendModel::tryAgain() {
    std::vector<RecordingItem> current;
    for (const RecordingItem& item : recordings_) {
        for (const RecordingItem& listed : library_.items()) {
            if (listed.url == item.url) {
                current.push_back(listed);
                break;
            }
        }
    }
    if (current.empty()) {
        close();
        return;
    }
    recordings_ = std::move(current);
    reset();
    browser_.start();  // the device list stays behind a code or address that fails
    changes_.notify();
    attempt_.retry();
}

std::vector<FileState> SendModel::fileStates() const {
    std::vector<FileState> states;
    const std::optional<SendBatch>& batch = state_.batch();
    if (!batch) return states;
    // A sent outcome marks all files done, whatever the byte count says.
    if (state_.phase() == SendPhase::finished(SendOutcome::of(SendOutcome::Kind::sent))) {
        return std::vector<FileState>(batch->files.size(), FileState::done());
    }
    const uint64_t b = followUp_.bytesSent();
    uint64_t start = 0;
    for (uint64_t size : batch->fileSizes()) {
        const uint64_t end = start + size;
        // An empty file has end equal to start, so it is done as soon as the count reaches it and
        // never gets to the division by size below.
        if (b >= end) {
            states.push_back(FileState::done());
        } else if (b > start) {
            states.push_back(
                FileState::active(static_cast<double>(b - start) / static_cast<double>(size)));
        } else {
            states.push_back(FileState::waiting());
        }
        start = end;
    }
    return states;
}

// The listed peer id goes into the target, which lets the attempt insist on that peer rather than
// on an address alone.
void SendModel::chooseDevice(const filedrop::DiscoveredDevice& device) {
    SendTarget target;
    target.host = device.host;
    target.port = device.port;
    target.peerId = device.peerId;
    target.name = device.displayName;
    target.kind = deviceKindFromType(device.deviceType);
    choose(target);
}

}  // namespace bv
