#pragma once

#include "app/send/send_batch.h"
#include "app/send/send_flow.h"
#include "app/send/send_types.h"
#include "app/store/library/recording_item.h"
#include "filedrop/discovered_device.h"
#include "platform/threads/observable.h"

#include <optional>
#include <string>
#include <vector>

namespace bv {

class SendModel;

// What the "Send to device" window reads of the send flow and of its device browser, and the
// operations its controls call. The application adapts SendModel; tests set any state.
class SendSheetModel {
  public:
    virtual ~SendSheetModel() = default;

    virtual const SendPhase& phase() const = 0;
    virtual SendModelContext context() const = 0;
    virtual const std::vector<RecordingItem>& recordings() const = 0;
    virtual const std::optional<SendBatch>& batch() const = 0;
    virtual const std::string& targetName() const = 0;
    virtual DeviceKind targetKind() const = 0;
    virtual double bytesPerSecond() const = 0;
    // The bytes under way have not moved for a few seconds (bytesPerSecond() is then no rate).
    virtual bool transferStalled() const = 0;
    virtual double duration() const = 0;
    virtual int64_t sentCount() const = 0;
    virtual bool isLocalTarget() const = 0;
    virtual std::vector<FileState> fileStates() const = 0;
    virtual const std::optional<std::string>& startError() const = 0;
    virtual bool localAvailable() const = 0;
    virtual bool showsManual() const = 0;
    virtual bool showsAdvanced() const = 0;
    virtual const std::string& manualCode() const = 0;
    virtual const std::string& manualAddress() const = 0;
    virtual const std::optional<std::string>& manualError() const = 0;
    // The browser's list (this computer's own companion already left out) and whether browsing
    // has found nothing for 8 s.
    virtual const std::vector<filedrop::DiscoveredDevice>& devices() const = 0;
    virtual bool foundNothing() const = 0;
    // What keeps the browser from finding devices (no Avahi daemon, no network, given up).
    virtual const std::optional<std::string>& discoveryError() const = 0;

    virtual void refreshDevices() = 0;
    virtual void close() = 0;
    virtual void cancel() = 0;
    virtual void sendMore() = 0;
    virtual void tryAgain() = 0;
    virtual void chooseLocal() = 0;
    virtual void chooseDevice(const filedrop::DiscoveredDevice& device) = 0;
    virtual void connectWithCode() = 0;
    virtual void connectToAddress() = 0;
    virtual void setManualCode(std::string text) = 0;
    virtual void setManualAddress(std::string text) = 0;
    virtual void setShowsManual(bool value) = 0;
    virtual void setShowsAdvanced(bool value) = 0;

    // Notifies after every change of the flow or of the device list.
    virtual platform::Observable& changes() = 0;
};

// The size of what the attempt sends: the staged files once a batch exists, else the chosen
// recordings.
uint64_t sendTotalBytes(const std::optional<SendBatch>& batch,
                        const std::vector<RecordingItem>& recordings);
// "N recordings · size" over the recordings and sendTotalBytes().
std::string sendSelectionSummary(const SendSheetModel& model);
// What the file under way shows in place of its size while sending: its rate, or "Waiting" once
// its bytes stopped moving; none in any other phase.
std::optional<std::string> sendingSpeedText(const SendSheetModel& model);

class SendModelSheet final : public SendSheetModel {
  public:
    explicit SendModelSheet(SendModel& model);

    const SendPhase& phase() const override;
    SendModelContext context() const override;
    const std::vector<RecordingItem>& recordings() const override;
    const std::optional<SendBatch>& batch() const override;
    const std::string& targetName() const override;
    DeviceKind targetKind() const override;
    double bytesPerSecond() const override;
    bool transferStalled() const override;
    double duration() const override;
    int64_t sentCount() const override;
    bool isLocalTarget() const override;
    std::vector<FileState> fileStates() const override;
    const std::optional<std::string>& startError() const override;
    bool localAvailable() const override;
    bool showsManual() const override;
    bool showsAdvanced() const override;
    const std::string& manualCode() const override;
    const std::string& manualAddress() const override;
    const std::optional<std::string>& manualError() const override;
    const std::vector<filedrop::DiscoveredDevice>& devices() const override;
    bool foundNothing() const override;
    const std::optional<std::string>& discoveryError() const override;

    void refreshDevices() override;
    void close() override;
    void cancel() override;
    void sendMore() override;
    void tryAgain() override;
    void chooseLocal() override;
    void chooseDevice(const filedrop::DiscoveredDevice& device) override;
    void connectWithCode() override;
    void connectToAddress() override;
    void setManualCode(std::string text) override;
    void setManualAddress(std::string text) override;
    void setShowsManual(bool value) override;
    void setShowsAdvanced(bool value) override;
    platform::Observable& changes() override { return changes_; }

  private:
    SendModel& model_;
    platform::Observable changes_;
    platform::Observable::Subscription modelSubscription_;
    platform::Observable::Subscription browserSubscription_;
};

}  // namespace bv
