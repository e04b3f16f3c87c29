// vell-test-labels: unit
#include "app/views/recordings/recordings_pane.h"
#include "app/send/send_texts.h"
#include "app/store/container/recording_damage.h"
#include "app/store/library/recording_exporter.h"
#include "app/store/library/recording_library.h"
#include "app/store/library/recording_player.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/store/store_test_support.h"
#include "app/tests/views/fake_view_models.h"
#include "app/views/recordings/delivery_history_presenter.h"
#include "app/views/recordings/delivery_history_view.h"
#include "app/views/recordings/player_controls.h"
#include "app/views/recordings/recording_controls.h"
#include "app/views/recordings/recording_dialogs.h"
#include "app/views/recordings/recordings_list.h"
#include "app/views/recordings/symbol_button.h"
#include "app/views/theme/buttons.h"
#include "platform/audio/audio_probe.h"
#include "platform/audio/fake_audio_player.h"
#include "platform/files/settings_store.h"
#include "platform/keyring/secret_store.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTextLayout>
#include <QTimer>

namespace {
namespace fs = std::filesystem;
using bv::DeliveryStatus;
using bv::RecorderActivity;
using bv::RecordingItem;
using platform::FakeAudioPlayer;

// Exercises the recordings pane and its dialogs from the outside, through clicks, keys, hovers and
// accessible actions. The pane runs on fake models for the library, recorder, send flow and
// dialogs, but on a real player and exporter that read files from a temporary folder. A test sets
// the library's items, acts on a child widget found by name, and checks the texts shown or the
// calls the fakes recorded. Results of reading and exporting wait in a manual scheduler, so a test
// has to run it before it looks at them. Two tests stand apart: one lists a sealed file with the
// real library, the other opens the real message boxes.
RecordingItem item(const fs::path& url, const std::string& title,
                   DeliveryStatus status = DeliveryStatus::waiting) {
    RecordingItem made;
    made.url = url;
    made.title = title;
    // Differs from the title so that a test can see both reach the rename dialog, as in "First |
    // Recording First".
    made.defaultTitle = "Recording " + title;
    made.status = status;
    made.created = bv::currentDate();
    // The extension of the audio, not of the file: export builds its suggested name from it, so a
    // sealed "Weekly" in a .bcrecording file is offered as "Weekly.m4a".
    made.pathExtension = "m4a";
    made.size = 1000;
    return made;
}

// Holds the pane and all it works on. Member order matters: the scheduler and key provider come
// before the player and exporter built from them, and the pane comes last so that it is destroyed
// before the models it was given.
class PaneTest : public ::testing::Test {
  protected:
    void SetUp() override { bv::test::qtApplication(); }

