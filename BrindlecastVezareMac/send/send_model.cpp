/*
 * Holds the main-thread side of the send flow that runs before bytes move: construction, opening
 * and closing the window, retrying, and turning a listed device, a typed code or a typed address
 * into a SendTarget for choose(). Node events enter through a small listener that passes them on
 * to the model. The steps share attempt_: reset() and close() raise it, so asynchronous work
 * started under an older number can tell that it is stale. Changes become visible to the views
 * only through notify(), which reset() leaves to its callers.
 */
#include "BrindlecastVezareMac/send/send_model.h"

#include "platform/app_folders.h"

#include <thread>

namespace bv {

// Passes node events on to the model. The plain reference does not keep the model alive, so events
// may arrive only while the model exists.
class SendModel::Listener final : public SendNode::Events {
  public:
    explicit Listener(SendModel& model) : model_(model) {}
    void peerConnected(const std::string& peerId) override { model_.peerConnected(peerId); }
    void peerDisconnected(const std::string& peerId) override { model_.peerDisconnected(peerId); }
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

SendModel::SendModel(RecordingLibrary& library, SendNode& node, filedrop::BonjourBrowser& browser,
                     platform::Scheduler& mainThread, platform::SettingsStore& settings,
                     Options options)
    : library_(library),
      node_(node),
      browser_(browser),
      mainThread_(mainThread),
      settings_(settings),
      options_(std::move(options)),
      listener_(std::make_shared<Listener>(*this)) {
    // The defaults are filled in before anything below uses them: options_.directories() is called
    // further down without a check for an empty function.
    if (!options_.directories) {
        options_.directories = [] {
            return filedrop::FileDropConfig::defaultDirectories(platform::applicationIdentifier());
        };
    }
    // background_ is declared last and so constructed after options_, which is why its runner is
    // taken in the body and not in the initializer list.
    if (!options_.background) {
        options_.background = background_.runner();
    }
    // With neither `local` nor a hook from the caller this stays empty, and present() then treats
    // the companion as unavailable.
    if (options_.local && !options_.hooks.localAvailability) {
        options_.hooks.localAvailability = [local = options_.local] {
            return local->isAvailable();
        };
    }
    if (options_.local && !options_.hooks.hideThisComputer) {
        options_.hooks.hideThisComputer = [](const filedrop::DiscoveredDevice& device) {
            return isThisComputer(device, thisComputerAddresses());
        };
    }
    node_.setEvents(listener_);
    librarySubscription_ = library_.changes().subscribe([this] { followRenames(); });
    // Plain copies of an earlier run must not wait for the first send to go.
    auto directories = options_.directories();
    if (directories.ok()) (void)resetOutbox(directories.directories.dataDir / "outbox");
    // Expired batches go first, so that when they were the last open ones scheduleReconcile()
    // finds no entries and starts no timer.
    removeExpiredHandoffs();
    scheduleReconcile();
}

// Once alive_ is destroyed, callbacks still queued on the scheduler fail to lock it and leave the
// model alone.
SendModel::~SendModel() = default;

void SendModel::setManualCode(std::string text) {
    manualCode_ = std::move(text);
    notify();
}

void SendModel::setManualAddress(std::string text) {
    manualAddress_ = std::move(text);
    notify();
}

void SendModel::setShowsManual(bool value) {
    showsManual_ = value;
    notify();
}

void SendModel::setShowsAdvanced(bool value) {
    showsAdvanced_ = value;
    notify();
}

void SendModel::setLocalAvailable(bool value) {
    localAvailable_ = value;
    if (value && options_.hooks.hideThisComputer) {
        browser_.setIgnores(options_.hooks.hideThisComputer);
    } else {
        // A filter that matches nothing replaces one set by an earlier call; otherwise this
        // computer would stay hidden although no direct hand-off is offered.
        browser_.setIgnores([](const filedrop::DiscoveredDevice&) { return false; });
    }
    notify();
}

// Returns the attempt state to the device list under a new attempt number. The chosen recordings,
// the typed code and address, the open panels and manualPeers_ survive, which lets tryAgain() keep
// what the user entered. Callers notify after their own changes.
void SendModel::reset() {
    ++attempt_;
    phase_ = SendPhase::of(SendPhase::Kind::discovering);
    batch_.reset();
    targetName_.clear();
    targetKind_ = DeviceKind::unknown;
    receiverPeerId_.reset();
    isLocalTarget_ = false;
    awaitedHandoff_.reset();
    bytesSent_ = 0;
    bytesPerSecond_ = 0;
    duration_ = 0;
    manualError_.reset();
    active_.reset();
    offeredHashes_.clear();
    offeredAt_.reset();
    sendingSince_.reset();
    lastSample_.reset();
    sawCancelled_ = false;
    cancelledHere_ = false;
}

void SendModel::present(const std::vector<RecordingItem>& items, SendModelContext context) {
    // Read before isPresented_ changes below: only a window that was already open is brought
    // forward, even when the new items are refused.
    const bool bringToFront = isPresented_ && options_.hooks.bringSendWindowToFront;
    if (items.empty() || !phase_.isIdle()) {
        if (bringToFront) options_.hooks.bringSendWindowToFront();
        return;
    }
    if (bringToFront) options_.hooks.bringSendWindowToFront();
    recordings_ = items;
    context_ = context;
    showsManual_ = false;
    showsAdvanced_ = false;
    reset();
    // Comes after reset(), because it notifies and observers should see the fresh phase, and
    // before browser_.start(), so the filter is in place when browsing begins.
    setLocalAvailable(options_.hooks.localAvailability && options_.hooks.localAvailability());
    startNodeIfNeeded();
    browser_.start();
    isPresented_ = true;
    notify();
}

void SendModel::close() {
    if (!phase_.isIdle()) return;  // a send in progress ends only by cancel()
    // Makes pending steps of the last attempt stale. The phase and recordings stay as they are
    // until the next present() replaces them.
    ++attempt_;
    browser_.stop();
    isPresented_ = false;
    notify();
}

// The window names the chosen recordings as the library does now: a rename while it is open
// shows there too. What was staged keeps the names it was staged under.
void SendModel::followRenames() {
    // Items are matched by url. One that the library no longer lists keeps its last names, and
    // library changes that touch no chosen name cause no notification.
    bool changed = false;
    for (RecordingItem& item : recordings_) {
        for (const RecordingItem& listed : library_.items()) {
            if (listed.url != item.url) continue;
            if (listed.title != item.title || listed.defaultTitle != item.defaultTitle) {
                item.title = listed.title;
                item.defaultTitle = listed.defaultTitle;
                changed = true;
            }
            break;
        }
    }
    if (changed) notify();
}

void SendModel::sendMore() {
    if (phase_.isIdle()) close();
    if (options_.hooks.openMainWindow) options_.hooks.openMainWindow();
}

// Rebuilds the selection from the library in the order first chosen, so recordings deleted since
// are dropped and the rest carry current data. If none is left, the flow closes.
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
    // Browsing was stopped when the previous attempt finished, so the device list needs it started
    // again.
    browser_.start();
    notify();
}

// Lays the files end to end and compares bytesSent_ with each file's range. With sizes 100 and 50
// and 120 bytes sent, the first range ends at 100 and is done; the second runs from 100 to 150 and
// is active at 20/50 = 0.4.
std::vector<FileState> SendModel::fileStates() const {
    std::vector<FileState> states;
    if (!batch_) return states;
    // After a successful outcome the byte count no longer matters: every file shows as done, even
    // if the last progress report fell short.
    if (phase_ == SendPhase::finished(SendOutcome::of(SendOutcome::Kind::sent))) {
        return std::vector<FileState>(batch_->files.size(), FileState::done());
    }
    const uint64_t b = bytesSent_;
    uint64_t start = 0;
    for (uint64_t size : batch_->fileSizes()) {
        const uint64_t end = start + size;
        if (b >= end) {
            states.push_back(FileState::done());
        } else if (b > start) {
            // Here start < b < end, so size is above zero and the division is defined. An empty
            // file has end == start and goes from waiting straight to done.
            states.push_back(
                FileState::active(static_cast<double>(b - start) / static_cast<double>(size)));
        } else {
            states.push_back(FileState::waiting());
        }
        start = end;
    }
    return states;
}

void SendModel::chooseDevice(const filedrop::DiscoveredDevice& device) {
    SendTarget target;
    target.host = device.host;
    target.port = device.port;
    target.peerId = device.peerId;
    target.name = device.displayName;
    target.kind = deviceKindFromType(device.deviceType);
    choose(target);
}

void SendModel::connectWithCode() {
    auto decoded = decodeConnectionCode(manualCode_);
    if (!decoded) {
        manualError_ = "Check the code shown on the other device.";
        notify();
        return;
    }
    manualError_.reset();
    // Filled by position, so it depends on the field order of SendTarget; the two trailing flags
    // could be swapped without a compile error. The last one is true for a code and false in
    // connectToAddress().
    SendTarget target{decoded->host,
                      decoded->port,
                      std::nullopt,
                      hostPortText(decoded->host, decoded->port),
                      DeviceKind::unknown,
                      true,
                      true};
    // A peer met before at this host and port supplies its id, which narrows the attempt to that
    // peer.
    if (auto known = manualPeers_.find(*decoded); known != manualPeers_.end())
        target.peerId = known->second;
    // Publishes the cleared error even if choose() ignores the target because the flow is no
    // longer discovering.
    notify();
    choose(target);
}

// Takes the same path as connectWithCode(), with host and port parsed from plain text. Text that
// does not parse only sets the error; no attempt starts.
void SendModel::connectToAddress() {
    auto parsed = parseHostPort(manualAddress_);
    if (!parsed) {
        manualError_ =
            "Enter the address and port shown on the other device, like 192.168.1.42:48123.";
        notify();
        return;
    }
    manualError_.reset();
    SendTarget target{
        parsed->host,        parsed->port, std::nullopt, hostPortText(parsed->host, parsed->port),
        DeviceKind::unknown, true,         false};
    if (auto known = manualPeers_.find(*parsed); known != manualPeers_.end())
        target.peerId = known->second;
    notify();
    choose(target);
}

}  // namespace bv
