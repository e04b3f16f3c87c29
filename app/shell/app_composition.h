#pragma once

#include "app/ports/recorder_controls.h"
#include "app/ports/recorder_model_port.h"
#include "app/ports/recordings_models.h"
#include "app/ports/send_model_port.h"
#include "app/ports/send_sheet_model.h"
#include "app/recorder/recorder_model.h"
#include "app/recorder/recorder_neighbours.h"
#include "app/recorder/sealing_retry.h"
#include "app/send/send_model.h"
#include "app/send/send_node.h"
#include "app/shell/dbus_notifier.h"
#include "app/shell/microphone_users.h"
#include "app/shell/qt_scheduler.h"
#include "app/shell/termination_signals.h"
#include "app/shell/updater.h"
#include "app/shell/vezare_app.h"
#include "app/store/container/recording_key.h"
#include "app/store/library/recording_exporter.h"
#include "app/store/library/recording_library.h"
#include "app/store/library/recording_player.h"
#include "app/views/main/dialog_service.h"
#include "app/views/recordings/recording_dialogs.h"
#include "filedrop/avahi_dns_sd_backend.h"
#include "filedrop/bonjour_browser.h"
#include "filedrop/file_drop_node.h"
#include "platform/audio/sound_server.h"
#include "platform/keyring/secret_store.h"
#include "platform/threads/task_runner.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace bv {

// The running application's objects, one of each. The members are built in the order they are
// declared, each from those above it: the recording key, the library, the send flow, the
// recorder, updates, the player and the views' adapters, the windows, the termination signals.
// They end in reverse.
// The models ask for windows (the main window, the send window, the floating panel) before
// the windows can exist, since the windows are built on the models: such a request does
// nothing until the windows are built, and nothing once they are going. Main thread only;
// construct after the QApplication and once this process is the one instance.
class AppComposition final : private WindowService {
  public:
    // `instanceFiles`: the single-instance lock and socket, which no export may replace.
    explicit AppComposition(bool loginLaunch,
                            std::vector<std::filesystem::path> instanceFiles = {});
    ~AppComposition() override;
    AppComposition(const AppComposition&) = delete;
    AppComposition& operator=(const AppComposition&) = delete;

    // Shows the main window (or, at a login launch, the tray or the floating panel). The
    // library's first scan waits until the main window has been drawn, so a large library
    // never holds the window back.
    void start();
    // Another launch asked this one to come forward.
    void reopen() { app_.reopen(); }
    // Says `text` in the main window, with the app's other errors.
    void tell(const std::string& text) { recording_.model.addErrorMessage(text); }
    // The end of a run, once the event loop has ended: the windows go at once, then what was
    // asked before the quit is written (the ledger, the settings), each wait within the end's
    // budget (EndOfRun); an export under way is cancelled and its temporary removed. Destruction
    // follows.
    void finishWrites();

    VezareApp& app() { return app_; }
    QWidget& mainWindow();

  private:
    // The send flow: the FileDrop node, the device browser, the model and its port.
    struct Sending {
        Sending(RecordingLibrary& library, RecordingKeyProvider& keys,
                platform::Scheduler& mainThread, SendModel::Hooks hooks);
        std::shared_ptr<filedrop::FileDropNode> fileDrop;
        FileDropSendNode node;
        filedrop::AvahiDnsSd dnsSd;
        filedrop::BonjourBrowser browser;
        SendModel model;
        SendModelPort port;
    };
    // The recorder on the sound server, with the microphone reminder. Recordings a crash or a
    // failed save left as raw tracks are finished on a worker first, so the sealing of plain
    // recordings that follows never meets a mix being recovered.
    struct Recording {
        Recording(RecordingLibrary& library, RecordingKeyProvider& keys, SendModel& send,
                  platform::Scheduler& mainThread, WindowService& windows);
        std::shared_ptr<platform::SoundServer> sound;
        DbusNotifier notifier;
        SoundServerMicrophoneDetector detector;
        RecorderModel model;
        RecorderModelPort port;
        // What was kept unencrypted is sealed as soon as the keyring answers.
        SealingRetry sealingRetry;
    };
    // Updates hold an installation back while the recorder or a send is busy.
    struct Updates {
        Updates(RecorderPort& recorder, SendModel& sendModel, SendPort& send);
        MessageBoxDialogService dialogs;
        Updater updater;
    };

    SendModel::Hooks sendHooks();
    VezareApp::Options appOptions(bool loginLaunch);

    void openMainWindow() override;
    bool floatingPanelExists() const override;
    bool floatingPanelIsVisible() const override;
    void orderFloatingPanelFrontRegardless() override;

    bool windowsBuilt_ = false;
    QtScheduler scheduler_;
    // The recording key from the desktop's keyring, for everything that seals or opens a
    // recording.
    platform::LibsecretStore keyring_;
    RecordingKeyProvider keys_{keyring_, RecordingKeyProvider::serviceName(),
                               RecordingKeyProvider::kWait, LostKeyRecord::standard()};
    RecordingLibrary library_;
    Sending sending_;
    Recording recording_;
    Updates updates_;
    RecordingPlayer player_;
    LibraryRecordingsSource recordings_;
    QtRecordingDialogs recordingDialogs_;
    const std::vector<std::filesystem::path> instanceFiles_;
    RecordingExporter exporter_{
        scheduler_, keys_, {}, [this] {
            ExportPlaces places = ExportPlaces::standard();
            for (const std::filesystem::path& file : instanceFiles_)
                places.appFiles.push_back({file, AppFile::Kind::instanceLock});
            return places;
        }};
    RecorderModelControls recorderControls_;
    SendModelSheet sendSheet_;
    VezareApp app_;
    TerminationSignals termination_;
    // What the start-up work hands back; outlives it.
    platform::Lifetime startupLife_;
    // Start-up work on the disk that nothing waits for (the sweep of temporaries).
    platform::TaskRunner startupWork_;
};

}  // namespace bv