    // Builds the pane on first use, so a test can fill the library or set its flags beforehand and
    // check the very first display. Later calls return the same pane; after pane_ is reset, the
    // next call builds a new one on the exporter held at that time.
    bv::RecordingsPane& pane() {
        if (!pane_) {
            pane_ = std::make_unique<bv::RecordingsPane>(bv::RecordingsPane::Models{
                library, player, recorder, send, dialogs, main,
                [this](const std::string& message) { errors.push_back(message); }, *exporter});
            // The size is fixed, and settling lets the layout finish, because tests then click at
            // positions taken from the row geometry.
            pane_->resize(469, 560);
            pane_->show();
            bv::test::settle();
        }
        return *pane_;
    }
    template <typename T = QWidget>
    T* child(const char* name) {
        // Gives null when no descendant has both this name and this type. The tests use the result
        // unchecked, so renaming a widget in the pane crashes them rather than failing an
        // expectation.
        return pane().findChild<T*>(QString::fromLatin1(name));
    }
    QString text(const char* name) { return child<QLabel>(name)->text(); }
    // Page 1 of the stack is the list; otherwise the pane shows its explanatory text. The stack is
    // looked up by type alone, so a second stacked widget inside the pane could be picked instead.
    bool listShown() { return pane().findChild<QStackedWidget*>()->currentIndex() == 1; }
    fs::path file(const std::string& name, const std::string& bytes) {
        fs::path path = fs::path(dir.path()) / name;
        bv::testing::writeFile(path, bytes);
        return path;
    }
    // The export runs on a worker: its end comes back through the main thread's scheduler.
    void exportEnds() {
        // A timeout here fails the test but returns only from this helper, so the caller goes on
        // to its next line.
        ASSERT_TRUE(test_support::wait_until([&] {
            // Nobody else runs the manual scheduler; without this the worker's result would stay
            // queued and the exporter would keep reporting that it runs.
            main.runPending();
            return !exporter->isRunning();
        }));
    }
    // A file that cannot be opened reads as an empty string, so comparing with the expected bytes
    // also catches an export that wrote nothing.
    std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    test_support::TempDir dir;
    platform::FakeSecretStore store;
    bv::RecordingKeyProvider provider{store};
    // The same keyring under another name: its key is not known yet when the keyring is locked.
    bv::RecordingKeyProvider locked{store, "another.service"};
    platform::ManualScheduler main;
    platform::FakeSettingsStore settings;
    std::shared_ptr<std::vector<std::shared_ptr<FakeAudioPlayer::State>>> players =
        std::make_shared<std::vector<std::shared_ptr<FakeAudioPlayer::State>>>();
    // Reads the recording at once; its result comes back on the main thread's next turn.
    bv::RecordingPlayer player{main,     provider,
                               settings, FakeAudioPlayer::factory(players, 30.0),
                               {},       [](std::function<void()> read) { read(); }};
    bv::test::FakeRecorder recorder;
    bv::test::FakeRecordings library;
    bv::test::FakeSendOpener send;
    bv::test::FakeRecordingDialogs dialogs;
    // Messages the pane reports to its owner, in order; tests check the count as well as the text,
    // so that a silent outcome can be told from a reported one.
    std::vector<std::string> errors;
    // Held by pointer so that a test can put in an exporter with another key provider. The pane
    // keeps using the one it was built with, so it has to be reset before the exchange.
    std::unique_ptr<bv::RecordingExporter> exporter =
        std::make_unique<bv::RecordingExporter>(main, provider);
    std::unique_ptr<bv::RecordingsPane> pane_;
};

TEST_F(PaneTest, EmptyTextsByFilterAndLibrary) {
    pane();
    EXPECT_EQ(text("recordings-count"), "0");
    EXPECT_FALSE(listShown());
    EXPECT_EQ(text("recordings-empty"), "No recordings yet. Finished recordings appear here.");
    EXPECT_FALSE(child("selection-bar")->isVisible());
    pane().setFilter(bv::RecordingFilter::unsent);  // still "no recordings" whatever the filter
    EXPECT_EQ(text("recordings-empty"), "No recordings yet. Finished recordings appear here.");

    // The library now has an item, but Unsent hides it, so the text speaks of the filter. The
    // count is that of the visible rows, hence still 0.
    library.set({item("/r/a.m4a", "A", DeliveryStatus::sent)});
    EXPECT_EQ(text("recordings-empty"), "Every recording has been sent.");
    EXPECT_EQ(text("recordings-count"), "0");
    library.set({item("/r/a.m4a", "A")});
    pane().setFilter(bv::RecordingFilter::sent);
    EXPECT_EQ(text("recordings-empty"), "No recordings have been sent yet.");
    pane().setFilter(bv::RecordingFilter::all);
    EXPECT_TRUE(listShown());
    EXPECT_TRUE(child("selection-bar")->isVisible());
    auto* all = child<bv::SelectAllButton>("select-all");
    EXPECT_EQ(all->countText(), "1 recording");
}

// A screen reader's Toggle on a filter (the accessible action, which sets the state without a
// click) chooses it as a click does: the list follows and only that filter shows as chosen.
TEST_F(PaneTest, AReadersToggleOnAFilterChoosesIt) {
    // One waiting and one sent recording, so Unsent and Sent each leave one row and All leaves
    // two.
    library.set({item("/r/a.m4a", "A"), item("/r/s.m4a", "S", DeliveryStatus::sent)});
    pane();
    auto toggle = [&](const char* name) {
        QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(child(name));
        // Guards against a filter that offers no accessible actions, which would otherwise be a
        // null dereference on the next line.
        ASSERT_TRUE(reader && reader->actionInterface());
        reader->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    };
    // Joins the names of all checked filters, so two checked at once, or none, would show up as a
    // different string.
    auto chosen = [&] {
        QStringList on;
        for (const char* name : {"filter-all", "filter-unsent", "filter-sent"})
            if (child<QAbstractButton>(name)->isChecked()) on << QString::fromLatin1(name);
        return on.join(QLatin1Char(' ')).toStdString();
    };
    EXPECT_EQ(chosen(), "filter-all");
    toggle("filter-sent");
    EXPECT_EQ(pane().filter(), bv::RecordingFilter::sent);
    EXPECT_EQ(chosen(), "filter-sent");
    EXPECT_EQ(text("recordings-count"), "1");
    EXPECT_EQ(pane().list()->model()->rowCount(), 1);
    toggle("filter-sent");  // toggling the chosen one off leaves it chosen
    EXPECT_EQ(pane().filter(), bv::RecordingFilter::sent);
    EXPECT_EQ(chosen(), "filter-sent");
    toggle("filter-unsent");
    EXPECT_EQ(pane().filter(), bv::RecordingFilter::unsent);
    EXPECT_EQ(chosen(), "filter-unsent");
    toggle("filter-all");
    EXPECT_EQ(chosen(), "filter-all");
    EXPECT_EQ(text("recordings-count"), "2");
    // A click still chooses, once.
    QTest::mouseClick(child("filter-sent"), Qt::LeftButton);
    EXPECT_EQ(chosen(), "filter-sent");
    // Clicking the filter that is already chosen must not uncheck it, or no filter would be left
    // chosen.
    QTest::mouseClick(child("filter-sent"), Qt::LeftButton);
    EXPECT_EQ(chosen(), "filter-sent");
}

// While the library is still being listed it is not known to be empty: the pane says that it is
// loading, with how many so far, under any filter.
TEST_F(PaneTest, WhileTheLibraryIsListedItSaysLoadingNotEmpty) {
    // Set before the pane is first built, so the first display already has to tell listing apart
    // from empty.
    library.listing = true;
    pane();
    EXPECT_FALSE(listShown());
    EXPECT_EQ(text("recordings-empty"), "Loading recordings…");
    // The separate loading label goes with a visible list; while there are no rows, the text in
    // the list's place says it instead, so the message is not shown twice.
    EXPECT_FALSE(child("recordings-loading")->isVisible());

    library.set({item("/r/a.m4a", "A"), item("/r/b.m4a", "B")});
    EXPECT_TRUE(listShown());
    EXPECT_TRUE(child("recordings-loading")->isVisible());
    EXPECT_EQ(text("recordings-loading"), "Loading recordings… 2 so far");
    EXPECT_EQ(text("recordings-count"), "2");
    // Sent hides both waiting rows, yet the text still says 2, because it counts what the library
    // has listed so far and not what the filter lets through.
    pane().setFilter(bv::RecordingFilter::sent);
    EXPECT_FALSE(listShown());
    EXPECT_EQ(text("recordings-empty"), "Loading recordings… 2 so far");

    // Changing the flag alone tells the pane nothing, so the same items are set again to make it
    // look. Only now may it claim that there are no sent recordings.
    library.listing = false;
    library.set(library.items());
    EXPECT_EQ(text("recordings-empty"), "No recordings have been sent yet.");
    pane().setFilter(bv::RecordingFilter::all);
    EXPECT_FALSE(child("recordings-loading")->isVisible());
    library.set({});
    EXPECT_EQ(text("recordings-empty"), "No recordings yet. Finished recordings appear here.");
}

TEST_F(PaneTest, FirstDisplaySelectsWaitingOnesAndTheBarSendsThem) {
    // The three waiting recordings are selected without a click and the two sent ones are not: 3
    // of 5, which makes the box mixed.
    library.set({item("/r/a.m4a", "A"), item("/r/b.m4a", "B"), item("/r/c.m4a", "C"),
                 item("/r/s.m4a", "S", DeliveryStatus::sent),
                 item("/r/t.m4a", "T", DeliveryStatus::sent)});
    auto* all = child<bv::SelectAllButton>("select-all");
    EXPECT_EQ(all->state(), bv::CheckState::mixed);
    EXPECT_EQ(all->countText(), "5 recordings");
    EXPECT_EQ(text("selected-count"), "3 selected");
    EXPECT_FALSE(child("select-hint")->isVisible());
    auto* sendButton = child<bv::theme::PrimaryButton>("send-selected");
    EXPECT_EQ(sendButton->text().toStdString(), bv::sendButtonTitle(3));
    EXPECT_EQ(child("delete-selected")->toolTip().toStdString(), bv::deleteButtonTitle(3));

    // A pixel inside the mixed box is `accent`.
    QImage picture = all->grab().toImage();
    EXPECT_EQ(picture.pixelColor(18 + 2, all->height() / 2 - 6), bv::theme::accent);

    bv::test::saveScreenshot(pane(), "recordings-pane");
    // The send flow receives the selected items themselves, in list order. Opening it does not
    // clear the selection, which is why the box is fully on under Unsent below.
    QTest::mouseClick(sendButton, Qt::LeftButton);
    ASSERT_EQ(send.presented.size(), 1u);
    EXPECT_EQ(send.presented[0].size(), 3u);
    EXPECT_EQ(send.presented[0][0].title, "A");
    EXPECT_EQ(send.contexts[0], bv::SendModelContext::manual);

    pane().setFilter(bv::RecordingFilter::unsent);
    EXPECT_EQ(text("recordings-count"), "3");
    // The box judges only visible rows: the same three selected are some of 5 under All, but all 3
    // of 3 under Unsent.
    EXPECT_EQ(all->state(), bv::CheckState::on);
    QTest::mouseClick(all, Qt::LeftButton);
    EXPECT_EQ(all->state(), bv::CheckState::off);
    // With nothing selected, the hint takes the place of the send button.
    EXPECT_TRUE(child("select-hint")->isVisible());
    EXPECT_FALSE(child("send-selected")->isVisible());
}

// Rows listed before the ledger is read carry no mark (neither "Unsent" nor "Sent"), are in
// neither filter and cannot be chosen for sending; once known they are as any other row.
TEST_F(PaneTest, RowsWhoseDeliveryIsNotKnownYetAreNeutral) {
    library.set({item("/r/a.m4a", "A", DeliveryStatus::unknown),
                 item("/r/b.m4a", "B", DeliveryStatus::unknown)});
    auto* list = pane().list();
    auto* model = list->model();
    for (int row = 0; row < 2; ++row) {
        const QString said =
            model->data(model->index(row, 0), Qt::AccessibleDescriptionRole).toString();
        // "Unsent" and "Sent" both contain "ent", so one search rules out either mark. Titles used
        // here must not contain it themselves.
        EXPECT_FALSE(said.contains(QStringLiteral("ent"))) << said.toStdString();
    }
    EXPECT_FALSE(child("send-selected")->isVisible());
    // Tries both ways of choosing, a click on the row and Select all. The send button staying
    // hidden shows that neither selected anything.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->geometryOf(0).title.center());
    QTest::mouseClick(child<bv::SelectAllButton>("select-all"), Qt::LeftButton);
    EXPECT_FALSE(child("send-selected")->isVisible());
    pane().setFilter(bv::RecordingFilter::unsent);
    EXPECT_EQ(text("recordings-count"), "0");
    pane().setFilter(bv::RecordingFilter::sent);
    EXPECT_EQ(text("recordings-count"), "0");
    pane().setFilter(bv::RecordingFilter::all);

    // The same files come back with their delivery known: A is waiting and gets selected as a new
    // recording would, B is sent and does not.
    library.set({item("/r/a.m4a", "A"), item("/r/b.m4a", "B", DeliveryStatus::sent)});
    EXPECT_EQ(text("selected-count"), "1 selected");
    EXPECT_EQ(model->data(model->index(0, 0), Qt::AccessibleDescriptionRole)
                  .toString()
                  .endsWith(QStringLiteral(", Unsent")),
              true);
}

TEST_F(PaneTest, RowClicksToggleAndPlay) {
    // The files have to exist, since the real player reads their bytes before it plays.
    file("a.m4a", "audio:a");
    file("b.m4a", "audio:b");
    library.set(
        {item(fs::path(dir.path()) / "a.m4a", "A"), item(fs::path(dir.path()) / "b.m4a", "B")});
    auto* list = pane().list();
    // Row geometry is in viewport coordinates, so the clicks go to the viewport and not to the
    // list widget.
    bv::RowGeometry first = list->geometryOf(0);
    // Both recordings are waiting and start out selected. The click on the title takes A out,
    // leaving 1, and the click on its badge puts it back, making 2: either area toggles the row.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.title.center());
    EXPECT_EQ(text("selected-count"), "1 selected");
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.badge.center());
    EXPECT_EQ(text("selected-count"), "2 selected");

