// vell-test-labels: unit threaded
// An export to a disk whose every fsync takes 3 s (a USB stick, a network share): the window's
// thread, here the test's, never waits for one; the window shows the export's progress, says
// when it is done, a cancel while the disk flushes leaves nothing, and the end of the run lets the
// export end.
// The real save dialog's "replace?" does not carry an export onto the library.
#include "app/shell/qt_scheduler.h"
#include "app/store/internet_date.h"
#include "app/store/library/recording_export.h"
#include "app/store/library/recording_exporter.h"
#include "app/store/library/recording_player.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/store/store_test_support.h"
#include "app/tests/views/fake_view_models.h"
#include "app/views/recordings/recording_dialogs.h"
#include "app/views/recordings/recording_export.h"
#include "app/views/recordings/recordings_pane.h"
#include "platform/audio/fake_audio_player.h"
#include "platform/files/settings_store.h"
#include "test_support/files.h"
#include "test_support/slow_disk.h"
#include "test_support/temp_dir.h"
#include "test_support/turn_time.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::read_whole_file;
using test_support::TempDir;

constexpr int kFsyncMs = 3000;

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class ExportOnASlowDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        bv::test::qtApplication();
        fs::create_directory(usb);
        // Several pieces of audio, so the export is seen under way.
        bv::testing::writeContainer(sealed, provider.recordingKey().value(), "combined-call-b.m4a",
                                    bv::currentDate(), audio);
        item.url = sealed;
        item.title = "Weekly";
        item.defaultTitle = "Recording Weekly";
        item.pathExtension = "m4a";
        item.created = bv::currentDate();
        library.set({item});
        pane = std::make_unique<bv::RecordingsPane>(bv::RecordingsPane::Models{
            library, player, recorder, send, dialogs, scheduler,
            [this](const std::string& message) { errors.push_back(message); }, exporter});
        pane->resize(469, 560);
        pane->show();
        bv::test::settle();
        // From here the test's thread stands for the window's: the shim counts the slow calls
        // made on it, and every turn of its loop is timed. Every fsync, of any file, takes 3 s.
        test_support::slow_paths({});
        test_support::watch_this_thread();
        disk.slow_calls = 0;
        disk.slow_calls_on_watched = 0;
        test_support::slow_down(test_support::kFsync, kFsyncMs);
    }
    void TearDown() override {
        test_support::heal();
        test_support::unwatch();
        pane.reset();
        exporter.finish();
    }

    // A turn of the window's loop, its own time kept when it is the longest yet.
    template <typename Work>
    void turn(Work&& work) {
        longest = std::max(longest, test_support::turn_time(std::forward<Work>(work)));
    }
    // Runs the window's loop, turn by turn, until `done` holds.
    bool runUntil(const std::function<bool()>& done) {
        return test_support::wait_until(
            [&] {
                turn([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
                if (progress() && progress()->isVisible()) {
                    progressSeen = true;
                    progressText = progress()->labelText().toStdString();
                }
                return done();
            },
            seconds(60));
    }
    QProgressDialog* progress() {
        return pane->window()->findChild<QProgressDialog*>(QStringLiteral("export-progress"));
    }
    void exportTo(const std::string& name) {
        dialogs.exportPath = QString::fromStdString((usb / name).string());
        turn([&] { pane->exportItem(item); });
    }

    test_support::SlowDisk& disk = test_support::slow_disk();
    TempDir dir;
    const fs::path sealed = fs::path(dir.path()) / "combined-call-b.bcrecording";
    const fs::path usb = fs::path(dir.path()) / "usb";
    const std::string audio = std::string(3 * (1 << 20), 'a') + "end";
    bv::RecordingItem item;
    platform::FakeSecretStore store;
    bv::RecordingKeyProvider provider{store};
    bv::QtScheduler scheduler;
    platform::FakeSettingsStore settings;
    bv::RecordingPlayer player{
        scheduler, provider, settings,
        platform::FakeAudioPlayer::factory(
            std::make_shared<std::vector<std::shared_ptr<platform::FakeAudioPlayer::State>>>(),
            30.0)};
    bv::test::FakeRecorder recorder;
    bv::test::FakeRecordings library;
    bv::test::FakeSendOpener send;
    bv::test::FakeRecordingDialogs dialogs;
    std::vector<std::string> errors;
    bv::RecordingExporter exporter{scheduler, provider};
    std::unique_ptr<bv::RecordingsPane> pane;
    milliseconds longest{0};
    bool progressSeen = false;
    std::string progressText;
};

TEST_F(ExportOnASlowDisk, TheWindowNeverWaitsForTheDiskAndSaysWhenItIsDone) {
    exportTo("weekly.m4a");
    ASSERT_TRUE(runUntil([&] { return !dialogs.exported.empty() || !errors.empty(); }));

    // The file's flush and its folder's both took their 3 s, neither on the window's thread.
    EXPECT_GE(disk.slow_calls.load(), 2);
    EXPECT_EQ(disk.slow_calls_on_watched.load(), 0);
    EXPECT_LT(longest, milliseconds(kFsyncMs));
    std::printf("longest wait of the window's thread during the export: %lld ms\n",
                static_cast<long long>(longest.count()));
    EXPECT_TRUE(progressSeen);  // a 6 s export shows how far it got, with Cancel
    EXPECT_EQ(progressText, "Exporting “Weekly”…");
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(dialogs.exported,
              std::vector<QString>{QString::fromStdString((usb / "weekly.m4a").string())});
    EXPECT_EQ(progress(), nullptr);  // gone with the export
    EXPECT_EQ(read_whole_file(usb / "weekly.m4a"), audio);
    EXPECT_EQ(listing(usb), std::vector<std::string>{"weekly.m4a"});
}

// Cancel while the disk flushes the written copy: the copy goes and nothing more is told (the
// user's own Cancel is no failure); a quit while the disk flushes lets the export end within the
// end's budget: the copy is made, and nothing is told (the windows have gone).
TEST_F(ExportOnASlowDisk, ACancelOrAQuitWhileTheDiskFlushesLeavesNoTemporary) {
    exportTo("cancelled.m4a");
    ASSERT_TRUE(runUntil([&] { return disk.waiting.load() > 0; }));  // the copy's fsync waits
    ASSERT_NE(progress(), nullptr);
    QPushButton* cancel = progress()->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), "Cancel");
    turn([&] { cancel->click(); });
    ASSERT_TRUE(runUntil([&] { return !exporter.isRunning(); }));
    bv::test::settle();
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(dialogs.exported.empty());
    EXPECT_EQ(progress(), nullptr);
    EXPECT_EQ(listing(usb), std::vector<std::string>{});
    EXPECT_EQ(disk.slow_calls_on_watched.load(), 0);
    EXPECT_LT(longest, milliseconds(kFsyncMs));

    // The end of a run comes while the next export's copy is flushed.
    exportTo("quit.m4a");
    ASSERT_TRUE(runUntil([&] { return disk.waiting.load() > 0; }));
    pane.reset();  // the windows go first
    exporter.keepForTheEnd();
    exporter.finish();
    EXPECT_EQ(listing(usb), std::vector<std::string>{"quit.m4a"});
    EXPECT_EQ(read_whole_file(usb / "quit.m4a"), audio);
    bv::test::settle();
    EXPECT_TRUE(errors.empty());  // nothing is told
    EXPECT_TRUE(dialogs.exported.empty());
}

