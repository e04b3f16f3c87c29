// The application's entry: one instance per user, the fixed light look, the models in their
// order (library, send flow, recorder), the recovery of interrupted recordings and the start-up
// sealing of plain recordings, the updater following the recorder, then the windows and the
// tray.
#include "BrindlecastVezareMac/ports/recorder_controls.h"
#include "BrindlecastVezareMac/ports/recorder_model_port.h"
#include "BrindlecastVezareMac/ports/recordings_models.h"
#include "BrindlecastVezareMac/ports/send_model_port.h"
#include "BrindlecastVezareMac/ports/send_sheet_model.h"
#include "BrindlecastVezareMac/recorder/dual_audio_recorder.h"
#include "BrindlecastVezareMac/recorder/recorder_engine.h"
#include "BrindlecastVezareMac/recorder/recorder_model.h"
#include "BrindlecastVezareMac/recorder/sound_devices.h"
#include "BrindlecastVezareMac/send/send_node.h"
#include "BrindlecastVezareMac/shell/dbus_notifier.h"
#include "BrindlecastVezareMac/shell/login_item.h"
#include "BrindlecastVezareMac/shell/microphone_users.h"
#include "BrindlecastVezareMac/shell/placeholder_models.h"
#include "BrindlecastVezareMac/shell/qt_scheduler.h"
#include "BrindlecastVezareMac/shell/screen_capture.h"
#include "BrindlecastVezareMac/shell/single_instance.h"
#include "BrindlecastVezareMac/shell/termination_signals.h"
#include "BrindlecastVezareMac/shell/update_install.h"
#include "BrindlecastVezareMac/shell/updater.h"
#include "BrindlecastVezareMac/shell/vezare_app.h"
#include "BrindlecastVezareMac/store/recording_library.h"
#include "BrindlecastVezareMac/store/recording_player.h"
#include "BrindlecastVezareMac/views/main/dialog_service.h"
#include "BrindlecastVezareMac/views/main/main_view.h"
#include "BrindlecastVezareMac/views/recorder/floating_recorder.h"
#include "BrindlecastVezareMac/views/recorder/recorder_pane.h"
#include "BrindlecastVezareMac/views/recorder/settings_links.h"
#include "BrindlecastVezareMac/views/recorder/settings_sheet.h"
#include "BrindlecastVezareMac/views/recordings/recording_dialogs.h"
#include "BrindlecastVezareMac/views/recordings/recordings_pane.h"
#include "BrindlecastVezareMac/views/send/send_sheet.h"
#include "BrindlecastVezareMac/views/theme/palette.h"
#include "filedrop/avahi_dns_sd_backend.h"
#include "filedrop/bonjour_browser.h"
#include "filedrop/file_drop_node.h"
#include "filedrop/wire_contract.h"
#include "platform/app_folders.h"
#include "platform/audio_player.h"
#include "platform/settings_store.h"
#include "platform/sound_server.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include <unistd.h>

namespace {

// The floating panel is placed in screen coordinates, which only X11 lets an application do:
// on Wayland ask for the X11 platform (XWayland) unless the user chose one.
void preferX11() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    bool wayland =
        (session && std::strcmp(session, "wayland") == 0) || std::getenv("WAYLAND_DISPLAY");
    if (wayland && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
}

const char* optionValue(int argc, char** argv, const char* name) {
    size_t length = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            return argv[i] + length + 1;
    }
    return nullptr;
}

// Saves what the screen shows of each window shortly after it is shown, as
// <folder>/<object name>.png, and again after each change of its size, as
// <folder>/<object name>-<width>x<height>.png. The pictures are read back from the display, so a
// window that never reached the screen shows as it does to the user; off X11 nothing is saved.
class WindowPictures : public QObject {
  public:
    WindowPictures(QString folder, QObject* parent) : QObject(parent), folder_(std::move(folder)) {}

  protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* window = qobject_cast<QWidget*>(object);
        bool resized = event->type() == QEvent::Resize;
        if ((event->type() != QEvent::Show && !resized) || !window || !window->isWindow() ||
            window->objectName().isEmpty() || (resized && !window->isVisible())) {
            return false;
        }
        QPointer<QWidget> shown = window;
        QString name = shown->objectName();
        if (resized) name += QStringLiteral("-%1x%2").arg(window->width()).arg(window->height());
        // After a resize the content has changed too (the floating recorder's strip): give it
        // time to show its first seconds.
        QTimer::singleShot(resized ? 2500 : 700, this, [this, shown, name] {
            if (!shown || !shown->isVisible()) return;
            QImage picture = bv::captureWidget(*shown);
            if (picture.isNull()) {
                std::fprintf(stderr, "brindlecast-vezare: no screen to capture %s from\n",
                             qPrintable(name));
                return;
            }
            picture.save(folder_ + QLatin1Char('/') + name + QStringLiteral(".png"), "PNG");
        });
        return false;
    }

  private:
    QString folder_;
};

// Writes a file when `window` has first been painted.
class ReadyFile : public QObject {
  public:
    ReadyFile(QString path, QWidget* window, QObject* parent)
        : QObject(parent), path_(std::move(path)), window_(window) {}

  protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (done_ || event->type() != QEvent::Paint || object != window_) return false;
        done_ = true;
        QTimer::singleShot(0, this, [this] {
            QFile ready(path_);
            if (ready.open(QIODevice::WriteOnly)) ready.write("shown\n");
        });
        return false;
    }

  private:
    QString path_;
    QWidget* window_;
    bool done_ = false;
};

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

