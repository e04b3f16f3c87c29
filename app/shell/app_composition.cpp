#include "app/shell/app_composition.h"

#include "app/recorder/capture/dual_audio_recorder.h"
#include "app/recorder/capture/recorder_engine_maker.h"
#include "app/recorder/capture/sound_devices.h"
#include "app/send/local_brindlecast.h"
#include "app/shell/login_item.h"
#include "app/shell/microphone_reminder.h"
#include "app/shell/update_install.h"
#include "app/store/container/recording_key.h"
#include "app/store/ledger/set_aside_notice.h"
#include "app/store/library/export_places.h"
#include "app/store/library/temporary_sweep.h"
#include "app/views/main/main_view.h"
#include "app/views/recorder/floating_recorder.h"
#include "app/views/recorder/recorder_pane.h"
#include "app/views/recorder/settings_links.h"
#include "app/views/recorder/settings_sheet.h"
#include "app/views/recordings/recordings_pane.h"
#include "app/views/send/send_sheet.h"
#include "filedrop/wire_contract.h"
#include "platform/audio/audio_player.h"
#include "platform/files/app_folders.h"
#include "platform/files/settings_store.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>

#include <unistd.h>

#include <thread>
#include <utility>

namespace bv {
namespace {

constexpr std::chrono::milliseconds kMainThreadKeyWait{1000};

// Runs `job` once, from the event loop, after `window` has first been painted.
class AfterFirstPaint : public QObject {
  public:
    AfterFirstPaint(QWidget* window, std::function<void()> job, QObject* parent)
        : QObject(parent), window_(window), job_(std::move(job)) {}

  protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (job_ && event->type() == QEvent::Paint && object == window_) {
            QTimer::singleShot(0, this, std::exchange(job_, nullptr));
        }
        return false;
    }

  private:
    QWidget* window_;
    std::function<void()> job_;
};

RecorderModelEnvironment recorderEnvironment(platform::Scheduler& mainThread,
                                             std::shared_ptr<platform::SoundServer> sound,
                                             WindowService& windows) {
    RecorderModelEnvironment environment;
    environment.mainThread = &mainThread;
    EngineEnvironment engine;
    engine.sound = sound;
    environment.engine = makeRecorderEngine(DualAudioRecorder::make(std::move(engine)));
    environment.devices = makeSoundDevices(std::move(sound), mainThread);
    environment.windows = &windows;
    environment.settings = &platform::SettingsStore::standard();
    return environment;
}

}  // namespace

AppComposition::Sending::Sending(RecordingLibrary& library, RecordingKeyProvider& keys,
                                 platform::Scheduler& mainThread, SendModel::Hooks hooks)
    : fileDrop(filedrop::FileDropNode::create(mainThread)),
      node(fileDrop),
      browser(filedrop::WireContract::serviceType, filedrop::WireContract::domain, dnsSd,
              mainThread),
      model(library, keys, node, browser, mainThread, platform::SettingsStore::standard(),
            [&hooks] {
                SendModel::Options options;
                options.hooks = std::move(hooks);
                options.local =
                    std::make_shared<LocalBrindlecast>(LocalBrindlecast::standardEnvironment());
                return options;
            }()),
      port(model, library) {}

AppComposition::Recording::Recording(RecordingLibrary& library, RecordingKeyProvider& keys,
                                     SendModel& send, platform::Scheduler& mainThread,
                                     WindowService& windows)
    : sound(platform::makePulseSoundServer("Brindlecast Vezare")),
      notifier(QDBusConnection::sessionBus(),
               QString::fromStdString(platform::applicationIdentifier())),
      detector(sound, static_cast<int32_t>(::getpid())),
      model(library, keys, afterRecordingOffer(send),
            [&] {
                RecorderModelEnvironment environment =
                    recorderEnvironment(mainThread, sound, windows);
                environment.reminder =
                    std::make_unique<MicrophoneReminderController>(mainThread, detector, notifier);
                return environment;
            }()),
      port(model, library),
      sealingRetry(model, library, mainThread, keys) {
    // Play and export read the key on the window's thread: a keyring that does not answer at
    // once fails them instead of freezing the window.
    keys.setMainThread(std::this_thread::get_id(), kMainThreadKeyWait);
    model.recoverInterruptedRecordings([this] { sealingRetry.protectAtStart(); });
}

