// vell-test-labels: unit
#include "app/shell/quit_coordinator.h"
#include "app/ports/recorder_model_port.h"
#include "app/store/library/recording_library.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/recorder/fake_recorder_engine.h"
#include "app/tests/recorder/fake_recorder_neighbours.h"
#include "app/tests/store/store_test_support.h"
#include "platform/audio/audio_probe.h"
#include "platform/files/settings_store.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {
using bv::QuitCoordinator;
using bv::RecorderActivity;
using Action = QuitCoordinator::Action;
using namespace std::chrono_literals;

// The rule is asked through a static call, so no recorder is needed. The two columns differ for
// recording, paused and starting: a user's Quit then stops the recording and keeps the application
// open, while a termination goes on to quit by itself. During a save both wait for its end, and
// with nothing under way both quit at once.
TEST(QuitRule, ActionByStateForTheUserAndForTermination) {
    struct Case {
        RecorderActivity activity;
        Action user, termination;
    } cases[] = {
        {RecorderActivity::ready, Action::quitNow, Action::quitNow},
        {RecorderActivity::saved, Action::quitNow, Action::quitNow},
        {RecorderActivity::failed, Action::quitNow, Action::quitNow},
        {RecorderActivity::recording, Action::stopAndStay, Action::stopThenQuit},
        {RecorderActivity::paused, Action::stopAndStay, Action::stopThenQuit},
        {RecorderActivity::starting, Action::stopAndStay, Action::stopThenQuit},
        {RecorderActivity::saving, Action::quitAfterSave, Action::quitAfterSave},
    };
    for (const auto& c : cases) {
        // The cast lets a mismatch name its row by enum number, since the loop gives no other hint
        // which of the seven failed.
        EXPECT_EQ(QuitCoordinator::actionFor(c.activity, false), c.user)
            << static_cast<int>(c.activity);
        EXPECT_EQ(QuitCoordinator::actionFor(c.activity, true), c.termination)
            << static_cast<int>(c.activity);
    }
}

TEST(QuitRule, QuitWhileRecordingSavesFirstAndQuitsOnlyWhenAskedAgain) {
    bv::test::FakeRecorder recorder;
    bv::test::FakeSendFlow send;
    int quits = 0;
    QuitCoordinator quit(recorder, send, [&] { ++quits; });
    recorder.set(RecorderActivity::paused);
    // Paused counts as a recording under way, so this request gives stopAndStay: one stop goes to
    // the recorder and no quit is kept for later.
    quit.requestQuit();
    EXPECT_EQ(recorder.stopCalls, 1);
    recorder.set(RecorderActivity::saving);
    recorder.set(RecorderActivity::saved);
    EXPECT_EQ(quits, 0);  // the user chooses Quit twice
    // The state is now saved, which maps to quitNow, so this request runs the quit callback at
    // once.
    quit.requestQuit();
    EXPECT_EQ(quits, 1);
}

// Two ways to a quit that has to wait: a termination that itself asks for the stop, and a user's
// Quit that arrives when a save is already running. Either end of the save, saved or failed, lets
// it go on.
TEST(QuitRule, TerminationAndSavingWaitForTheSaveToEnd) {
    bv::test::FakeRecorder recorder;
    bv::test::FakeSendFlow send;
    int quits = 0;
    QuitCoordinator quit(recorder, send, [&] { ++quits; });
    recorder.set(RecorderActivity::starting);
    quit.requestTermination();
    // The stop is asked for at once, though the start has not completed. The pending quit must
    // then outlive the changes to recording and saving, and fire on saved.
    EXPECT_EQ(recorder.stopCalls, 1);
    recorder.set(RecorderActivity::recording);  // the start completes before the queued stop
    recorder.set(RecorderActivity::saving);
    EXPECT_EQ(quits, 0);
    recorder.set(RecorderActivity::saved);
    EXPECT_EQ(quits, 1);
    // One more idle state must find no quit pending any longer, or the count would reach 2.
    recorder.set(RecorderActivity::ready);
    EXPECT_EQ(quits, 1);  // once

    bv::test::FakeRecorder saving;
    int quits2 = 0;
    // The first coordinator still exists but was given the other recorder, so the changes below
    // concern quit2 and its own counter alone.
    QuitCoordinator quit2(saving, send, [&] { ++quits2; });
    saving.set(RecorderActivity::saving);
    quit2.requestQuit();
    // The recording has already ended when a save runs, so the quit waits without asking for
    // another stop.
    EXPECT_EQ(saving.stopCalls, 0);
    EXPECT_EQ(quits2, 0);
    saving.set(RecorderActivity::failed);  // a failed save keeps its files; the quit goes on
    EXPECT_EQ(quits2, 1);
}

