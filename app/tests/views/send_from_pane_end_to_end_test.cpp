// vell-test-labels: threaded nosan needs-netns needs-pulse needs-x11
// nosan: libdbus (inside the Avahi client) trips ThreadSanitizer's lock-order check, as in the
// file-drop module's Avahi tests.
// The recordings pane and the send window over the real library, recorder and send model: a
// recording made from the throw-away PulseAudio of scripts/with-services is listed and selected,
// the user sends it to a receiver node announced through a real avahi-daemon (on a private
// system bus inside network, mount and PID namespaces this test creates), the receiver accepts,
// the window says it was sent and the row shows Sent with the device in its history. The windows
// are real ones on the test's own X display (Xvfb) when it has one.
#include "app/ports/recordings_models.h"
#include "app/ports/send_sheet_model.h"
#include "app/recorder/capture/dual_audio_recorder.h"
#include "app/recorder/capture/recorder_engine_maker.h"
#include "app/recorder/recorder_model.h"
#include "app/send/send_model.h"
#include "app/send/send_node.h"
#include "app/send/send_texts.h"
#include "app/store/container/recording_container.h"
#include "app/store/library/recording_exporter.h"
#include "app/store/library/recording_library.h"
#include "app/store/library/recording_player.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/recorder/fake_recorder_neighbours.h"
#include "app/tests/recorder/pulse_test_support.h"
#include "app/tests/store/store_test_support.h"
#include "app/tests/views/fake_view_models.h"
#include "app/views/recordings/delivery_history_presenter.h"
#include "app/views/recordings/delivery_history_view.h"
#include "app/views/recordings/recordings_list.h"
#include "app/views/recordings/recordings_pane.h"
#include "app/views/send/send_sheet.h"
#include "app/views/send/sheet_chrome.h"
#include "filedrop/avahi_dns_sd_backend.h"
#include "filedrop/tests/child_process.h"
#include "filedrop/tests/companion_node.h"
#include "filedrop/wire_contract.h"
#include "platform/audio/audio_probe.h"
#include "platform/audio/fake_audio_player.h"
#include "platform/audio/sound_server.h"
#include "platform/files/app_folders.h"
#include "platform/threads/manual_scheduler.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <QLabel>
#include <QTest>