    bv::RowGeometry second = list->geometryOf(1);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second.play.center());
    // The click only starts the loading; the result is delivered here, and the player has no
    // playing state to check before that.
    main.runPending();
    EXPECT_EQ(player.url(), fs::path(dir.path()) / "b.m4a");
    EXPECT_TRUE(player.isPlaying());
    EXPECT_TRUE(child("player-panel")->isVisible());
    EXPECT_EQ(child<bv::PlayerPanel>("player-panel")->titleText(), "B");
    bv::test::saveScreenshot(pane(), "recordings-pane-playing");

    // A recording starts: playback pauses; the play buttons are blocked.
    recorder.set(RecorderActivity::starting);
    EXPECT_FALSE(player.isPlaying());
    // A click on Play while the recorder is starting has to be ignored, not remembered: after the
    // recorder is done, it takes a new click to play.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second.play.center());
    EXPECT_FALSE(player.isPlaying());
    recorder.set(RecorderActivity::saved);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second.play.center());
    main.runPending();
    EXPECT_TRUE(player.isPlaying());

    // The file that plays vanishes from the library: playback stops, the panel goes.
    library.set({item(fs::path(dir.path()) / "a.m4a", "A")});
    EXPECT_FALSE(player.url());
    EXPECT_FALSE(child("player-panel")->isVisible());

    // So does one still being read to be played: it is not played once read.
    library.set(
        {item(fs::path(dir.path()) / "a.m4a", "A"), item(fs::path(dir.path()) / "b.m4a", "B")});
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->geometryOf(1).play.center());
    // The scheduler has deliberately not been run since the click, so the read result is still
    // queued when the recording disappears from the library.
    EXPECT_TRUE(player.isLoading());
    library.set({item(fs::path(dir.path()) / "a.m4a", "A")});
    main.runPending();
    EXPECT_FALSE(player.isLoading());
    EXPECT_FALSE(player.url());
}

