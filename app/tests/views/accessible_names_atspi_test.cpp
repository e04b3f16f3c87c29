// vell-test-labels: needs-x11 needs-dbus nosan
// nosan: the accessibility bridge and the AT-SPI bus are outside code, and the reader is Python.
// The views as a screen reader finds them: on a real X display with Qt's AT-SPI bridge on, the
// accessibility bus started inside the test's session bus, and a reader (pyatspi) walking the
// application's tree. Names and the volume's value follow the models while the reader watches;
// every control of the recorder pane, the settings, the send window and the recordings pane has
// a name, no text is read with its markup, and a recording's row offers its actions.
#include "app/shell/updater.h"
#include "app/store/library/recording_exporter.h"
#include "app/store/library/recording_player.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/fake_dialogs.h"
#include "app/tests/fake_recorder_controls.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/store/store_test_support.h"
#include "app/tests/views/fake_view_models.h"
#include "app/views/recorder/recorder_pane.h"
#include "app/views/recorder/settings_links.h"
#include "app/views/recorder/settings_sheet.h"
#include "app/views/recordings/player_controls.h"
#include "app/views/recordings/recordings_pane.h"
#include "app/views/send/send_sheet.h"
#include "platform/audio/fake_audio_player.h"
#include "platform/desktop/computer_name.h"
#include "platform/files/settings_store.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QProcess>
#include <QVBoxLayout>

namespace bv {
namespace {

namespace fs = std::filesystem;

// Skips the test unless a display, a session bus and pyatspi are there; then the application
// object, with its accessibility bridge on.
#define NEEDS_A_SCREEN_READER()                                                               \
    do {                                                                                      \
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display";     \
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))                          \
            GTEST_SKIP() << "needs a session bus (scripts/with-services)";                    \
        if (QProcess::execute(QString::fromStdString(test_support::python3_path()),           \
                              {QStringLiteral("-c"), QStringLiteral("import pyatspi")}) != 0) \
            GTEST_SKIP() << "python3-pyatspi is not installed";                               \
        qputenv("QT_QPA_PLATFORM", "xcb");                                                    \
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");                                     \
        test::qtApplication();                                                                \
    } while (false)

// The reader (read_accessible_names.py) over this process, checking `groups` in turn; the bridge
// answers it from this thread's event loop, so the loop runs while the test waits.
class Reader {
  public:
    explicit Reader(const QStringList& groups) {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        const QString script = qEnvironmentVariable("VELL_SOURCE_DIR") +
                               QStringLiteral("/app/tests/views/read_accessible_names.py");
        process_.start(
            QString::fromStdString(test_support::python3_path()),
            QStringList{script, QString::number(QCoreApplication::applicationPid())} + groups);
        started_ = process_.waitForStarted(5000);
    }
    bool started() const { return started_; }
    // Whether the reader says `line` (before it ends).
    bool says(const char* line) {
        return test::waitUntil(
                   [&] {
                       said_ += process_.readAll();
                       return said_.contains(line) || process_.state() == QProcess::NotRunning;
                   },
                   60000) &&
               said_.contains(line);
    }
    void next() { process_.write("next\n"); }
    bool endedWell() {
        return test::waitUntil([&] { return process_.state() == QProcess::NotRunning; }, 5000) &&
               process_.exitCode() == 0;
    }
    std::string said() const { return said_.toStdString(); }