#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bv {
namespace {

using filedrop::testing::Child;
using filedrop::testing::fileExists;
using filedrop::testing::findProgram;
using test_support::read_whole_file;

TEST(SendFromPane, TheSelectedRecordingReachesAnAnnouncedDeviceAndShowsAsSent) {
    if (geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root";
    if (!testing::throwAwayPulsePresent())
        GTEST_SKIP() << "no throw-away PulseAudio (run under scripts/with-services)";
    std::map<std::string, std::string> tools;
    for (const char* name :
         {"unshare", "ip", "dbus-daemon", "dbus-send", "avahi-daemon", "avahi-publish"}) {
        tools[name] = findProgram(name);
        if (tools[name].empty()) GTEST_SKIP() << name << " is not installed";
    }
    if (!qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "xcb");
    test::qtApplication();
    const std::string script = test_support::source_dir() + "/filedrop/tests/avahi_netns.sh";
    test_support::TempDir dir;
    Child namespaces({tools["unshare"], "--net", "--mount", "--pid", "--fork", "--kill-child",
                      "--mount-proc", "/bin/sh", script, dir.path()},
                     dir.file("namespace.log"));
    ASSERT_TRUE(test::waitUntil(
        [&] { return fileExists(dir.file("ready")) || fileExists(dir.file("failed")); }, 20000));
    if (!fileExists(dir.file("ready"))) {
        GTEST_SKIP() << "cannot set up a network namespace with avahi-daemon: "
                     << read_whole_file(dir.file("failed"));
    }
    const std::string bus = "unix:path=" + dir.file("bus");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
    struct Restore {
        ~Restore() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    } restore;

    platform::FakeSecretStore secrets;
    RecordingKeyProvider provider(secrets);
    const fs::path folder = fs::path(dir.path()) / "Recordings";
    fs::create_directories(folder);
    platform::ManualScheduler main;
    // The real probe: a recording it cannot measure is listed as damaged, which is never
    // selected for sending.
    RecordingLibrary library(
        [&] {
            return platform::FolderResult{folder, {}};
        },
        fs::path(dir.path()) / "ledger.json", main, provider, platform::AudioProbe::standard(),
        [](std::function<void()> job) { job(); });
    // The window's events and the models' clock move on while the condition is checked.
    auto pumpUntil = [&](auto done) {
        auto last = std::chrono::steady_clock::now();
        return test_support::wait_until(
            [&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                auto now = std::chrono::steady_clock::now();
                main.advance(std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
                last = now;
                return done();
            },
            15s);
    };

    // Two seconds recorded from the virtual microphone and the computer's audio, sealed into the
    // library.
    auto sound = platform::makePulseSoundServer("Brindlecast Vezare tests");
    EngineEnvironment engineEnv;
    engineEnv.sound = sound;
    engineEnv.recordingsFolder = [&]() -> Outcome<std::string> { return folder.string(); };
    platform::FakeSettingsStore recorderSettings;
    testing::FakeSendOffer recorderSend;
    testing::FakeWindowService windows;
    RecorderModelEnvironment recorderEnv;
    recorderEnv.mainThread = &main;
    recorderEnv.engine = makeRecorderEngine(DualAudioRecorder::make(engineEnv));
    recorderEnv.devices = makeSoundDevices(sound, main);
    recorderEnv.reminder = std::make_unique<testing::FakeMicrophoneReminder>();
    recorderEnv.windows = &windows;
    recorderEnv.settings = &recorderSettings;
    RecorderModel recorderModel(library, provider, recorderSend.offer(), std::move(recorderEnv));
    recorderModel.refreshSourcesAndPermissions(false, false);
    ASSERT_TRUE(pumpUntil([&] { return recorderModel.selectedMicrophoneID() == "virtmic"; }));
    recorderModel.start();
    ASSERT_TRUE(pumpUntil([&] { return recorderModel.elapsedSeconds() >= 2; }))
        << recorderModel.errorMessage().value_or("");
    recorderModel.stop();
    ASSERT_TRUE(pumpUntil([&] {
        return recorderModel.state() == RecorderModel::State::saved ||
               recorderModel.state() == RecorderModel::State::failed;
    }));
    ASSERT_EQ(recorderModel.state(), RecorderModel::State::saved)
        << recorderModel.errorMessage().value_or("");
    ASSERT_EQ(library.items().size(), 1u);
    const fs::path recording = library.items()[0].url;
    auto opened = RecordingContainer::open(recording, provider);
    ASSERT_TRUE(opened);
    const std::string audio(opened->audio.begin(), opened->audio.end());
    ASSERT_FALSE(audio.empty());
    ASSERT_EQ(fs::path(opened->header.originalFileName).extension(), ".m4a");
    library.rename(recording, "Stand-up");

    filedrop::testing::Companion receiver(dir.file("receiver"));
    receiver.acceptFiles();
    Child address({tools["avahi-publish"], "-a", "-R", "vezare-receiver.local", "127.0.0.1"},
                  dir.file("publish-address.log"));
    Child service({tools["avahi-publish"], "-s", "-H", "vezare-receiver.local", "Receiver",
                   "_zelphor._tcp", std::to_string(receiver.port()), "pid=" + receiver.id(),
                   "dn=Ana's Phone", "dt=iphone", "v=1"},
                  dir.file("publish-service.log"));

    platform::FakeSettingsStore settings;
    auto fileDrop = filedrop::FileDropNode::create(main);
    FileDropSendNode node(fileDrop);
    filedrop::AvahiDnsSd backend;
    filedrop::BonjourBrowser browser(filedrop::WireContract::serviceType,
                                     filedrop::WireContract::domain, backend, main);
    SendModel::Options options;
    options.directories = [&] {
        filedrop::FileDropConfig::DirectoriesResult result;
        result.directories = {fs::path(dir.path()) / "data", fs::path(dir.path()) / "downloads",
                              fs::path(dir.path()) / "incoming"};
        fs::create_directories(result.directories.tempDir);
        return result;
    };
    SendModel model(library, provider, node, browser, main, settings, options);

    // The views.
    auto players =
        std::make_shared<std::vector<std::shared_ptr<platform::FakeAudioPlayer::State>>>();
    RecordingPlayer player(main, provider, settings,
                           platform::FakeAudioPlayer::factory(players, 30));
    LibraryRecordingsSource recordings(library);
    test::FakeRecorder recorder;
    test::FakeRecordingDialogs dialogs;
    RecordingExporter exporter(main, provider);
    RecordingsPane pane({recordings, player, recorder, model, dialogs, main, {}, exporter});
    pane.resize(469, 560);
    pane.show();
    SendModelSheet sheetModel(model);
    SendSheet sheet(sheetModel);
    sheet.resize(530, 520);
    sheet.show();
    auto sheetChild = [&](const char* name) {
        return sheet.chrome()->findChild<QWidget*>(QString::fromLatin1(name));
    };

    // Listed and selected; "Send" opens the flow for it.
    ASSERT_EQ(pane.listModel()->rowCount(), 1);
    EXPECT_TRUE(pane.selection().contains(recording))
        << "damage: " << library.items()[0].damage.value_or("none")
        << ", length: " << library.items()[0].duration.value_or(-1);
    QTest::mouseClick(pane.findChild<QWidget*>("send-selected"), Qt::LeftButton);
    ASSERT_TRUE(model.isPresented());
    ASSERT_TRUE(pumpUntil([&] { return sheetChild("send-device") != nullptr; }))
        << read_whole_file(dir.file("avahi.log"));
    EXPECT_EQ(sheet.chrome()->findChild<QLabel*>("device-name")->text(), "Ana's Phone");

    QTest::mouseClick(sheetChild("send-device"), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return sheetChild("sent-headline") != nullptr; }))
        << "phase " << static_cast<int>(model.phase().kind);
    EXPECT_EQ(static_cast<QLabel*>(sheetChild("sent-headline"))->text().toStdString(),
              recordingsSentText(1));
    EXPECT_EQ(read_whole_file(receiver.receivedPath("Stand-up.m4a")), audio);

    // The row shows Sent, and its history names the device.
    const RecordingItem* row = pane.listModel()->itemAt(0);
    ASSERT_TRUE(row);
    EXPECT_EQ(badgeText(*row), "Sent");
    EXPECT_FALSE(pane.selection().contains(row->url));
    // Under a window system the move goes through the pointer, and arrives when the server
    // sends it. The pane widened itself for the send, and a busy window manager may apply that
    // only after the pointer came: the pointer then lands beside the window, which grows under
    // it, and the window system reports only the crossing onto the badge.
    QTest::mouseMove(pane.list()->viewport(), pane.list()->geometryOf(0).badge.center());
    const fs::path url = row->url;  // the row may be rebuilt while events are pumped
    ASSERT_TRUE(pumpUntil([&] { return pane.history().shown() == url; }));
    auto* device = pane.historyPopover()->findChild<QLabel*>("history-device");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->text(), "Ana's Phone");
    fileDrop->stop();
}

}  // namespace
}  // namespace bv
