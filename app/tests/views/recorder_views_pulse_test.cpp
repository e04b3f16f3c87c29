// vell-test-labels: needs-pulse nosan
// The recorder views on the real recorder model and the throw-away PulseAudio of
// scripts/with-services: a recording started, paused, resumed and stopped from the floating
// panel lands in the library; a recording under way when the application is told to quit is
// saved before it quits. Skipped without that server.
#include "app/ports/recorder_controls.h"
#include "app/ports/recorder_model_port.h"
#include "app/recorder/capture/dual_audio_recorder.h"
#include "app/recorder/capture/recorder_engine_maker.h"
#include "app/recorder/recorder_model.h"
#include "app/shell/qt_scheduler.h"
#include "app/shell/quit_coordinator.h"
#include "app/store/container/recording_key.h"
#include "app/store/library/recording_library.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/recorder/fake_recorder_neighbours.h"
#include "app/tests/recorder/pulse_test_support.h"
#include "app/views/recorder/floating_recorder.h"
#include "platform/audio/audio_probe.h"
#include "platform/audio/sound_server.h"
#include "platform/files/settings_store.h"
#include "platform/keyring/secret_store.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

namespace bv {
namespace {

namespace fs = std::filesystem;
using State = RecorderModel::State;

// Takes one recorder model, with its real engine and library, through two recordings against a
// live PulseAudio server. Sound goes from a tone player into the virtual microphone and through
// the engine to the model and the floating view, and the finished file turns up in the library.
// Clicks on the view drive the first recording; calls on the model and the quit coordinator drive
// the second. The waits between steps keep the Qt event loop turning, so that starting and saving
// can finish.
TEST(RecorderViewsOnPulse, FloatingPanelRecordsPausesAndStopsAndAQuitSavesFirst) {
    if (!testing::throwAwayPulsePresent())
        GTEST_SKIP() << "no throw-away PulseAudio (run under scripts/with-services)";
    test::qtApplication();
    platform::FakeSecretStore secrets;
    RecordingKeyProvider provider{secrets};
    test_support::TempDir dir;
    fs::path folder = fs::path(dir.path()) / "Recordings";
    fs::create_directory(folder);
    ASSERT_TRUE(testing::makeTone(880, 1, 6, dir.file("mic.wav")));
    // The tone is played once, so the waveform check further down has to be reached within its 6
    // s.
    testing::TonePlayer tone("micfeed", dir.file("mic.wav"));  // plays its 6 s to the end

    QtScheduler main;
    platform::FakeSettingsStore settings;
    auto sound = platform::makePulseSoundServer("Brindlecast Vezare tests");
    EngineEnvironment engineEnv;
    engineEnv.sound = sound;
    engineEnv.recordingsFolder = [&]() -> Outcome<std::string> { return folder.string(); };
    RecordingLibrary library(
        [&] {
            return platform::FolderResult{folder, {}};
        },
        fs::path(dir.path()) / "transfer-state.json", main, provider,
        platform::AudioProbe::standard());
    testing::FakeSendOffer sendFlow;
    testing::FakeWindowService windows;
    RecorderModelEnvironment env;
    env.mainThread = &main;
    env.engine = makeRecorderEngine(DualAudioRecorder::make(engineEnv));
    env.devices = makeSoundDevices(sound, main);
    env.reminder = std::make_unique<testing::FakeMicrophoneReminder>();
    env.windows = &windows;
    env.settings = &settings;
    // The environment is moved in, but its scheduler, windows and settings are plain pointers to
    // the locals above. Those are declared earlier and so outlive the model.
    RecorderModel model(library, provider, sendFlow.offer(), std::move(env));
    RecorderModelControls controls(model);
    test::FakeSendFlow send;
    std::vector<std::string> panel;
    recorder::FloatingPanelActions actions;
    actions.expand = [&] { panel.push_back("expand"); };
    actions.collapse = [&] { panel.push_back("collapse"); };
    // With animations off, the checks that directly follow a click need not wait for a transition.
    recorder::setAnimationsEnabled(false);
    auto view = std::make_unique<recorder::FloatingRecorderView>(controls, send, actions);
    view->resize(560, 160);
    view->show();  // refreshes the sources, then polls them

    // The microphone and the screen permission become known through the view's refresh and
    // polling, so the chips are checked only after both have arrived.
    ASSERT_TRUE(test::waitUntil([&] {
        return model.selectedMicrophoneID() == "virtmic" && model.screenCapturePermissionGranted();
    }));
    EXPECT_EQ(view->microphoneChip()->text(),
              QString::fromStdString(*model.selectedMicrophoneName()));
    EXPECT_FALSE(view->screenChip()->isVisible());

    QTest::mouseClick(view->startButton(), Qt::LeftButton, {}, QPoint(32, 32));
    // The wait ends on whatever follows starting, a failure included; the assertion after it then
    // prints the model's error.
    ASSERT_TRUE(test::waitUntil([&] { return model.state() != State::starting; }));
    ASSERT_EQ(model.state(), State::recording) << model.errorMessage().value_or("");
    EXPECT_TRUE(view->showsStrip());
    EXPECT_EQ(panel, std::vector<std::string>{"expand"});
    // The microphone's tone reaches the strip's waveform.
    ASSERT_TRUE(test::waitUntil([&] {
        // The bar at index 23 has to rise above 21 (0.5 * 42), which a silent input would not
        // reach.
        auto heights = view->waveform()->shownHeights();
        return heights[23] > 0.5 * 42;
    }));
    ASSERT_TRUE(test::waitUntil([&] { return model.elapsedSeconds() >= 1; }));
    QTest::mouseClick(view->pauseButton(), Qt::LeftButton, {}, QPoint(24, 24));
    EXPECT_EQ(model.state(), State::paused);
    EXPECT_TRUE(view->pausedLabel()->isVisible());
    QTest::mouseClick(view->pauseButton(), Qt::LeftButton, {}, QPoint(24, 24));
    EXPECT_EQ(model.state(), State::recording);
    ASSERT_TRUE(test::waitUntil([&] { return model.elapsedSeconds() >= 2; }));
    QTest::mouseClick(view->stopButton(), Qt::LeftButton, {}, QPoint(23, 23));
    // Saving begins within the click itself, but its end needs the event loop, hence the wait with
    // its own longer limit.
    EXPECT_EQ(model.state(), State::saving);
    ASSERT_TRUE(test::waitUntil([&] { return model.state() != State::saving; }, 20000));
    ASSERT_EQ(model.state(), State::saved) << model.errorMessage().value_or("");
    EXPECT_FALSE(view->showsStrip());
    // The whole history is compared: one expand and one collapse, so pausing and resuming asked
    // for neither.
    EXPECT_EQ(panel, (std::vector<std::string>{"expand", "collapse"}));
    // Listed once its header, read on a worker, comes back.
    ASSERT_TRUE(test::waitUntil([&] { return library.items().size() == 1; }));
    EXPECT_EQ(library.items()[0].url.extension(), ".bcrecording");

    // Told to quit while recording: the recording is stopped and saved, then the quit runs.
    RecorderModelPort port(model, library);
    int quits = 0;
    // Counted inside the quit callback, to show what is on disk at the moment of quitting rather
    // than afterwards. The expected 2 are the clicked recording and the one the quit interrupts.
    size_t filesAtQuit = 0;
    QuitCoordinator quit(port, send, [&] {
        ++quits;
        for (const auto& entry : fs::directory_iterator(folder))
            filesAtQuit += entry.path().extension() == ".bcrecording";
    });
    model.start();
    ASSERT_TRUE(test::waitUntil([&] { return model.elapsedSeconds() >= 1; }));
    quit.requestTermination();
    // The request returns with the save still under way, so the quit callback must not have run
    // yet.
    EXPECT_EQ(quits, 0);
    ASSERT_TRUE(test::waitUntil([&] { return quits == 1; }, 20000));
    EXPECT_EQ(model.state(), State::saved) << model.errorMessage().value_or("");
    EXPECT_EQ(filesAtQuit, 2u);

    // Destroys the view while the port and the coordinator still exist; left to the end of the
    // scope, they would go first.
    view.reset();
}

}  // namespace
}  // namespace bv