// A recording that cannot be read is listed as such, says why in its tooltip, is not selected
// for sending, and Play says why.
TEST_F(PaneTest, DamagedRecordingIsMarkedLeftOutAndPlaySaysWhy) {
    // The damage text is set by hand, as the pane takes it from the item. The files exist all the
    // same, because Play is tried on one of them.
    RecordingItem damaged = item(file("d.m4a", "not audio at all"), "D");
    damaged.damage = "Its audio can\u2019t be decoded.";
    RecordingItem unreadable = item(file("e.m4a", "x"), "E");
    // Contains tag and entity characters because Qt tooltips treat such text as rich text. The
    // user must see it literally, not as bold type.
    unreadable.damage = "<b>Permission</b> denied & more.";
    library.set({damaged, unreadable, item(file("f.m4a", "audio"), "F")});
    auto* list = pane().list();
    QModelIndex row = list->model()->index(0, 0);
    EXPECT_TRUE(bv::rowSubtitle(damaged).endsWith(QStringLiteral(" · Damaged")));
    EXPECT_EQ(bv::test::shownToolTip(row.data(Qt::ToolTipRole).toString()),
              QString::fromUtf8("Its audio can\u2019t be decoded."));
    EXPECT_EQ(bv::test::shownToolTip(list->model()->index(1, 0).data(Qt::ToolTipRole).toString()),
              QString::fromUtf8("<b>Permission</b> denied & more."));
    // An undamaged row has no tooltip value at all, rather than an empty one.
    EXPECT_FALSE(list->model()->index(2, 0).data(Qt::ToolTipRole).isValid());
    auto* all = child<bv::SelectAllButton>("select-all");
    EXPECT_EQ(text("selected-count"), "1 selected");
    // The box is fully on with 1 of 3 rows selected, since damaged rows do not count towards it.
    EXPECT_EQ(all->state(), bv::CheckState::on);
    // The first click clears the selection and the second selects all again, so what is sent next
    // is the choice of Select all. It must still be F alone.
    QTest::mouseClick(all, Qt::LeftButton);
    QTest::mouseClick(all, Qt::LeftButton);
    QTest::mouseClick(child("send-selected"), Qt::LeftButton);
    ASSERT_EQ(send.presented.size(), 1u);
    ASSERT_EQ(send.presented[0].size(), 1u);
    EXPECT_EQ(send.presented[0][0].title, "F");

    // The damaged recording is now the only row, at index 0. Playing it leaves the player without
    // a file and reports exactly one error, made of the player's fixed opening and the item's own
    // damage text.
    library.set({damaged});
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->geometryOf(0).play.center());
    main.runPending();
    EXPECT_FALSE(player.url());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              std::string(bv::RecordingPlayer::kCannotPlay) + "Its audio can\u2019t be decoded.");
}