bool hasFlag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    bv::TerminationSignals::blockInThisThread();  // before any thread exists
    preferX11();
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Morvane"));
    QApplication::setApplicationName(QStringLiteral("Brindlecast Vezare"));
    QApplication::setDesktopFileName(QString::fromStdString(platform::applicationIdentifier()));
    QApplication::setQuitOnLastWindowClosed(false);
    bv::theme::applyApplicationLook();

    // Started by an update, this copy first tells the old version that it runs: the old one
    // ends on hearing it (or goes back to itself if it never does).
    if (auto channel = bv::updateChannel(argc, argv);
        channel && hasFlag(argc, argv, "--relaunched")) {
        if (!bv::waitForPreviousVersion(*channel, [](std::chrono::milliseconds limit) {
                return !bv::TerminationSignals::arrivedWithin(limit);
            }))
            return 0;
    }
    // The one instance is settled before anything reads the library, the ledger or the
    // settings. Started by an update, this copy waits for the old instance to end.
    bv::VezareApp* running = nullptr;  // set once the windows exist
    bv::SingleInstance instance([&running] {
        if (running) running->reopen();
    });
    const bv::SingleInstance::Launch launch = hasFlag(argc, argv, "--relaunched")
                                                  ? bv::SingleInstance::Launch::relaunched
                                                  : bv::SingleInstance::Launch::handOver;
    switch (instance.claim(launch, [](std::chrono::milliseconds limit) {
        return !bv::TerminationSignals::arrivedWithin(limit);
    })) {
        case bv::SingleInstance::Claim::primary:
            if (!instance.isListening())
                std::fprintf(stderr, "brindlecast-vezare: no single-instance socket at %s\n",
                             qPrintable(instance.socketPath()));
            break;
        case bv::SingleInstance::Claim::handedOver:  // the running instance opens its window
        case bv::SingleInstance::Claim::interrupted:
            return 0;
        case bv::SingleInstance::Claim::unanswered:
            std::fprintf(stderr, "brindlecast-vezare: another instance runs but does not answer\n");
            return 1;
        case bv::SingleInstance::Claim::noLock:
            std::fprintf(stderr, "brindlecast-vezare: no single-instance lock at %s\n",
                         qPrintable(bv::SingleInstance::lockPath(instance.socketPath())));
            break;
    }
    bool loginLaunch = bv::launchedAsLoginItem(argc, argv);

    bv::QtScheduler scheduler;
    // Only the ledger is read here; the recordings are listed once the window is up.
    bv::RecordingLibrary library([] { return platform::recordingsFolder(); }, std::nullopt,
                                 scheduler, platform::AudioProbe::standard(), {},
                                 bv::RecordingLibrary::FirstScan::later);
    bv::WindowServiceRelay windows;
    auto fileDrop = filedrop::FileDropNode::create(scheduler);
    bv::FileDropSendNode sendNode(fileDrop);
    filedrop::AvahiDnsSd dnsSd;
    filedrop::BonjourBrowser browser(filedrop::WireContract::serviceType,
                                     filedrop::WireContract::domain, dnsSd, scheduler);
    bv::SendModel::Options sendOptions;
    sendOptions.hooks.openMainWindow = [&windows] { windows.openMainWindow(); };
    bv::VezareApp* appForSend = nullptr;  // set once the windows exist
    sendOptions.hooks.bringSendWindowToFront = [&appForSend] {
        if (appForSend) appForSend->showSendWindow();
    };
    sendOptions.local =
        std::make_shared<bv::LocalBrindlecast>(bv::LocalBrindlecast::standardEnvironment());
    bv::SendModel sendModel(library, sendNode, browser, scheduler,
                            platform::SettingsStore::standard(), sendOptions);
    bv::SendModelPort send(sendModel, library);
    auto sound = platform::makePulseSoundServer("Brindlecast Vezare");
    bv::RecorderModelEnvironment environment;
    environment.mainThread = &scheduler;
    bv::EngineEnvironment engine;
    engine.sound = sound;
    environment.engine = bv::makeRecorderEngine(bv::DualAudioRecorder::make(std::move(engine)));
    environment.devices = bv::makeSoundDevices(sound, scheduler);
    bv::DbusNotifier notifier(QDBusConnection::sessionBus(),
                              QString::fromStdString(platform::applicationIdentifier()));
    bv::SoundServerMicrophoneDetector detector(sound, static_cast<int32_t>(::getpid()));
    environment.reminder =
        std::make_unique<bv::MicrophoneReminderController>(scheduler, detector, notifier);
    environment.windows = &windows;
    bv::RecorderModel recorderModel(library, sendModel, std::move(environment));
    bv::RecorderModelPort recorder(recorderModel, library);
    // Recordings a crash or a failed save left as raw tracks are finished on a worker first, so
    // the sealing of plain recordings that follows never meets a mix being recovered.
    recorderModel.recoverInterruptedRecordings([&library] { library.protectLegacyRecordings(); });

    bv::MessageBoxDialogService dialogs;
    bv::Updater updater(bv::UpdateConfig::load(bv::UpdateConfig::standardFile()),
                        platform::SettingsStore::standard(), dialogs);
    updater.observe(recorder);
    updater.observeSending([&sendModel] { return !sendModel.phase().isIdle(); }, send.changes());

    // Nothing plays while the recorder holds audio: the computer-audio capture would record it.
    bv::RecordingPlayer player(scheduler, platform::SettingsStore::standard(),
                               platform::makeAudioPlayer,
                               [&recorder] { return bv::isBusyActivity(recorder.activity()); });
    bv::LibraryRecordingsSource recordings(library);
    bv::QtRecordingDialogs recordingDialogs;
    bv::RecorderModelControls recorderControls(recorderModel);
    bv::VezareApp::Options options;
    options.loginLaunch = loginLaunch;
    options.recorderPane = [&recorderControls](std::function<void()> showFloatingPanel) {
        return new bv::recorder::RecorderPane(recorderControls, std::move(showFloatingPanel));
    };
    options.settingsSheet = [&recorderControls, &updater](QWidget* parent) -> QDialog* {
        return new bv::recorder::SettingsSheet(recorderControls, updater,
                                               platform::SettingsStore::standard(),
                                               bv::autostartLoginItem(), parent);
    };
    options.floatingPanelContent = [&recorderControls, &send, &appForSend]() -> QWidget* {
        bv::VezareApp* app = appForSend;
        bv::AppWindows& w = app->windows();
        bv::recorder::FloatingPanelActions actions;
        actions.rememberAnchor = [&w] { w.rememberFloatingPanelAnchor(); };
        actions.expand = [&w] { w.expandFloatingPanel(); };
        actions.collapse = [&w] { w.collapseFloatingPanel(); };
        // Later: opening the main window drops the panel with the view that asks.
        actions.openMainWindow = [app] {
            QTimer::singleShot(0, app, [app] { app->windows().openMainWindow(); });
        };
        return new bv::recorder::FloatingRecorderView(recorderControls, send, std::move(actions));
    };
    options.recordingsPane = [&]() -> QWidget* {
        return new bv::RecordingsPane({recordings, player, recorder, sendModel, recordingDialogs,
                                       scheduler, [&recorderModel](const std::string& message) {
                                           recorderModel.setErrorMessage(message);
                                       }});
    };
    bv::SendModelSheet sendSheet(sendModel);
    bv::SendSheet::Options sheetOptions;
    // The desktop's network settings, where the system has them.
    if (bv::settingsCommand(bv::SettingsLink::localNetwork, [](const QString& program) {
            return QStandardPaths::findExecutable(program);
        })) {
        sheetOptions.openNetworkSettings = [] {
            bv::openSettingsLink(bv::SettingsLink::localNetwork);
        };
    }
    options.sendWindowContent = [&]() -> QWidget* {
        return new bv::SendSheet(sendSheet, sheetOptions);
    };
    bv::VezareApp app(recorder, send, updater, dialogs, std::move(options));
    windows.target = &app.windows();
    appForSend = &app;
    running = &app;
    updater.quit = [&app] { app.quitCoordinator().requestQuit(); };
    bv::TerminationSignals termination([&app](int) { app.quitCoordinator().requestTermination(); });
    // --screenshot-windows=FOLDER: a picture of every window as it first shows.
    if (const char* folder = optionValue(argc, argv, "--screenshot-windows")) {
        application.installEventFilter(new WindowPictures(QString::fromLocal8Bit(folder), &app));
    }
    app.start();
    // The library's first scan waits until the main window has been drawn (and the
    // single-instance socket listens), so a large library never holds the window back.
    auto scanLibrary = [&library] {
        if (!library.hasScanned()) library.refresh();
    };
    if (app.mainView().isVisible())
        application.installEventFilter(new AfterFirstPaint(&app.mainView(), scanLibrary, &app));
    // Also when the window is never drawn (no window at a login launch, a hidden display).
    QTimer::singleShot(app.mainView().isVisible() ? 2000 : 0, &app, scanLibrary);

    // --screenshot=FILE: what the screen shows of the main window once it has been drawn.
    if (const char* file = optionValue(argc, argv, "--screenshot")) {
        QString path = QString::fromLocal8Bit(file);
        QTimer::singleShot(800, &app, [&app, path] {
            QImage picture = bv::captureWidget(app.mainView());
            bool saved = !picture.isNull() && picture.save(path, "PNG");
            std::fprintf(stderr,
                         saved ? "brindlecast-vezare: main window saved to %s\n"
                               : "brindlecast-vezare: could not write %s\n",
                         qPrintable(path));
        });
    }
    // --ready-file=FILE: written once the main window has been painted (start-up timing).
    if (const char* file = optionValue(argc, argv, "--ready-file")) {
        application.installEventFilter(
            new ReadyFile(QString::fromLocal8Bit(file), &app.mainView(), &app));
    }
    return application.exec();
}
