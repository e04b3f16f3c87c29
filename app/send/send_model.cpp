#include "app/send/send_model.h"

#include "filedrop/wire_contract.h"
#include "platform/app_folders.h"

#include <thread>

namespace bv {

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

SendModel::SendModel(RecordingLibrary& library, RecordingKeyProvider& keys, SendNode& node,
                     filedrop::BonjourBrowser& browser, platform::Scheduler& mainThread,
                     platform::SettingsStore& settings, Options options)
    : shared_(library, node, browser, mainThread, settings, std::move(options)),
      followUp_(shared_),
      local_(shared_, followUp_, keys),
      attempt_(shared_, followUp_, local_, keys),
      listener_(std::make_shared<Listener>(*this)) {
    Options& o = shared_.options;
    if (!o.directories) {
        o.directories = [] {
            return filedrop::FileDropConfig::defaultDirectories(platform::applicationIdentifier());
        };
    }
    if (!o.background) {
        o.background = background_.runner();
    }
    if (o.local && !o.hooks.localAvailability) {
        o.hooks.localAvailability = [local = o.local] { return local->isAvailable(); };
    }
    if (o.local && !o.hooks.hideThisComputer) {
        o.hooks.hideThisComputer = [](const filedrop::DiscoveredDevice& device) {
            return isThisComputer(device, thisComputerAddresses());
        };
    }
    node.setEvents(listener_);
    librarySubscription_ = library.changes().subscribe([this] { followRenames(); });
    // Plain copies of an earlier run must not wait for the first send to go.
    auto directories = o.directories();
    if (directories.ok()) (void)resetOutbox(directories.directories.dataDir / "outbox");
    local_.removeExpiredHandoffs();
    local_.scheduleReconcile();
}

SendModel::~SendModel() = default;

void SendModel::setManualCode(std::string text) {
    manualCode_ = std::move(text);
    shared_.notify();
}

void SendModel::setManualAddress(std::string text) {
    manualAddress_ = std::move(text);
    shared_.notify();
}

void SendModel::setShowsManual(bool value) {
    showsManual_ = value;
    shared_.notify();
}

void SendModel::setShowsAdvanced(bool value) {
    showsAdvanced_ = value;
    shared_.notify();
}

void SendModel::setLocalAvailable(bool value) {
    localAvailable_ = value;
    if (value && shared_.options.hooks.hideThisComputer) {
        shared_.browser.setIgnores(shared_.options.hooks.hideThisComputer);
    } else {
        shared_.browser.setIgnores([](const filedrop::DiscoveredDevice&) { return false; });
    }
    shared_.notify();
}

void SendModel::reset() {
    ++shared_.attempt;
    shared_.phase = SendPhase::of(SendPhase::Kind::discovering);
    shared_.batch.reset();
    shared_.targetName.clear();
    shared_.targetKind = DeviceKind::unknown;
    shared_.receiverPeerId.reset();
    shared_.isLocalTarget = false;
    shared_.bytesSent = 0;
    shared_.bytesPerSecond = 0;
    shared_.duration = 0;
    shared_.manualError.reset();
    shared_.active.reset();
    attempt_.forgetAttempt();
    shared_.offeredAt.reset();
    shared_.sendingSince.reset();
    local_.forgetAttempt();
    followUp_.forgetAttempt();
}

void SendModel::present(const std::vector<RecordingItem>& items, SendModelContext context) {
    const bool bringToFront = shared_.isPresented && shared_.options.hooks.bringSendWindowToFront;
    if (items.empty() || !shared_.phase.isIdle()) {
        if (bringToFront) shared_.options.hooks.bringSendWindowToFront();
        return;
    }
    if (bringToFront) shared_.options.hooks.bringSendWindowToFront();
    shared_.recordings = items;
    shared_.context = context;
    showsManual_ = false;
    showsAdvanced_ = false;
    reset();
    setLocalAvailable(shared_.options.hooks.localAvailability &&
                      shared_.options.hooks.localAvailability());
    startNodeIfNeeded();
    shared_.browser.start();
    shared_.isPresented = true;
    shared_.notify();
}

void SendModel::startNodeIfNeeded() {
    if (shared_.node.state().kind == filedrop::NodeState::Kind::running) return;
    auto directories = shared_.options.directories();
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
    shared_.outbox = outbox;
    filedrop::FileDropConfig config(
        localDeviceName(shared_.settings), folders.dataDir, folders.downloadDir, folders.tempDir,
        filedrop::WireContract::protocolId, 0, false, filedrop::FileDropTransport::tcp);
    try {
        shared_.node.start(config);
        startError_.reset();
    } catch (const filedrop::FileDropError& error) {
        startError_ = error.description();
    } catch (const std::exception& error) {
        startError_ = error.what();
    }
}

void SendModel::close() {
    shared_.close();
}

// The window names the chosen recordings as the library does now: a rename while it is open
// shows there too. What was staged keeps the names it was staged under.
void SendModel::followRenames() {
    bool changed = false;
    for (RecordingItem& item : shared_.recordings) {
        for (const RecordingItem& listed : shared_.library.items()) {
            if (listed.url != item.url) continue;
            if (listed.title != item.title || listed.defaultTitle != item.defaultTitle) {
                item.title = listed.title;
                item.defaultTitle = listed.defaultTitle;
                changed = true;
            }
            break;
        }
    }
    if (changed) shared_.notify();
}

void SendModel::sendMore() {
    if (shared_.phase.isIdle()) close();
    if (shared_.options.hooks.openMainWindow) shared_.options.hooks.openMainWindow();
}

void SendModel::tryAgain() {
    std::vector<RecordingItem> current;
    for (const RecordingItem& item : shared_.recordings) {
        for (const RecordingItem& listed : shared_.library.items()) {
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
    shared_.recordings = std::move(current);
    reset();
    shared_.browser.start();  // the device list stays behind a code or address that fails
    shared_.notify();
    attempt_.retry();
}

std::vector<FileState> SendModel::fileStates() const {
    std::vector<FileState> states;
    if (!shared_.batch) return states;
    if (shared_.phase == SendPhase::finished(SendOutcome::of(SendOutcome::Kind::sent))) {
        return std::vector<FileState>(shared_.batch->files.size(), FileState::done());
    }
    const uint64_t b = shared_.bytesSent;
    uint64_t start = 0;
    for (uint64_t size : shared_.batch->fileSizes()) {
        const uint64_t end = start + size;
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
        shared_.manualError = "Check the code shown on the other device.";
        shared_.notify();
        return;
    }
    shared_.manualError.reset();
    SendTarget target{decoded->host,
                      decoded->port,
                      std::nullopt,
                      hostPortText(decoded->host, decoded->port),
                      DeviceKind::unknown,
                      true,
                      true};
    if (auto known = shared_.manualPeers.find(*decoded); known != shared_.manualPeers.end())
        target.peerId = known->second;
    shared_.notify();
    choose(target);
}

void SendModel::connectToAddress() {
    auto parsed = parseHostPort(manualAddress_);
    if (!parsed) {
        shared_.manualError =
            "Enter the address and port shown on the other device, like 192.168.1.42:48123.";
        shared_.notify();
        return;
    }
    shared_.manualError.reset();
    SendTarget target{
        parsed->host,        parsed->port, std::nullopt, hostPortText(parsed->host, parsed->port),
        DeviceKind::unknown, true,         false};
    if (auto known = shared_.manualPeers.find(*parsed); known != shared_.manualPeers.end())
        target.peerId = known->second;
    shared_.notify();
    choose(target);
}

}  // namespace bv