// A recording sealed with a key the keyring lost is not damaged: its row says what is so, as
// listed by the library (the tooltip gives the whole sentence).
TEST(RecordingRowTest, ARecordingSealedWithALostKeySaysSoOnItsRow) {
    test_support::TempDir dir;
    const fs::path recordings = fs::path(dir.path()) / "Recordings";
    fs::create_directory(recordings);
    // Sealed with a key that is not put into the keyring below, so the container is intact but
    // cannot be opened.
    bv::testing::writeContainer(recordings / "combined-call-a.bcrecording",
                                bv::testing::fixedKey(40), "combined-call-a.m4a",
                                bv::Date(std::chrono::seconds(1760000000)), "audio");
    platform::FakeSecretStore keyring;  // lost the key
    bv::RecordingKeyProvider keys(keyring, bv::RecordingKeyProvider::serviceName(),
                                  bv::RecordingKeyProvider::kWait,
                                  bv::LostKeyRecord(
                                      [&] {
                                          return platform::FolderResult{recordings, {}};
                                      },
                                      [&] {
                                          return platform::FolderResult{dir.path(), {}};
                                      }));
    platform::ManualScheduler main;
    platform::FakeAudioProbe probe;
    bv::RecordingLibrary library(
        [&] {
            return platform::FolderResult{recordings, {}};
        },
        fs::path(dir.path()) / "transfer-state.json", main, keys, probe,
        [](std::function<void()> job) { job(); });
    // Waits for the listing and the reason together, as the row's words depend on both. The clock
    // is moved by hand in steps of 100 ms, since the library's work comes back through the manual
    // scheduler.
    ASSERT_TRUE(test_support::wait_until([&] {
        main.advance(std::chrono::milliseconds(100));
        return library.items().size() == 1 && library.items()[0].damage;
    }));
    const RecordingItem& item = library.items()[0];
    // The lost key travels in the same field as real damage. The row's subtitle has to recognise
    // this text and choose other words than "Damaged".
    EXPECT_EQ(item.damage, bv::kLostKeyText);
    const QString subtitle = bv::rowSubtitle(item);
    EXPECT_FALSE(subtitle.contains(QStringLiteral("Damaged"))) << subtitle.toStdString();
    EXPECT_TRUE(subtitle.endsWith(QStringLiteral(" · Encrypted with a lost key")))
        << subtitle.toStdString();
}