// A disk whose first write does not come back for seconds (a USB stick waking up): the progress
// shows half a second after Save all the same, not only when the progress dialog's own default
// delay of seconds runs out. Its Cancel closes it at once and is not told as a failure; the
// written part goes as soon as the write under way returns.
TEST_F(ExportOnASlowDisk, TheProgressShowsAfterHalfASecondAndItsCancelSaysNothing) {
    test_support::DiskHealed healed;
    test_support::slow_paths({}, {usb.string()});
    test_support::hold(test_support::kWrite);
    const auto saved = steady_clock::now();
    exportTo("held.m4a");
    ASSERT_TRUE(runUntil([&] { return progress() && progress()->isVisible(); }));
    const auto shownAfter = duration_cast<milliseconds>(steady_clock::now() - saved);
    std::printf("the progress showed %lld ms after Save\n",
                static_cast<long long>(shownAfter.count()));
    EXPECT_GE(shownAfter, milliseconds(bv::kExportProgressDelayMs));
    EXPECT_LT(shownAfter, milliseconds(3000));
    EXPECT_GT(disk.waiting.load(), 0);  // the first write is still out

    QPushButton* cancel = progress()->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    turn([&] { cancel->click(); });
    EXPECT_TRUE(progress() == nullptr || !progress()->isVisible());
    test_support::heal();
    ASSERT_TRUE(runUntil([&] { return !exporter.isRunning(); }));
    bv::test::settle();
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(dialogs.exported.empty());
    EXPECT_EQ(listing(usb), std::vector<std::string>{});
    EXPECT_EQ(disk.slow_calls_on_watched.load(), 0);
}

// Through the real save dialog: the user types the path of another recording in the library and
// confirms the dialog's own "replace?". The export is refused, saying why, and that recording
// keeps its bytes.
TEST_F(ExportOnASlowDisk, TheSaveDialogsReplaceDoesNotLetAnExportOverTheLibrary) {
    const fs::path recordings = fs::path(dir.path()) / "Recordings";
    fs::create_directory(recordings);
    const fs::path other = recordings / "combined-call-c.bcrecording";
    bv::testing::writeFile(other, "another recording's sealed bytes");
    bv::ExportPlaces places;
    places.appFolders = {dir.path(), recordings};
    bv::RecordingExporter guarded{scheduler, provider, {}, [places] { return places; }};
    bv::QtRecordingDialogs saveDialogs;
    bv::RecordingsPane real(bv::RecordingsPane::Models{
        library, player, recorder, send, saveDialogs, scheduler,
        [this](const std::string& message) { errors.push_back(message); }, guarded});
    real.show();

    // Plays the user's part while the dialog's own loop runs.
    bool typed = false;
    bool replaced = false;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible()) continue;
            if (auto* box = qobject_cast<QMessageBox*>(window); box && !replaced) {
                if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
                    replaced = true;
                    yes->click();
                }
            } else if (auto* save = qobject_cast<QFileDialog*>(window); save && !typed) {
                auto* name = save->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                if (!name) continue;
                typed = true;
                name->setText(QString::fromStdString(other.string()));
                QMetaObject::invokeMethod(save, "accept", Qt::QueuedConnection);
            }
        }
    });
    user.start(20);
    real.exportItem(item);
    user.stop();
    EXPECT_TRUE(typed);
    EXPECT_TRUE(replaced);
    ASSERT_TRUE(runUntil([&] { return !guarded.isRunning(); }));
    bv::test::settle();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("is in the app’s own folder"), std::string::npos) << errors[0];
    EXPECT_TRUE(dialogs.exported.empty());
    EXPECT_EQ(read_whole_file(other), "another recording's sealed bytes");
    EXPECT_EQ(listing(recordings), std::vector<std::string>{"combined-call-c.bcrecording"});
}

}  // namespace
