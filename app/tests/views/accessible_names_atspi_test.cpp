// vell-test-labels: needs-x11 needs-dbus nosan
// nosan: the accessibility bridge and the AT-SPI bus are outside code, and the reader is Python.
// The record button and the player's controls as a screen reader finds them: the views on a real
// X display with Qt's AT-SPI bridge on, the accessibility bus started inside the test's session
// bus, and a reader (pyatspi) walking the application's tree. Names and the volume's value follow
// the models while the reader watches.
#include "app/store/recording_player.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/fake_recorder_controls.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/store/store_test_support.h"
#include "app/tests/views/fake_view_models.h"
#include "app/views/recorder/recorder_pane.h"
#include "app/views/recordings/player_controls.h"
#include "platform/fake_audio_player.h"
#include "platform/manual_scheduler.h"
#include "platform/settings_store.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QVBoxLayout>

namespace bv {
namespace {

namespace fs = std::filesystem;

TEST(AccessibleNames, AScreenReaderReadsTheRecordButtonCloseAndVolume) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display";
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a session bus (scripts/with-services)";
    const QString python = QString::fromStdString(test_support::python3_path());
    if (QProcess::execute(python, {QStringLiteral("-c"), QStringLiteral("import pyatspi")}) != 0)
        GTEST_SKIP() << "python3-pyatspi is not installed";
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    test::qtApplication();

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

    QProcess reader;
    reader.setProcessChannelMode(QProcess::MergedChannels);
    const QString script = qEnvironmentVariable("VELL_SOURCE_DIR") +
                           QStringLiteral("/app/tests/views/read_accessible_names.py");
    reader.start(python, {script, QString::number(QCoreApplication::applicationPid()),
                          QStringLiteral("Start recording && Close player && Volume|75%"),
                          QStringLiteral("Stop recording && Volume|100%")});
    ASSERT_TRUE(reader.waitForStarted(5000));
    // The bridge answers the reader from this thread's event loop, so it runs while we wait.
    QByteArray said;
    auto readerSays = [&](const char* line) {
        return test::waitUntil(
                   [&] {
                       said += reader.readAll();
                       return said.contains(line) || reader.state() == QProcess::NotRunning;
                   },
                   20000) &&
               said.contains(line);
    };
    ASSERT_TRUE(readerSays("ok Start recording")) << said.toStdString();

    controls.set(RecorderActivity::recording);
    player.setVolume(1.0);
    reader.write("next\n");
    ASSERT_TRUE(readerSays("ok Stop recording")) << said.toStdString();
    reader.write("next\n");
    ASSERT_TRUE(test::waitUntil([&] { return reader.state() == QProcess::NotRunning; }, 5000));
    EXPECT_EQ(reader.exitCode(), 0) << said.toStdString();
}

}  // namespace
}  // namespace bv