TEST_F(PaneTest, DeleteConfirmationAndRename) {
    // First is waiting and so already selected; the click on Second, which is sent, adds it. The
    // confirmation therefore has to speak of two recordings.
    library.set({item("/r/a.m4a", "First"), item("/r/s.m4a", "Second", DeliveryStatus::sent)});
    pane();
    QTest::mouseClick(pane().list()->viewport(), Qt::LeftButton, {},
                      pane().list()->geometryOf(1).title.center());
    // A refused confirmation must still have been asked, with the right texts, but must remove
    // nothing.
    dialogs.confirm = false;
    QTest::mouseClick(child("delete-selected"), Qt::LeftButton);
    EXPECT_EQ(dialogs.deleteTitle.toStdString(), bv::deleteConfirmationTitle(2));
    EXPECT_EQ(dialogs.deleteMessage.toStdString(), bv::deleteConfirmationMessage(2, "First", 1));
    EXPECT_TRUE(library.removals.empty());
    dialogs.confirm = true;
    // Asks about the items passed in, not about the selection: First stays although it is
    // selected.
    pane().askToDelete({library.items()[1]});
    ASSERT_EQ(library.removals.size(), 1u);
    EXPECT_EQ(library.removals[0], std::vector<fs::path>{"/r/s.m4a"});
    EXPECT_EQ(text("recordings-count"), "1");

    // A blank answer is an answer and is passed on untouched, unlike Cancel below, which gives no
    // value and causes no rename.
    dialogs.titleAnswer = QStringLiteral("   ");
    pane().rename(library.items()[0]);
    EXPECT_EQ(dialogs.asked.back(), "First | Recording First");
    ASSERT_EQ(library.renames.size(), 1u);
    EXPECT_EQ(library.renames[0].second, "   ");  // the library trims; blank means the default
    dialogs.titleAnswer.reset();                  // Cancel
    pane().rename(library.items()[0]);
    EXPECT_EQ(library.renames.size(), 1u);
}

// The list from the keyboard alone: arrows move the focused row, Space toggles its selection,
// Return plays it, Delete asks before deleting it, and after a deletion the neighbour takes the
// focus.
TEST_F(PaneTest, KeysMoveTogglePlayAndDeleteRows) {
    for (std::string name : {"a", "b", "c"}) file(name + ".m4a", "audio:" + name);
    auto at = [&](const char* name) { return fs::path(dir.path()) / (std::string(name) + ".m4a"); };
    // All three are sent, so nothing is selected at first and the "1 selected" after Space can
    // only come from that key.
    library.set({item(at("a"), "A", DeliveryStatus::sent), item(at("b"), "B", DeliveryStatus::sent),
                 item(at("c"), "C", DeliveryStatus::sent)});
    auto* list = pane().list();
    pane().activateWindow();
    // Keyboard focus needs an active window; without this wait the list might not have focus when
    // the keys are sent.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&pane()));
    list->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(list->hasFocus());
    auto press = [&](Qt::Key key) {
        QTest::keyClick(list, key);
        bv::test::settle();
    };
    // Giving the list focus makes the first row current, so that the arrow keys have a place to
    // start from.
    EXPECT_EQ(list->currentIndex().row(), 0);
    press(Qt::Key_Down);
    EXPECT_EQ(list->currentIndex().row(), 1);
    press(Qt::Key_Space);
    EXPECT_EQ(text("selected-count"), "1 selected");
    press(Qt::Key_Return);
    main.runPending();
    EXPECT_EQ(player.url(), at("b"));
    EXPECT_TRUE(player.isPlaying());
    press(Qt::Key_End);
    EXPECT_EQ(list->currentIndex().row(), 2);

    dialogs.confirm = false;
    press(Qt::Key_Delete);
    EXPECT_EQ(dialogs.deleteTitle.toStdString(), bv::deleteConfirmationTitle(1));
    // B is the selected row, but the focus is on C, and the question names C: Delete acts on the
    // focused row and leaves the selection out of it.
    EXPECT_EQ(dialogs.deleteMessage.toStdString(), bv::deleteConfirmationMessage(1, "C", 0));
    EXPECT_TRUE(library.removals.empty());
    dialogs.confirm = true;
    press(Qt::Key_Delete);
    ASSERT_EQ(library.removals.size(), 1u);
    EXPECT_EQ(library.removals[0], std::vector<fs::path>{at("c")});
    press(Qt::Key_Backspace);  // the row that took C's place: B
    ASSERT_EQ(library.removals.size(), 2u);
    EXPECT_EQ(library.removals[1], std::vector<fs::path>{at("b")});
}

// The row's other actions from the keyboard: the menu key and Shift+F10 open the focused row's
// menu, whose items act on that row.
TEST_F(PaneTest, TheMenuKeyAndShiftF10OpenTheFocusedRowsMenu) {
    library.set({item("/r/a.m4a", "A"), item("/r/b.m4a", "B")});
    auto* list = pane().list();
    pane().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&pane()));
    list->setFocus(Qt::TabFocusReason);
    // Moves to B, so that a menu that acted on the first row instead of the focused one would be
    // noticed.
    QTest::keyClick(list, Qt::Key_Down);
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } cases[] = {{Qt::Key_Menu, Qt::NoModifier}, {Qt::Key_F10, Qt::ShiftModifier}};
    for (const auto& c : cases) {
        QStringList items;
        // The menu runs its own loop: it is read, and an item chosen, from within.
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            // With no menu open, the list of texts stays empty and the comparison after the key
            // press fails, instead of a crash here.
            if (!menu) return;
            for (QAction* action : menu->actions())
                items << (action->isSeparator() ? QStringLiteral("-") : action->text());
            for (QAction* action : menu->actions())
                if (action->text() == QStringLiteral("Rename…")) action->trigger();
            // Triggering an action from code does not close the menu. It has to be closed here, or
            // the key press below would not return from the menu's loop.
            menu->close();
        });
        // Cleared for each key, so the single request expected below belongs to this round.
        dialogs.asked.clear();
        QTest::keyClick(list, c.key, c.modifiers);
        EXPECT_EQ(items, (QStringList{"Rename…", "Details…", "Export…", "-", "Delete"}));
        EXPECT_EQ(dialogs.asked, std::vector<QString>{"B | Recording B"});
    }
}