// A send under way never holds a quit back: it is cancelled as the application quits, after a
// recording has been saved, and not at all when the user's Quit only stops a recording.
TEST(QuitRule, ARunningSendIsCancelledWhenTheApplicationQuits) {
    for (bool termination : {false, true}) {
        SCOPED_TRACE(termination ? "termination" : "quit");
        bv::test::FakeRecorder recorder;
        bv::test::FakeSendFlow send;
        send.set(true, "Sending");
        send.busy = true;
        int quits = 0;
        // Starts as true so that the last check fails if the callback does not run at all.
        bool presentedAtQuit = true;
        QuitCoordinator quit(recorder, send, [&] {
            ++quits;
            // Sampled at the moment of quitting, which shows that the send was closed before the
            // callback ran and not just some time after it.
            presentedAtQuit = send.isPresented();
        });
        auto request = [&] { termination ? quit.requestTermination() : quit.requestQuit(); };

        recorder.set(RecorderActivity::recording);
        request();
        EXPECT_EQ(recorder.stopCalls, 1);
        recorder.set(RecorderActivity::saving);
        EXPECT_EQ(send.endsForQuit, 0);  // the send goes on while the recording is saved
        recorder.set(RecorderActivity::saved);
        // A termination has already quit on saved. The user's path needs a second request, which
        // finds the state saved and quits; from there both must show one cancelled send and one
        // quit.
        if (!termination) {
            EXPECT_EQ(send.endsForQuit, 0);  // the user's first Quit only saved
            EXPECT_EQ(quits, 0);
            request();
        }
        EXPECT_EQ(send.endsForQuit, 1);
        EXPECT_EQ(quits, 1);
        EXPECT_FALSE(presentedAtQuit);
    }
}

// The recorder model itself behind the quit rule: a termination during a microphone switch
// saves the recording once the switch ends, and only then quits.
TEST(QuitRule, TerminationDuringAMicrophoneSwitchSavesThenQuits) {
    namespace fs = std::filesystem;
    test_support::TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "Recordings";
    fs::create_directory(folder);
    // Posted work waits here until runPending() or advance(), so the test can hold the model
    // between two steps.
    platform::ManualScheduler main;
    platform::FakeAudioProbe probe;
    platform::FakeSettingsStore settings;
    bv::testing::TestKeys keys;
    bv::RecordingLibrary library(
        [&] {
            return platform::FolderResult{folder, {}};
        },
        fs::path(dir.path()) / "transfer-state.json", main, keys.provider, probe,
        [](std::function<void()> job) { job(); });
    bv::testing::FakeSendOffer sendFlow;
    bv::testing::FakeWindowService windows;
    bv::RecorderModelEnvironment env;
    env.mainThread = &main;
    auto engineOwner = std::make_unique<bv::testing::FakeRecorderEngine>();
    // The reference is taken before ownership moves to env and on to the model. Moving a
    // unique_ptr leaves the object in place, so the test can keep driving the engine through it.
    bv::testing::FakeRecorderEngine& engine = *engineOwner;
    env.engine = std::move(engineOwner);
    auto devices = std::make_unique<bv::testing::FakeSoundDevices>(main);
    bv::SoundDeviceSnapshot snapshot;
    snapshot.reachable = true;
    snapshot.microphones = {{"studio", "Studio Mic"}, {"usb", "USB Mic"}};
    snapshot.defaultInput = "studio";
    snapshot.defaultOutput = "speakers";
    snapshot.outputHasMonitor = true;
    // Has to come before the move below, which leaves devices null. The default input, studio, is
    // the microphone the first engine call is expected to name.
    devices->set(snapshot);
    env.devices = std::move(devices);
    env.reminder = std::make_unique<bv::testing::FakeMicrophoneReminder>();
    env.windows = &windows;
    env.settings = &settings;
    env.background = [](std::function<void()> job) { job(); };
    // Every sealing attempt reports a cipher error, so the quit is also shown to follow a save
    // whose last step fails.
    env.seal = [](const fs::path&) -> bv::ContainerResult<fs::path> {
        return bv::RecordingContainerError::of(bv::RecordingContainerError::Kind::cipher);
    };
    bv::RecorderModel model(library, keys.provider, sendFlow.offer(), std::move(env));
    bv::RecorderModelPort recorder(model, library);
    bv::test::FakeSendFlow send;
    int quits = 0;
    QuitCoordinator quit(recorder, send, [&] { ++quits; });
    main.runPending();
    model.start();
    main.runPending();
    engine.finishStart();
    main.runPending();
    ASSERT_EQ(model.state(), bv::RecorderModel::State::recording);

    // The switch stays open until finishSwitch() below, so the termination arrives in the middle
    // of it.
    model.selectMicrophone("usb");
    quit.requestTermination();
    // Half a minute of simulated time must not cut the switch short: the state stays recording and
    // the quit stays pending.
    main.advance(30s);
    EXPECT_EQ(model.state(), bv::RecorderModel::State::recording);
    EXPECT_TRUE(quit.isQuitPending());
    EXPECT_EQ(quits, 0);
    engine.finishSwitch();
    main.runPending();
    // The stop stands last and appears once, although it was asked for before the switch had
    // ended.
    EXPECT_EQ(engine.calls,
              (std::vector<std::string>{"start studio +computer", "switch usb", "stop"}));
    EXPECT_EQ(quits, 0);  // still saving
    const fs::path mixed = folder / "combined-call-2025-01-01-10-00-00.m4a";
    // The file must be on disk before finishStop() reports its path, as the checks at the end
    // expect it there and in the library.
    std::ofstream(mixed) << "audio";
    engine.finishStop(bv::RecordingResult{mixed.string(), {}});
    main.runPending();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(fs::exists(mixed));  // kept: sealing failed here, and the file is listed
    EXPECT_EQ(library.items().size(), 1u);
}

}  // namespace
