#pragma once

#include "app/ports/app_models.h"
#include "app/recorder/capture/sound_devices.h"
#include "app/recorder/recorder_model.h"
#include "platform/threads/handoff.h"
#include "platform/threads/observable.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the recorder views read of the recorder model and what they ask of it. The application
// adapts its RecorderModel (RecorderModelControls); tests use a fake.
namespace bv {

using RecorderNotice = RecorderModel::Notice;

// The recorder's published values at one moment.
struct RecorderSnapshot {
    RecorderActivity state = RecorderActivity::ready;
    std::string elapsedText = "00:00";
    std::optional<RecorderNotice> notice;
    std::optional<std::string> errorMessage;
    bool isSwitchingMicrophone = false;
    bool isTesting = false;
    bool canTest = false;
    bool canChooseMicrophone = true;
    bool followsDefaultMicrophone = true;
    bool screenCapturePermissionGranted = false;
    bool microphonePermissionGranted = false;
    bool isMicrophoneReminderEnabled = false;
    std::string selectedMicrophoneID;
    std::optional<std::string> selectedMicrophoneName;
    std::string systemDefaultTitle = "System default";
    std::vector<CaptureSource> microphoneDevices;
    // What to say of a recorded source that cannot be heard now; none while it is.
    std::optional<std::string> computerAudioTrouble;
    std::optional<std::string> microphoneTrouble;
    // A recorded source that has not delivered its first sound yet.
    bool computerAudioWaiting = false;
    bool microphoneWaiting = false;
    std::vector<float> microphoneLevels = std::vector<float>(24, 0.0f);
    std::vector<float> applicationLevels = std::vector<float>(24, 0.0f);

    bool isRecording() const { return isRecordingActivity(state); }
};

class RecorderControls {
  public:
    virtual ~RecorderControls() = default;

    virtual const RecorderSnapshot& snapshot() const = 0;
    // Notifies after every change of the snapshot.
    virtual platform::Observable& changes() = 0;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void togglePause() = 0;
    virtual void selectMicrophone(const std::string& id) = 0;
    virtual void startTest() = 0;
    virtual void stopTest() = 0;
    virtual void setNotice(std::optional<RecorderNotice> notice) = 0;
    virtual void setErrorMessage(std::optional<std::string> message) = 0;
    virtual void setMicrophoneReminderEnabled(bool on) = 0;
    // Lists the devices and reads the permissions again; `done` (optional) runs afterwards on
    // the main thread.
    virtual void refreshSourcesAndPermissions(bool showsMessage, bool requestsAccess,
                                              std::function<void()> done = {}) = 0;
    // Probes the microphone again; `answer` gets whether one can be recorded.
    virtual void requestMicrophoneAccess(std::function<void(bool)> answer) = 0;
    // The floating recorder's watch: a refresh, then the sources kept current until
    // stopPolling() (the server's change events; a 2 s poll of devices that report none).
    virtual void startPolling() = 0;
    virtual void stopPolling() = 0;
};

// The real model behind RecorderControls. The snapshot is rebuilt when the model changes.
class RecorderModelControls final : public RecorderControls {
  public:
    explicit RecorderModelControls(RecorderModel& model);
    ~RecorderModelControls() override;

    const RecorderSnapshot& snapshot() const override;
    platform::Observable& changes() override { return model_.changes(); }
    void start() override { model_.start(); }
    void stop() override { model_.stop(); }
    void togglePause() override { model_.togglePause(); }
    void selectMicrophone(const std::string& id) override { model_.selectMicrophone(id); }
    void startTest() override { model_.startTest(); }
    void stopTest() override { model_.stopTest(); }
    void setNotice(std::optional<RecorderNotice> notice) override {
        model_.setNotice(std::move(notice));
    }
    void setErrorMessage(std::optional<std::string> message) override {
        model_.setErrorMessage(std::move(message));
    }
    void setMicrophoneReminderEnabled(bool on) override { model_.setMicrophoneReminderEnabled(on); }
    void refreshSourcesAndPermissions(bool showsMessage, bool requestsAccess,
                                      std::function<void()> done) override {
        model_.refreshSourcesAndPermissions(showsMessage, requestsAccess, std::move(done));
    }
    void requestMicrophoneAccess(std::function<void(bool)> answer) override {
        model_.requestMicrophoneAccess(std::move(answer));
    }
    void startPolling() override;
    void stopPolling() override;

  private:
    RecorderModel& model_;
    mutable RecorderSnapshot snapshot_;
    mutable bool stale_ = true;
    platform::Observable::Subscription subscription_;
    std::optional<platform::TaskHandle> poll_;
    unsigned generation_ = 0;
    platform::Lifetime life_;
};

}  // namespace bv
