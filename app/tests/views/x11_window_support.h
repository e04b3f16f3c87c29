#pragma once

// Helpers for the tests that show the application's windows on a real X display (under
// scripts/with-services): Qt started on the display, recordings as the list shows them, and the
// recordings pane on fakes.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/store/library/recording_exporter.h"
#include "app/store/library/recording_item.h"
#include "app/store/library/recording_player.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/store/store_test_support.h"
#include "app/tests/views/fake_view_models.h"
#include "app/views/recordings/recordings_pane.h"
#include "platform/audio/fake_audio_player.h"
#include "platform/files/settings_store.h"
#include "platform/threads/manual_scheduler.h"

namespace bv::test {

// False without an X display; else the test's Qt application runs on it (xcb, not offscreen).
inline bool onX11Display() {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) return false;
    qputenv("QT_QPA_PLATFORM", "xcb");
    qtApplication();
    return true;
}

// A recording of 1000 bytes made now, titled `title`.
inline RecordingItem listedRecording(const std::filesystem::path& url, const std::string& title,
                                     DeliveryStatus status) {
    RecordingItem made;
    made.url = url;
    made.title = title;
    made.defaultTitle = "Recording " + title;
    made.status = status;
    made.created = currentDate();
    made.pathExtension = "m4a";
    made.size = 1000;
    return made;
}

// A recording player on fake audio (30 s a recording), and an exporter, on a manual main thread.
struct FakeAudioPlayback {
    platform::ManualScheduler main;
    platform::FakeSettingsStore settings;
    testing::TestKeys keys;
    std::shared_ptr<std::vector<std::shared_ptr<platform::FakeAudioPlayer::State>>> players =
        std::make_shared<std::vector<std::shared_ptr<platform::FakeAudioPlayer::State>>>();
    RecordingPlayer player{main, keys.provider, settings,
                           platform::FakeAudioPlayer::factory(players, 30.0)};
    RecordingExporter exporter{main, keys.provider};
};

// The recordings pane over fakes of the list, the recorder, sending and the dialogs.
struct RecordingsPaneRig : FakeAudioPlayback {
    FakeRecorder recorder;
    FakeRecordings library;
    FakeSendOpener send;
    FakeRecordingDialogs dialogs;
    RecordingsPane pane{{library, player, recorder, send, dialogs, main, {}, exporter}};
};

}  // namespace bv::test
