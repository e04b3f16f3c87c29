#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/recorder/capture/sound_devices.h"
#include "app/recorder/recorder_services.h"
#include "app/recorder/recorder_status.h"
#include "platform/threads/scheduler.h"

namespace bv {

// The recorder's sources: the microphone list and the user's choice (or the system default),
// the probes that stand in for the permissions, the device changes (a recording moves to the
// new default or away from an unplugged microphone) and the audio test.
//
// Threads: main thread only; the devices and the engine answer through the scheduler.
class RecorderSources {
  public:
    static constexpr const char* kNoMicrophone = "no-microphone";
    static constexpr const char* kSystemDefault = "system-default";

    RecorderSources(RecorderServices services, RecorderStatus& status);
    ~RecorderSources();
    RecorderSources(const RecorderSources&) = delete;
    RecorderSources& operator=(const RecorderSources&) = delete;

    // Runs when a microphone switch has ended, either way (the flow then applies what waited).
    std::function<void()> onSwitchEnded;
    // Runs when the sound server is found gone during a recording.
    std::function<void()> onSoundServerLost;
    // Run with what the user is to be told: a message that replaces the last one, a notice.
    std::function<void(const std::string&)> onMessage;
    std::function<void(RecorderNotice)> onNotice;

    // Published properties.
    const std::vector<CaptureSource>& microphoneDevices() const { return microphoneDevices_; }
    const std::string& selectedMicrophoneID() const { return selectedMicrophoneID_; }
    void setSelectedMicrophoneID(const std::string& id);
    bool followsDefaultMicrophone() const { return followsDefaultMicrophone_; }
    bool isSwitchingMicrophone() const { return isSwitchingMicrophone_; }
    bool microphonePermissionGranted() const { return microphonePermissionGranted_; }
    void setMicrophonePermissionGranted(bool granted);
    bool screenCapturePermissionGranted() const { return screenCapturePermissionGranted_; }
    void setScreenCapturePermissionGranted(bool granted);
    bool isRefreshingSources() const { return isRefreshingSources_; }
    // The name of the microphone a recording started with or switched to.
    const std::optional<std::string>& activeMicrophoneName() const { return activeMicrophoneName_; }
    void holdActiveMicrophoneName();

    // Derived values.
    std::optional<std::string> captureMicrophoneID() const;
    std::optional<std::string> defaultMicrophoneID() const;
    std::optional<std::string> selectedMicrophoneName() const;
    std::string systemDefaultTitle() const;
    bool canChooseMicrophone() const;
    bool canTest() const;
    // What keeps a source from being recorded that no permission or choice fixes: the sound
    // server gone (during a recording, or once it was probed), a recorded microphone unplugged.
    std::optional<std::string> computerAudioTrouble() const;
    std::optional<std::string> microphoneTrouble() const;
    // A recorded source that has not delivered its first sound yet (a server may hand over an
    // idle output's first sound a good while after the recording began); false while in trouble.
    bool computerAudioWaiting() const;
    bool microphoneWaiting() const;
    // The default output has a monitor: computer audio can be recorded.
    bool screenCapturePreflight() const;

    // Follows the devices' reports from now on.
    void watchDevices();
    void refreshSources();
    void refreshPermissions();
    void refreshSourcesAndPermissions(bool showsMessage, bool requestsAccess,
                                      std::function<void()> done);
    platform::TaskHandle pollSourcesAndPermissions();
    void requestMicrophoneAccess(std::function<void(bool)> answer);
    void selectMicrophone(const std::string& choice);
    void startTest();
    void stopTest();

    // A recording begins: the audio test ends (returns whether one ran; the caller stops its
    // capture) and neither source has been heard yet.
    bool endTestForRecording();
    // Both meters drop to nothing (a pause, a saved recording).
    void silenceMeters();
    // Feeds a meter from the engine's queues (a LevelHandler); `testOnly` levels count only
    // during the test.
    std::function<void(float)> levelHandler(bool microphone, bool testOnly);

  private:
    // Levels wait here between the engine's queues and the main thread.
    struct LevelMailbox {
        std::mutex mutex;
        std::vector<RecorderStatus::SourceSteps::Level> levels;
    };

    int microphoneAuthorization() const;
    bool isListed(const std::string& id) const;
    std::optional<std::string> nameOf(const std::string& id) const;
    void handleDeviceEvent(SoundDeviceEvent event);
    void handleDeviceChange();
    void settleDeviceChange();
    void switchMicrophone(const std::string& target, std::optional<std::string> noticeText);
    void switchAfterDisconnect(const std::string& deviceID);
    void chooseDevice(const std::string& target);
    void beginMonitoring();
    void restartTestIfRunning();
    void noteSourceTrouble();

    RecorderServices services_;
    const RecorderStatus& status_;
    RecorderStatus::SourceSteps steps_;
    std::shared_ptr<LevelMailbox> levelMailbox_ = std::make_shared<LevelMailbox>();
    std::vector<CaptureSource> microphoneDevices_;
    std::string selectedMicrophoneID_;
    bool followsDefaultMicrophone_ = true;
    bool isSwitchingMicrophone_ = false;
    bool microphonePermissionGranted_ = false;
    bool screenCapturePermissionGranted_ = false;
    bool isRefreshingSources_ = false;
    bool hasRequestedScreenCapturePermission_ = false;
    std::optional<std::string> activeMicrophoneName_;
    std::optional<platform::TaskHandle> settleTask_;
    // The sources in trouble when last looked at, so that a source's level drops to nothing
    // once, when it is lost.
    bool computerAudioLost_ = false;
    bool microphoneLost_ = false;
};

}  // namespace bv