  private:
    QProcess process_;
    QByteArray said_;
    bool started_ = false;
};

TEST(AccessibleNames, AScreenReaderReadsTheRecordButtonCloseAndVolume) {
    NEEDS_A_SCREEN_READER();

    test_support::TempDir dir;
    const fs::path audio = fs::path(dir.path()) / "a.wav";
    testing::writeFile(audio, "audio:x");
    platform::ManualScheduler main;
    platform::FakeSettingsStore settings;
    testing::TestKeys keys;
    auto players =
        std::make_shared<std::vector<std::shared_ptr<platform::FakeAudioPlayer::State>>>();
    RecordingPlayer player(main, keys.provider, settings,
                           platform::FakeAudioPlayer::factory(players, 30.0), {},
                           [](std::function<void()> read) { read(); });
    player.setVolume(0.75);
    player.play(audio);
    main.runPending();  // the read's result
    player.pause();
    test::FakeRecorderControls controls;
    test::FakeRecorder recorder;
    test::FakeRecordings library;

    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->addWidget(new recorder::RecordButton(controls, &window));
    column->addWidget(new PlayerPanel(library, player, recorder, &window));
    window.resize(470, 200);
    window.show();

    Reader reader({QStringLiteral("Start recording && Close player && Volume|75%"),
                   QStringLiteral("Stop recording && Volume|100%")});
    ASSERT_TRUE(reader.started());
    ASSERT_TRUE(reader.says("ok Start recording")) << reader.said();

    controls.set(RecorderActivity::recording);
    player.setVolume(1.0);
    reader.next();
    ASSERT_TRUE(reader.says("ok Stop recording")) << reader.said();
    reader.next();
    EXPECT_TRUE(reader.endedWell()) << reader.said();
}

// A screen reader's user over the recorder pane, the settings, the send window and the
// recordings pane: every control is read by a name (the permission rows by their title and
// state), no text with its markup, and a recording's row offers its actions, which work.
TEST(AccessibleNames, EveryControlHasANameAndARecordingsRowItsActions) {
    NEEDS_A_SCREEN_READER();
    // Settings links that open (nothing starts): each permission row is a link with its arrow.
    setSettingsLinkOpener([](SettingsLink) {});

    test_support::TempDir dir;
    platform::ManualScheduler main;
    platform::FakeSettingsStore settings;
    testing::TestKeys keys;
    auto players =
        std::make_shared<std::vector<std::shared_ptr<platform::FakeAudioPlayer::State>>>();
    RecordingPlayer player(main, keys.provider, settings,
                           platform::FakeAudioPlayer::factory(players, 30.0), {},
                           [](std::function<void()> read) { read(); });
    test::FakeRecorderControls controls;
    controls.update([](RecorderSnapshot& s) {
        s.microphonePermissionGranted = true;
        s.screenCapturePermissionGranted = false;
    });
    test::FakeRecorder recorder;
    test::FakeRecordings library;
    RecordingItem weekly;
    weekly.url = fs::path(dir.path()) / "combined-call-1.m4a";
    weekly.title = "Weekly sync";
    weekly.defaultTitle = "Recording 1";
    weekly.status = DeliveryStatus::waiting;
    weekly.created = currentDate();
    weekly.pathExtension = "m4a";
    testing::writeFile(weekly.url, "audio:x");
    library.set({weekly});
    test::FakeSendOpener send;
    test::FakeRecordingDialogs dialogs;
    RecordingExporter exporter(main, keys.provider);
    test::FakeDialogs notices;
    Updater updater({}, settings, notices);
    test::FakeSendSheet sendModel;
    sendModel.phaseValue = SendPhase::of(SendPhase::Kind::discovering);
    sendModel.recordingsValue = {weekly};
    sendModel.manual = true;    // the manual block with its fields
    sendModel.advanced = true;  // and the address field

    QWidget window;
    auto* row = new QHBoxLayout(&window);
    row->addWidget(new recorder::RecorderPane(
        controls, [] {}, &window));
    auto* sheet = new recorder::SettingsSheet(
        controls, updater, settings, {[](bool) { return std::error_code(); }, [] { return false; }},
        &window, [] { return false; });
    sheet->setWindowFlags(Qt::Widget);  // in the window, so that one reader's look sees it all
    row->addWidget(sheet);
    row->addWidget(new SendSheet(sendModel, {}, &window));
    row->addWidget(new RecordingsPane(
        {library, player, recorder, send, dialogs, main, [](const std::string&) {}, exporter},
        &window));
    window.resize(1900, 900);
    window.show();

    // Fields read by what they hold, each with a description of its own (a placeholder is no
    // description); the computer audio row says once that it opens the sound settings.
    const QString computer = QString::fromStdString(platform::computerName().value_or("Mac"));
    Reader reader(
        {QStringLiteral("named && Microphone, Allowed|Records your side of the call. && "
                        "Computer audio, Off|Records the meeting app’s audio, through "
                        "the sound server’s monitor of your speakers. Opens the sound "
                        "settings. && Open Settings && "
                        "field:Connection code|The code Brindlecast shows under Receive "
                        "files on the other device. && "
                        "field:Address|The address the other device shows under Show "
                        "address. && "
                        "field:Name shown on the other device|Left empty, this "
                        "computer’s name is shown: ") +
             computer +
             QStringLiteral(". && "
                            "label:Direct transfer. Recordings never pass through a cloud "
                            "server. && item:Weekly sync|Toggle,Play,Rename,Export,Delete"),
         QStringLiteral("do:Weekly sync|Rename"),
         // While the row plays, its action says what it does then, as its button.
         QStringLiteral("item:Weekly sync|Toggle,Pause,Rename,Export,Delete")});
    ASSERT_TRUE(reader.started());
    ASSERT_TRUE(reader.says("ok named")) << reader.said();
    reader.next();
    ASSERT_TRUE(reader.says("ok do:")) << reader.said();
    EXPECT_TRUE(test::waitUntil([&] { return !dialogs.asked.empty(); }, 20000));
    EXPECT_EQ(dialogs.asked, std::vector<QString>{"Weekly sync | Recording 1"});
    player.play(weekly.url);
    main.runPending();
    ASSERT_TRUE(player.isPlaying());
    reader.next();
    ASSERT_TRUE(reader.says("ok item:")) << reader.said();
    reader.next();
    EXPECT_TRUE(reader.endedWell()) << reader.said();
    setSettingsLinkOpener({});
}

}  // namespace
}  // namespace bv
