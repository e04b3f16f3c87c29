// vell-test-labels: unit
#include "BrindlecastVezareMac/shell/quit_coordinator.h"
#include "BrindlecastVezareMac/tests/fake_app_models.h"

#include <gtest/gtest.h>

namespace {
using bv::QuitCoordinator;
using bv::RecorderActivity;
using Action = QuitCoordinator::Action;

// Checks how a request to quit is answered in each recorder state, first as a plain table of
// actionFor() and then through a coordinator watching a fake recorder. A user's quit during a
// recording stops it and stays, while a termination goes on to quit once the save ends. The fake
// moves between states only when a test sets them, so each test plays the recorder's part and
// counts stops and quits.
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
        EXPECT_EQ(QuitCoordinator::actionFor(c.activity, false), c.user)
            << static_cast<int>(c.activity);
        EXPECT_EQ(QuitCoordinator::actionFor(c.activity, true), c.termination)
            << static_cast<int>(c.activity);
    }
}

TEST(QuitRule, QuitWhileRecordingSavesFirstAndQuitsOnlyWhenAskedAgain) {
    bv::test::FakeRecorder recorder;
    int quits = 0;
    QuitCoordinator quit(recorder, [&] { ++quits; });
    recorder.set(RecorderActivity::paused);
    // Paused counts as a live recording, so this request stops it and leaves no quit pending; the
    // second request finds the saved state and quits at once.
    quit.requestQuit();
    EXPECT_EQ(recorder.stopCalls, 1);
    recorder.set(RecorderActivity::saving);
    recorder.set(RecorderActivity::saved);
    EXPECT_EQ(quits, 0);  // the user chooses Quit twice
    quit.requestQuit();
    EXPECT_EQ(quits, 1);
}

TEST(QuitRule, TerminationAndSavingWaitForTheSaveToEnd) {
    bv::test::FakeRecorder recorder;
    int quits = 0;
    QuitCoordinator quit(recorder, [&] { ++quits; });
    recorder.set(RecorderActivity::starting);
    quit.requestTermination();
    EXPECT_EQ(recorder.stopCalls, 1);
    recorder.set(RecorderActivity::recording);  // the start completes before the queued stop
    recorder.set(RecorderActivity::saving);
    EXPECT_EQ(quits, 0);
    recorder.set(RecorderActivity::saved);
    EXPECT_EQ(quits, 1);
    // Another idle state after the quit must not run the callback again.
    recorder.set(RecorderActivity::ready);
    EXPECT_EQ(quits, 1);  // once

    // A fresh recorder and counter keep the first half's finished quit out of this one. No stop is
    // expected, since the recording is already being saved.
    bv::test::FakeRecorder saving;
    int quits2 = 0;
    QuitCoordinator quit2(saving, [&] { ++quits2; });
    saving.set(RecorderActivity::saving);
    quit2.requestQuit();
    EXPECT_EQ(saving.stopCalls, 0);
    EXPECT_EQ(quits2, 0);
    saving.set(RecorderActivity::failed);  // a failed save keeps its files; the quit goes on
    EXPECT_EQ(quits2, 1);
}

}  // namespace