TEST_F(PaneTest, ExportWritesThePlainAudioAtomicallyOrSaysWhyNot) {
    fs::path plain = file("combined-call-a.wav", "audio:plain bytes");
    // The title holds a colon and a slash, which do not belong in a file name. Each becomes a
    // hyphen in the suggestion: "Call- with - Ana.wav".
    RecordingItem plainItem = item(plain, "Call: with / Ana", DeliveryStatus::sent);
    plainItem.pathExtension = "wav";
    // The file is sealed with the very key that the exporter's provider gives out, so the export
    // can open it and write the plain audio.
    bv::RecordingKey key = provider.recordingKey().value();
    fs::path sealed = fs::path(dir.path()) / "combined-call-b.bcrecording";
    bv::testing::writeContainer(sealed, key, "combined-call-b.m4a", bv::currentDate(),
                                "audio:sealed bytes");
    RecordingItem sealedItem = item(sealed, "Weekly");
    library.set({plainItem, sealedItem});
    // A folder of its own for the results, so that its entries can be counted at the end without
    // the source files among them.
    fs::path out = fs::path(dir.path()) / "out";
    fs::create_directory(out);

    dialogs.exportPath = QString::fromStdString((out / "copy.wav").string());
    pane().exportItem(plainItem);
    exportEnds();
    EXPECT_EQ(dialogs.suggested, "Call- with - Ana.wav");
    EXPECT_EQ(read(out / "copy.wav"), "audio:plain bytes");

    dialogs.exportPath = QString::fromStdString((out / "weekly.m4a").string());
    pane().exportItem(sealedItem);
    exportEnds();
    EXPECT_EQ(dialogs.suggested, "Weekly.m4a");
    EXPECT_EQ(read(out / "weekly.m4a"), "audio:sealed bytes");
    EXPECT_TRUE(errors.empty());
    // Each written file is confirmed with its place.
    EXPECT_EQ(dialogs.exported,
              (std::vector<QString>{QString::fromStdString((out / "copy.wav").string()),
                                    QString::fromStdString((out / "weekly.m4a").string())}));

    // The key cannot be read: the exact text, and nothing left behind.
    store.setFindFailure(-25308);
    // The pane goes before the exporter it refers to is replaced; the next call to pane() builds
    // one on the new exporter. The new provider has not read its key yet, so it meets the keyring
    // failure just set.
    pane_.reset();
    exporter = std::make_unique<bv::RecordingExporter>(main, locked);
    dialogs.exportPath = QString::fromStdString((out / "again.m4a").string());
    pane().exportItem(sealedItem);
    exportEnds();
    ASSERT_EQ(errors.size(), 1u);
    // The expected text is built from the same status code that the keyring was told to fail with,
    // so it has to come through to the message unchanged.
    auto reason = bv::RecordingContainerError::keyUnavailable(-25308).description();
    EXPECT_EQ(errors[0], "Couldn’t export the recording: " + reason);
    // The 2 entries are the earlier exports, copy.wav and weekly.m4a. A partly written or
    // temporary file from the failed export would make it 3.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);

    // Cancelling the panel is silent.
    dialogs.exportPath.reset();
    // No wait for an export follows, as without a chosen path none is started.
    pane().exportItem(plainItem);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(dialogs.exported.size(), 2u);  // neither the failure nor the cancel confirms
}

TEST_F(PaneTest, BadgeHoverOpensTheHistoryOnlyForDeliveredRecordings) {
    RecordingItem delivered = item("/r/a.m4a", "A", DeliveryStatus::sent);
    delivered.deliveries = {{"Ana's phone", "android-phone", bv::currentDate()}};
    library.set({delivered, item("/r/b.m4a", "B")});
    auto* list = pane().list();
    // The waiting row is tried first, while no history is open, so the check cannot be confused by
    // a popover on its way out.
    QTest::mouseMove(list->viewport(), list->geometryOf(1).badge.center());
    EXPECT_FALSE(pane().history().shown());
    QTest::mouseMove(list->viewport(), list->geometryOf(0).badge.center());
    // On a real display the pointer's move arrives later.
    EXPECT_TRUE(bv::test::waitUntil([&] { return pane().history().shown().has_value(); }, 5000));
    EXPECT_EQ(pane().history().shown(), fs::path("/r/a.m4a"));
    EXPECT_TRUE(pane().historyPopover()->isVisible());
    QTest::mouseMove(list->viewport(), list->geometryOf(0).title.center());
    bv::test::settle();
    // Leaving the badge closes the history after a delay on the manual clock, so time has to be
    // moved on. Settling first lets the pointer's move arrive, or the delay might not have begun.
    main.advance(std::chrono::milliseconds(250));
    EXPECT_FALSE(pane().history().shown());
    EXPECT_FALSE(pane().historyPopover()->isVisible());
}