AppComposition::Updates::Updates(RecorderPort& recorder, SendModel& sendModel, SendPort& send)
    : updater(UpdateConfig::load(UpdateConfig::standardFile()), platform::SettingsStore::standard(),
              dialogs) {
    updater.observe(recorder);
    updater.observeSending([&sendModel] { return !sendModel.phase().isIdle(); }, send.changes());
}

AppComposition::AppComposition(bool loginLaunch, std::vector<std::filesystem::path> instanceFiles)
    // The ledger is read on a worker; the recordings are listed once the window is up.
    : library_([] { return platform::recordingsFolder(); }, std::nullopt, scheduler_, keys_,
               platform::AudioProbe::standard(), {}, RecordingLibrary::FirstScan::later,
               &platform::SettingsStore::standard()),
      sending_(library_, keys_, scheduler_, sendHooks()),
      recording_(library_, keys_, sending_.model, scheduler_, *this),
      updates_(recording_.port, sending_.model, sending_.port),
      // Nothing plays while the recorder holds audio: the computer-audio capture would record
      // it.
      player_(scheduler_, keys_, platform::SettingsStore::standard(), platform::makeAudioPlayer,
              [this] { return isBusyActivity(recording_.port.activity()); }),
      recordings_(library_),
      instanceFiles_(std::move(instanceFiles)),
      recorderControls_(recording_.model),
      sendSheet_(sending_.model),
      app_(recording_.port, sending_.port, updates_.updater, updates_.dialogs,
           appOptions(loginLaunch)),
      termination_([this](int) { app_.quitCoordinator().requestTermination(); }) {
    updates_.updater.quit = [this] { app_.quitCoordinator().requestQuit(); };
    // An export done is told in the main window's notice, which blocks nothing.
    recordingDialogs_.tell = [this](const std::string& text) {
        recording_.model.addErrorMessage(text);
    };
    windowsBuilt_ = true;
    // A save of the ledger that failed is told once; the change is kept and written later.
    library_.whenLedgerSaveFails(
        [this](const std::string& text) { recording_.model.addErrorMessage(text); });
    // So is a change of the settings that cannot be written, or settings that could not be read.
    platform::SettingsStore::standard().whenSaveFails(
        scheduler_, [this](const std::string& text) { recording_.model.addErrorMessage(text); });
    // A folder of ours found open to others, and made the user's alone, is told once.
    platform::whenFolderMadePrivate([this](const std::filesystem::path& folder) {
        startupLife_.post(scheduler_, [this, text = platform::folderMadePrivateText(folder)] {
            recording_.model.addErrorMessage(text);
        });
    });
    // Temporaries that writes cut short in an earlier run left in our folders.
    startupWork_.run([this] {
        // The same folders and record as an export refuses: the journals' folders too, where
        // a kill while one was written leaves its temporary.
        const ExportPlaces places = ExportPlaces::standard();
        sweepTemporaries(places.allFolders(), processStartTime(),
                         platform::recordingsFolder().path);
        const PendingExportsSweep exports =
            sweepPendingExports(places.pendingRecord, processStartTime());
        for (auto notice : {pendingExportsNotice(exports), unmadeExportsNotice(exports)})
            if (notice)
                startupLife_.post(
                    scheduler_, [this, text = *notice] { recording_.model.addErrorMessage(text); });
    });
    // Once both files were read (and a damaged one kept aside); the main window shows this once
    // it is up.
    library_.whenLedgerLoaded([this] {
        if (auto why = library_.ledgerKeeper().readError())
            recording_.model.addErrorMessage(
                unreadableLedgerNotice(library_.ledgerKeeper().url().value_or(""), *why));
        if (auto notice = setAsideNotice(library_.ledgerKeeper().setAside(),
                                         library_.ledgerKeeper().entriesLeftOut(),
                                         platform::SettingsStore::standard().setAsideFile()))
            recording_.model.addErrorMessage(*notice);
        if (auto carried = library_.ledgerKeeper().carriedOverNotice())
            recording_.model.addErrorMessage(*carried);
    });
}