// The pointer can come to rest on a badge without a move: the window grows under it (its width
// follows its texts, and the window manager applies that late under load), and the window
// system reports only the crossing into the list. That crossing opens the history.
TEST_F(PaneTest, APointerThatCrossesIntoTheListOnADeliveredBadgeOpensTheHistory) {
    RecordingItem delivered = item("/r/a.m4a", "A", DeliveryStatus::sent);
    delivered.deliveries = {{"Ana's phone", "android-phone", bv::currentDate()}};
    library.set({delivered, item("/r/b.m4a", "B")});
    auto* list = pane().list();
    // Sends the enter event straight to the viewport, with no move event, and delivers it before
    // returning. That is why the history can be checked without waiting.
    auto crossAt = [&](QPoint at) {
        QEnterEvent enter(at, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &enter);
    };
    crossAt(list->geometryOf(1).badge.center());
    EXPECT_FALSE(pane().history().shown()) << "a waiting recording has no history";
    // The pointer has to be seen leaving before it can cross into the list again at another place.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(list, &leave);
    crossAt(list->geometryOf(0).badge.center());
    EXPECT_EQ(pane().history().shown(), fs::path("/r/a.m4a"));
}

// Waits for a visible message box among the application's top-level windows and returns null if
// none appears in time. It cannot tell two boxes apart, so a caller has to let an earlier one
// close first.
QMessageBox* openMessageBox() {
    QMessageBox* found = nullptr;
    bv::test::waitUntil([&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(top);
            if (box && box->isVisible()) found = box;
        }
        return found != nullptr;
    });
    return found;
}

// The real dialogs: Return on the delete confirmation keeps the recordings (the safe choice is
// the default), Escape too; the export confirmation names the file written.
TEST(RecordingDialogsTest, DeleteDefaultsToCancelAndExportSaysWhere) {
    bv::test::qtApplication();
    bv::QtRecordingDialogs dialogs;
    for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
        // Starts without a value, so "not answered yet" differs from "answered no". The callback
        // refers to this local, so the answer is awaited before the round ends.
        std::optional<bool> answer;
        dialogs.confirmDelete(nullptr, "Delete this recording?", "A will be removed.",
                              [&](bool yes) { answer = yes; });
        QMessageBox* box = openMessageBox();
        ASSERT_TRUE(box);
        ASSERT_TRUE(box->defaultButton());
        EXPECT_EQ(box->defaultButton()->text(), "Cancel");
        QTest::keyClick(box, Qt::Key(key));
        ASSERT_TRUE(bv::test::waitUntil([&] { return answer.has_value(); }));
        EXPECT_FALSE(*answer) << key;
        // Lets the answered box go away, so that the next search for an open box does not find it
        // again.
        bv::test::settle();
    }

    // The path breaks only between folders, however long, and only by line breaks: nothing
    // invisible is read with it. The title has room beside the window manager's buttons.
    const QString folder = QStringLiteral("/ARatherLongFolderName");
    // Twelve folders of 22 characters each make 264 before the file name, enough to need several
    // lines.
    const QString path = folder.repeated(12) + QStringLiteral("/Weekly meeting.m4a");
    dialogs.showExported(nullptr, path);
    QMessageBox* box = openMessageBox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowTitle(), "Brindlecast Vezare");
    EXPECT_EQ(box->text(), "Recording exported");
    const QString shown = box->informativeText();
    // With the line breaks taken out, the text must be the exact path again, so nothing else was
    // added or lost.
    EXPECT_EQ(QString(shown).remove(QLatin1Char('\n')), "Saved as " + path);
    for (QChar c : shown) {
        // The format category holds invisible characters such as the zero-width space, another
        // common way of letting a long path wrap.
        EXPECT_NE(c.category(), QChar::Other_Format) << "U+" << std::hex << int(c.unicode());
    }
    // This is the name Qt itself gives the label that draws the informative text. The lines are
    // measured on it, with its own font and width.
    auto* detail = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_TRUE(detail);
    const QStringList lines = detail->text().split(QLatin1Char('\n'));
    EXPECT_GT(lines.size(), 1);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Each line fits the label, so the label itself breaks none.
        EXPECT_LE(QFontMetrics(detail->font()).horizontalAdvance(lines[i]), detail->width())
            << lines[i].toStdString();
        // The last line is left out because it ends with the file name and not with a slash.
        if (i + 1 < lines.size()) {
            EXPECT_TRUE(lines[i].endsWith(QLatin1Char('/'))) << i;
        }
    }
    // The title is measured in bold, wider than the box's normal font, and 100 pixels are left
    // over for the window buttons.
    QFont titleFont = box->font();
    titleFont.setBold(true);
    EXPECT_GE(box->width(), QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + 100);
    box->close();
    bv::test::settle();
}

}  // namespace