AppComposition::~AppComposition() {
    platform::whenFolderMadePrivate({});
    windowsBuilt_ = false;
}

SendModel::Hooks AppComposition::sendHooks() {
    SendModel::Hooks hooks;
    hooks.openMainWindow = [this] { openMainWindow(); };
    hooks.bringSendWindowToFront = [this] {
        if (windowsBuilt_) app_.showSendWindow();
    };
    return hooks;
}

VezareApp::Options AppComposition::appOptions(bool loginLaunch) {
    VezareApp::Options options;
    options.loginLaunch = loginLaunch;
    options.recorderPane = [this](std::function<void()> showFloatingPanel) {
        return new recorder::RecorderPane(recorderControls_, std::move(showFloatingPanel));
    };
    options.settingsSheet = [this](QWidget* parent) -> QDialog* {
        return new recorder::SettingsSheet(
            recorderControls_, updates_.updater, platform::SettingsStore::standard(),
            autostartLoginItem([] {
                return launchProgram(UpdatePlaces::standard().versions, currentExecutable());
            }),
            parent);
    };
    options.floatingPanelContent = [this]() -> QWidget* {
        AppWindows& w = app_.windows();
        recorder::FloatingPanelActions actions;
        actions.rememberAnchor = [&w] { w.rememberFloatingPanelAnchor(); };
        actions.expand = [&w] { w.expandFloatingPanel(); };
        actions.collapse = [&w] { w.collapseFloatingPanel(); };
        // Later: opening the main window drops the panel with the view that asks.
        actions.openMainWindow = [this] {
            QTimer::singleShot(0, &app_, [this] { app_.windows().openMainWindow(); });
        };
        return new recorder::FloatingRecorderView(recorderControls_, sending_.port,
                                                  std::move(actions));
    };
    options.recordingsPane = [this]() -> QWidget* {
        return new RecordingsPane(
            {recordings_, player_, recording_.port, sending_.model, recordingDialogs_, scheduler_,
             [this](const std::string& message) { recording_.model.setErrorMessage(message); },
             exporter_});
    };
    SendSheet::Options sheetOptions;
    // The desktop's network settings, where the system has them.
    if (settingsCommand(SettingsLink::localNetwork, [](const QString& program) {
            return QStandardPaths::findExecutable(program);
        })) {
        sheetOptions.openNetworkSettings = [] { openSettingsLink(SettingsLink::localNetwork); };
    }
    options.sendWindowContent = [this, sheetOptions]() -> QWidget* {
        return new SendSheet(sendSheet_, sheetOptions);
    };
    return options;
}

void AppComposition::start() {
    app_.start();
    auto scanLibrary = [this] {
        if (!library_.hasScanned()) library_.refresh();
    };
    QWidget& window = app_.mainView();
    if (window.isVisible()) {
        QCoreApplication::instance()->installEventFilter(
            new AfterFirstPaint(&window, scanLibrary, &app_));
    }
    // Also when the window is never drawn (no window at a login launch, a hidden display).
    QTimer::singleShot(window.isVisible() ? 2000 : 0, &app_, scanLibrary);
}

void AppComposition::finishWrites() {
    for (QWidget* window : QApplication::topLevelWidgets()) window->hide();
    if (QSystemTrayIcon* tray = app_.tray()) tray->hide();
    // An export under way goes on beside the writes below; one not made at the end is told.
    exporter_.keepForTheEnd();
    // Kept before the library's writes, which may spend the budget waiting for space.
    platform::SettingsStore::standard().keepForTheEnd();
    library_.finishWrites();
    platform::SettingsStore::standard().finishSaves();
    exporter_.finish();
}

QWidget& AppComposition::mainWindow() {
    return app_.mainView();
}

void AppComposition::openMainWindow() {
    if (windowsBuilt_) app_.windows().openMainWindow();
}

bool AppComposition::floatingPanelExists() const {
    return windowsBuilt_ && app_.windows().floatingPanelExists();
}

bool AppComposition::floatingPanelIsVisible() const {
    return windowsBuilt_ && app_.windows().floatingPanelIsVisible();
}

void AppComposition::orderFloatingPanelFrontRegardless() {
    if (windowsBuilt_) app_.windows().orderFloatingPanelFrontRegardless();
}

}  // namespace bv
