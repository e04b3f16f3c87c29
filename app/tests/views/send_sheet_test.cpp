// vell-test-labels: unit
#include "app/views/send/send_sheet.h"
#include "app/ports/send_model_port.h"
#include "app/send/send_texts.h"
#include "app/store/container/recording_damage.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/views/fake_view_models.h"
#include "app/views/recordings/symbol_button.h"
#include "app/views/send/file_rows.h"
#include "app/views/send/send_sheet_parts.h"
#include "app/views/send/sheet_chrome.h"
#include "app/views/theme/buttons.h"
#include "app/views/theme/components.h"
#include "platform/text/date_text.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <chrono>

namespace {
using bv::DeviceKind;
using bv::FileState;
using bv::SendOutcome;
using bv::SendPhase;
using Kind = SendPhase::Kind;
using Outcome = SendOutcome::Kind;

// The title also names the file in the URL, so recording("Retro", 5) gets "/r/Retro.bcrecording",
// and two recordings with one title would share a URL. No such file has to exist for these tests.
bv::RecordingItem recording(const std::string& title, uint64_t size) {
    bv::RecordingItem item;
    item.url = "/r/" + title + ".bcrecording";
    item.title = title;
    item.size = size;
    // Today's date lets a test work out the expected day phrase by comparing the current date with
    // itself.
    item.created = bv::currentDate();
    return item;
}

// The optional fields stay absent unless a test passes them, so a row can be checked without a
// type, version or peer id. Host and port are the same for each device made here; tests tell
// devices apart by id and name.
filedrop::DiscoveredDevice device(const std::string& id, const std::string& name,
                                  std::optional<std::string> type = std::nullopt,
                                  std::optional<std::string> version = std::nullopt,
                                  std::optional<std::string> peer = std::nullopt) {
    filedrop::DiscoveredDevice d;
    d.id = id;
    d.displayName = name;
    d.host = "192.168.1.42";
    d.port = 48123;
    d.deviceType = std::move(type);
    d.contractVersion = std::move(version);
    d.peerId = std::move(peer);
    return d;
}

// Runs the real sheet on a fake model. A test changes the model's public values, calls notify()
// and then reads the widgets by object name. What the sheet asks for comes back as strings in
// model.calls, such as "choose c". The clock is the fixture's own, so the footer's guard can be
// tested without waiting.
class SendSheetTest : public ::testing::Test {
  protected:
    // The application object comes first because Qt needs one before any widget is made. The sheet
    // is not built here, so a test can still change the model before the sheet first reads it.
    void SetUp() override {
        bv::test::qtApplication();
        model.recordingsValue = {recording("Stand-up", 1'000'000)};
        model.targetNameValue = "Ana's Pixel";
        model.targetKindValue = DeviceKind::phone;
    }
    // Builds and shows the sheet on the first call and returns the same one afterwards. Values
    // meant for the first page must therefore be in the model before anything calls this, and
    // child(), text() and footer() do so too.
    bv::SendSheet& sheet() {
        if (!sheet_) {
            bv::SendSheet::Options options;
            // The sheet reads the time through this lambda, so adding to the fixture's now is
            // enough to age a page. The lambda holds the fixture's address, which ties the sheet
            // to the fixture's lifetime.
            options.now = [this] { return now; };
            sheet_ = std::make_unique<bv::SendSheet>(model, options);
            sheet_->resize(530, 520);
            sheet_->show();
            bv::test::settle();
        }
        return *sheet_;
    }
    // A new phase, taken in by the user before any press (past the footer's guard).
    void set(SendPhase phase) {
        // Before the sheet exists there is nothing on screen to update: the first child() or
        // sheet() call then builds it straight from this phase.
        model.phaseValue = phase;
        model.notify();
        bv::test::settle();
        // The clock moves after the notification, so the page change happens at the old time and
        // is one second old when the test presses.
        now += std::chrono::seconds(1);
    }
    // Searches below the chrome and gives null when no widget has that name and type, which is how
    // tests check that something is absent. A page can be built anew when the model notifies, so
    // look a widget up again after a change of phase instead of keeping the pointer.
    template <typename T = QWidget>
    T* child(const char* name) {
        return sheet().chrome()->findChild<T*>(QString::fromLatin1(name));
    }
    QString text(const char* name) {
        auto* label = child<QLabel>(name);
        return label ? label->text() : QStringLiteral("<none>");
    }
    // The titles come in the order findChildren returns the buttons, and the expected lists are
    // compared in that order too. An added, missing or swapped button therefore fails the check.
    QStringList footer() {
        QStringList titles;
        for (auto* button : child("sheet-footer")->findChildren<bv::theme::ThemedButton*>())
            titles << button->text();
        return titles;
    }

    bv::test::FakeSendSheet model;
    // Starts at the clock's epoch and moves only when a test or set() adds to it.
    std::chrono::steady_clock::time_point now;
    // Declared after the model and the clock, so it is destroyed first, while both still exist for
    // it.
    std::unique_ptr<bv::SendSheet> sheet_;
};

// One sheet goes through all the cases in turn, so each case also checks that nothing of the
// previous phase's chrome stays behind.
TEST_F(SendSheetTest, ChromeByPhase) {
    // The flag closeDisabled decides three checks at once: whether the button is enabled, its
    // tooltip, and whether Escape reaches the model.
    struct Case {
        SendPhase phase;
        const char* icon;
        const char* title;
        bool closeDisabled;
        bool refresh;
        QStringList footer;
    } cases[] = {
        {SendPhase::of(Kind::discovering),
         "laptopcomputer.and.iphone",
         "Send to device",
         false,
         true,
         {"Connect manually", "Cancel"}},
        {SendPhase::of(Kind::preparing),
         "iphone",
         "Sending to Ana's Pixel",
         true,
         false,
         {"Cancel"}},
        {SendPhase::of(Kind::sending), "iphone", "Sending to Ana's Pixel", true, false, {"Cancel"}},
        {SendPhase::finished(SendOutcome::of(Outcome::sent)),
         "iphone",
         "Sent",
         false,
         false,
         {"Send more", "Done"}},
        {SendPhase::finished(SendOutcome::of(Outcome::handedOver)),
         "iphone",
         "Waiting in Brindlecast",
         false,
         false,
         {"Done"}},
        {SendPhase::finished(SendOutcome::of(Outcome::cancelledHere)),
         "iphone",
         "Cancelled",
         false,
         false,
         {"Close", "Try again"}},
        {SendPhase::finished(SendOutcome::of(Outcome::declined)),
         "iphone",
         "Send failed",
         false,
         false,
         {"Close", "Try again"}},
        {SendPhase::finished(SendOutcome::of(Outcome::cancelledOnPhone)),
         "iphone",
         "Send failed",
         false,
         false,
         {"Close", "Try again"}},
    };
    for (const auto& c : cases) {
        set(c.phase);
        auto* chrome = sheet().chrome();
        // "Send failed" is the title of two cases, declined and cancelledOnPhone, so a failure
        // under that title can belong to either.
        SCOPED_TRACE(c.title);
        EXPECT_EQ(chrome->tile()->systemName(), c.icon);
        EXPECT_EQ(text("sheet-title"), c.title);
        EXPECT_EQ(chrome->refreshButton() != nullptr, c.refresh);
        auto* close = chrome->closeButton();
        EXPECT_EQ(close->isEnabled(), !c.closeDisabled);
        EXPECT_EQ(close->toolTip(), c.closeDisabled ? "Cancel the transfer first" : "Close");
        EXPECT_EQ(close->accessibleName(), "Close");
        EXPECT_EQ(footer(), c.footer);
        // Escape is the close button: the model's close where the button is enabled, nothing
        // while a transfer runs.
        sheet().activateWindow();
        // Qt delivers shortcuts only in the active window, so without this wait the key press
        // could be lost and look like an Escape that does nothing.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet()));
        // The calls of earlier cases stay in the list, so the last entry may already be "close"
        // from a previous phase. Comparing the count before and after tells a new call from an old
        // one: unchanged while a transfer runs, one more otherwise.
        size_t calls = model.calls.size();
        QTest::keyClick(&sheet(), Qt::Key_Escape);
        if (c.closeDisabled) {
            EXPECT_EQ(model.calls.size(), calls);
        } else {
            ASSERT_EQ(model.calls.size(), calls + 1);
            EXPECT_EQ(model.calls.back(), "close");
        }
    }
    // The close button runs the model's close in every phase it is enabled.
    QTest::mouseClick(sheet().chrome()->closeButton(), Qt::LeftButton);
    EXPECT_EQ(model.calls.back(), "close");
}

// Goes from the search to a filled list and then to an empty result on one sheet. The checks
// follow notify() directly, without settling, so the sheet has to rebuild its list within the
// notification.
TEST_F(SendSheetTest, DeviceListSectionsAndOutsideTextShownLiterally) {
    // This context brings the saved notice and turns the footer's "Cancel" into "Send later". It
    // has to be set before the next line builds the sheet.
    model.contextValue = bv::SendModelContext::afterRecording;
    sheet();
    EXPECT_TRUE(child("recording-saved"));
    EXPECT_EQ(footer(), (QStringList{"Connect manually", "Send later"}));
    EXPECT_TRUE(child("looking-for-devices"));
    EXPECT_EQ(text("selection-name"), "Stand-up");
    // The expected text is built with the helpers for sizes and days, so this checks how the two
    // parts are joined and not how either is worded.
    EXPECT_EQ(text("selection-detail").toStdString(),
              platform::byteCountText(1'000'000) + " · " +
                  bv::relativeDayPhrase(bv::currentDate(), bv::currentDate()));

    // The first name carries markup, a control character and a right-to-left override, the kinds
    // of text another device could announce. The second device has no type and the third no peer
    // id, which covers rows with parts left out.
    model.devicesValue = {device("a", "<b>Ana</b>\u0001\u202e", "android-phone", "2", "abcdefgh"),
                          device("b", "Desk", std::nullopt, "1", "abcdef"),
                          device("c", "Tab", "ipad", "2")};
    // With a second recording the detail line changes from size and day to the batch note. The
    // note's argument below is 1 while the list holds two, one fewer than the recordings.
    model.recordingsValue.push_back(recording("Retro", 5));
    model.notify();
    EXPECT_FALSE(child("looking-for-devices"));
    // The lists found by object name follow the order of devicesValue, so an index here stands for
    // the same device in the names and icons: 0 is a, 1 is b, 2 is c.
    auto names = sheet().chrome()->findChildren<QLabel*>("device-name");
    ASSERT_EQ(names.size(), 3);
    EXPECT_EQ(names[0]->text(), QString::fromUtf8("<b>Ana</b>\u0001\u202e"));
    // The format needs its own check because text() returns the same string either way. With Qt's
    // default automatic format the label would take the <b> tags as markup and draw a bold name.
    EXPECT_EQ(names[0]->textFormat(), Qt::PlainText);
    auto icons = sheet().chrome()->findChildren<bv::theme::IconTile*>("device-icon");
    EXPECT_EQ(icons[0]->systemName(), "iphone");
    // A device that announces no type gets the general icon, the one the sheet itself shows while
    // it searches.
    EXPECT_EQ(icons[1]->systemName(), "laptopcomputer.and.iphone");
    // Two of the three rows warn, so an index here is not a device's index. Devices a and c
    // announce version 2 and b announces 1; the second warning is c's, worded after its type.
    auto warnings = sheet().chrome()->findChildren<QLabel*>("device-version-warning");
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_EQ(warnings[1]->text(),
              "This iPad runs a different version of Brindlecast and may not accept recordings.");
    EXPECT_EQ(text("selection-detail").toStdString(), bv::batchedRecordingsNote(1));
    bv::test::saveScreenshot(sheet(), "send-devices");
    // The third button belongs to the device with id c. The call carries the id and not the name,
    // which any other device may share.
    QTest::mouseClick(sheet().chrome()->findChildren<bv::theme::PrimaryButton*>("send-device")[2],
                      Qt::LeftButton);
    EXPECT_EQ(model.calls.back(), "choose c");
    // Eight characters are cut to six with an ellipsis, while exactly six stay whole, so the
    // ellipsis stands only where something was left out.
    EXPECT_EQ(bv::send_parts::shortPeerId("abcdefgh"), "abcdef…");
    EXPECT_EQ(bv::send_parts::shortPeerId("abcdef"), "abcdef");

    model.devicesValue.clear();
    // An empty list alone still means searching; this flag is what turns it into "No devices
    // found". The start error is shown beside that text and does not replace it.
    model.nothing = true;
    model.startErrorValue = "The node could not start.";
    model.notify();
    EXPECT_EQ(text("no-devices"), "No devices found");
    bv::test::saveScreenshot(sheet(), "send-no-devices");
    EXPECT_TRUE(child("start-error"));
    QTest::mouseClick(child("retry-devices"), Qt::LeftButton);
    EXPECT_EQ(model.calls.back(), "refresh");
    EXPECT_FALSE(child("open-network-settings"));  // none to open here
}

// Without a working browser (no Avahi daemon) the window says why as soon as the browser
// knows, whether or not the 8 s have passed, and Connect manually stays in the footer.
TEST_F(SendSheetTest, DiscoveryErrorReplacesTheEndlessSearch) {
    // The text comes from the function that words network errors, and the label must show it
    // unchanged.
    const std::string error = filedrop::networkErrorText(filedrop::NetworkError::dnssd(-26));
    EXPECT_TRUE(child("looking-for-devices"));  // the window is open before the error comes
    model.discoveryErrorValue = error;
    model.notify();
    EXPECT_FALSE(child("looking-for-devices"));
    EXPECT_EQ(text("discovery-error").toStdString(), error);
    // The error takes precedence over both pages an empty list can lead to: the running search
    // with false and the empty result with true. The footer has to stay the same in both.
    for (bool nothing : {false, true}) {
        model.nothing = nothing;
        model.notify();
        EXPECT_EQ(text("discovery-error").toStdString(), error) << nothing;
        EXPECT_EQ(child<QLabel>("discovery-error")->textFormat(), Qt::PlainText);
        EXPECT_FALSE(child("looking-for-devices")) << nothing;
        EXPECT_FALSE(child("no-devices-panel")) << nothing;
        EXPECT_EQ(footer(), (QStringList{"Connect manually", "Cancel"}));
    }
    bv::test::saveScreenshot(sheet(), "send-discovery-error");
    // Typing a code does not depend on the browser, so the manual block must still open while the
    // error stands.
    QTest::mouseClick(child("manual-toggle"), Qt::LeftButton);
    bv::test::settle();
    EXPECT_TRUE(child("manual-code"));

    // A device listed despite the error (a waiting browser keeps its results) is offered.
    model.devicesValue = {device("a", "Ana")};
    // The error and the nothing flag, left true by the loop, are both still set here. A single
    // listed device outranks them, so the order is devices first, then the error, then the empty
    // result.
    model.notify();
    EXPECT_FALSE(child("discovery-error"));
    EXPECT_EQ(sheet().chrome()->findChildren<QLabel*>("device-name").size(), 1);
    // Cleared by a ready browser: the search returns.
    model.devicesValue.clear();
    // The loop left this flag true. Without the reset, clearing the error would lead to the empty
    // result instead of the search.
    model.nothing = false;
    model.discoveryErrorValue.reset();
    model.notify();
    EXPECT_TRUE(child("looking-for-devices"));
}

TEST_F(SendSheetTest, ManualBlockScrollsIntoViewAndReturnConnects) {
    // Four devices and the saved notice make the page taller than the 520 pixel sheet, so there is
    // something to scroll when the manual block opens below them.
    model.devicesValue = {device("a", "A"), device("b", "B"), device("c", "C"), device("d", "D")};
    model.contextValue = bv::SendModelContext::afterRecording;
    sheet();
    QTest::mouseClick(child("manual-toggle"), Qt::LeftButton);
    bv::test::settle();
    EXPECT_FALSE(child("manual-toggle"));
    auto* bar = sheet().chrome()->body()->verticalScrollBar();
    // A bar without range has value and maximum both 0, which would pass as being at the end,
    // hence the check that the maximum is above 0. The wait of up to 3000 ms leaves time for the
    // layout and the scrolling to finish.
    EXPECT_TRUE(bv::test::waitUntil(
        [&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 3000))
        << bar->value() << " of " << bar->maximum();
    auto* code = child<QLineEdit>("manual-code");
    ASSERT_TRUE(code);
    code->setFocus();
    QTest::keyClicks(code, "R2M02ANVZD");
    // Return in the field does what pressing a connect button would: the model receives "code "
    // followed by the typed text.
    QTest::keyClick(code, Qt::Key_Return);
    EXPECT_EQ(model.calls.back(), "code R2M02ANVZD");
    // Compares the widget itself and not its text: a new field with the same text would have lost
    // the cursor and the focus in the middle of typing.
    EXPECT_EQ(code, child<QLineEdit>("manual-code"));  // typing rebuilt nothing
    QTest::mouseClick(child("advanced-toggle"), Qt::LeftButton);
    ASSERT_TRUE(child<QLineEdit>("manual-address"));
    // Like the manual toggle, this one goes away once it has opened its fields.
    EXPECT_FALSE(child("advanced-toggle"));
    model.manualErrorValue = "No device answered at that address.";
    model.notify();
    EXPECT_EQ(text("manual-error"), "No device answered at that address.");
    bv::test::saveScreenshot(sheet(), "send-manual");
}

TEST_F(SendSheetTest, ProgressLinesAndFileRows) {
    // Set before the phase because the sheet is first built after set(). A target that is not
    // local brings the bar about keeping the phone open; a local one has no such bar and words the
    // waiting line for this computer.
    model.localTarget = false;
    set(SendPhase::of(Kind::connecting));
    EXPECT_EQ(child<bv::theme::WarnBar>("keep-open")->label()->text(),
              "Keep Brindlecast open on your phone and the screen unlocked until finished.");
    EXPECT_EQ(text("phase-line"), "Connecting to Ana's Pixel…");
    auto* rows = child<bv::FileRows>("file-rows");
    ASSERT_EQ(rows->rowCount(), 1);
    EXPECT_EQ(rows->nameAt(0), "Stand-up");  // no batch yet: the recordings
    EXPECT_EQ(rows->stateTextAt(0), "Waiting");

    model.localTarget = true;
    set(SendPhase::of(Kind::awaitingAccept));
    EXPECT_FALSE(child("keep-open"));
    EXPECT_EQ(text("phase-line"), "Waiting for Brindlecast on this computer…");

    model.localTarget = false;
    bv::SendBatch batch;
    // Three files but only two states below, so the third row shows what a file without a state
    // looks like.
    batch.files = {{"a.m4a", 10}, {"b.m4a", 20}, {"c.m4a", 30}};
    model.batchValue = batch;
    model.states = {FileState::done(), FileState::active(0.5)};
    model.rate = 2'000'000;
    set(SendPhase::of(Kind::sending));
    // While bytes move, the rows carry the progress and the line above them is gone.
    EXPECT_EQ(text("phase-line"), "<none>");
    // Looked up again because the phase has changed since the last lookup and the old pointer may
    // belong to a page that is gone.
    rows = child<bv::FileRows>("file-rows");
    ASSERT_EQ(rows->rowCount(), 3);
    EXPECT_EQ(rows->stateTextAt(0), "Done");
    EXPECT_EQ(rows->barColorAt(0), bv::theme::success);
    // The active row shows the transfer rate as its text; how far the file has come is read from
    // the bar's fraction.
    EXPECT_EQ(rows->stateTextAt(1).toStdString(), bv::rateText(2'000'000));
    EXPECT_DOUBLE_EQ(rows->fractionAt(1), 0.5);
    EXPECT_EQ(rows->stateTextAt(2), "Waiting");  // no state: waiting, empty bar
    EXPECT_EQ(rows->fractionAt(2), 0);
    // A progress tick updates the rows in place.
    model.states = {FileState::done(), FileState::active(0.75)};
    model.notify();
    // The same widget must still be there, which also keeps rows valid for the checks that follow
    // without another lookup.
    EXPECT_EQ(rows, child<bv::FileRows>("file-rows"));
    bv::test::saveScreenshot(sheet(), "send-progress");
    EXPECT_DOUBLE_EQ(rows->fractionAt(1), 0.75);
    // Bytes that stopped moving: the row waits, and no rate stands.
    model.stalled = true;
    model.notify();
    EXPECT_EQ(rows->stateTextAt(1), "Waiting");
    model.stalled = false;
    model.notify();
    EXPECT_EQ(rows->stateTextAt(1).toStdString(), bv::rateText(2'000'000));
    QTest::mouseClick(child("cancel-send"), Qt::LeftButton);
    EXPECT_EQ(model.calls.back(), "cancel");

    // Stopped part-way: sent rows stay green, the rest red.
    set(SendPhase::finished(SendOutcome::stoppedAfter(20)));
    // The states still say done and active at 0.75. The outcome changes how they read: the done
    // file stays done, the active one becomes "Stopped" and the one without a state "Not sent".
    rows = child<bv::FileRows>("file-rows");
    EXPECT_EQ(rows->stateTextAt(0), "Done");
    EXPECT_EQ(rows->stateTextAt(1), "Stopped");
    EXPECT_EQ(rows->barColorAt(1), bv::theme::danger);
    EXPECT_EQ(rows->stateTextAt(2), "Not sent");
    EXPECT_EQ(child<bv::theme::ExplainPanel>("outcome-panel")->fillColor(), bv::theme::dangerTint);
    bv::test::saveScreenshot(sheet(), "send-stopped");
}

TEST_F(SendSheetTest, OutcomeAndSentViews) {
    set(SendPhase::finished(SendOutcome::of(Outcome::prepareFailed)));
    EXPECT_FALSE(child("file-rows"));  // no batch was staged
    // The arguments repeat the fixture's target and its single recording of 1'000'000 bytes, so
    // the title is compared with the one the sheet should have asked for.
    auto texts = bv::sendOutcomeTexts(SendOutcome::of(Outcome::prepareFailed), "Ana's Pixel",
                                      "phone", 1'000'000, 1);
    EXPECT_EQ(text("outcome-title").toStdString(), texts.title);

    set(SendPhase::finished(SendOutcome::of(Outcome::cancelledHere)));
    // Cancelling here was the user's own choice, so the panel is neutral, unlike the red one after
    // a transfer that stopped part-way.
    EXPECT_EQ(child<bv::theme::ExplainPanel>("outcome-panel")->fillColor(),
              bv::theme::surfaceSubtle);
    QTest::mouseClick(child("try-again"), Qt::LeftButton);
    EXPECT_EQ(model.calls.back(), "tryAgain");

    model.sentCountValue = 1;
    // 125 seconds are two full minutes and 5 seconds, shown as "2m 5s".
    model.durationValue = 125;
    set(SendPhase::finished(SendOutcome::of(Outcome::sent)));
    EXPECT_EQ(text("sent-headline").toStdString(), bv::recordingsSentText(1));
    EXPECT_EQ(text("sent-detail").toStdString(),
              platform::byteCountText(1'000'000) + " to Ana's Pixel in 2m 5s");
    EXPECT_EQ(text("saved-in-app").toStdString(), bv::savedInMainAppText(1, "Ana's Pixel"));
    bv::test::saveScreenshot(sheet(), "send-sent");
    model.targetNameValue = "192.168.1.42:48123";  // a typed address names no device
    model.notify();
    EXPECT_EQ(text("saved-in-app").toStdString(), bv::savedInMainAppText(1, std::nullopt));
    QTest::mouseClick(child("send-more"), Qt::LeftButton);
    EXPECT_EQ(model.calls.back(), "sendMore");
}

// A recording sealed with a key the keyring lost fails the same way however often it is tried:
// the outcome offers no "Try again" for it, where any other failure to prepare does.
TEST_F(SendSheetTest, ARecordingWhoseKeyIsLostOffersNoTryAgain) {
    set(SendPhase::finished(SendOutcome::prepareFailedFor("Board call", "Permission denied")));
    // The control case: the same kind of outcome without the lost key keeps its "Try again", so
    // its absence below comes from the keyLost argument.
    ASSERT_TRUE(child("try-again"));

    set(SendPhase::finished(
        SendOutcome::prepareFailedFor("Board call", bv::kLostKeyText, /*keyLost=*/true)));
    EXPECT_FALSE(child("try-again"));
    ASSERT_TRUE(child("close-outcome"));
    // Moves the clock by the guard itself, so the press counts however long the guard is set.
    now += bv::SendSheet::kFooterGuard;
    QTest::mouseClick(child("close-outcome"), Qt::LeftButton);
    EXPECT_EQ(model.calls.back(), "close");
}

// When a send fails, "Try again" takes the place of "Cancel": a press there at the moment of the
// change, or within the guard after it, was meant for Cancel and does not start the send again.
TEST_F(SendSheetTest, APressMeantForCancelDoesNotStartTheSendAgain) {
    set(SendPhase::of(Kind::sending));
    QWidget* cancel = child("cancel-send");
    ASSERT_TRUE(cancel);
    // The point is taken in the sheet's coordinates while the Cancel button still exists, because
    // the button may be destroyed when the page changes.
    const QPoint at = cancel->mapTo(&sheet(), cancel->rect().center());
    // childAt() returns the deepest widget at the point, which may be something inside a button,
    // so this climbs through the parents until it meets a button. It stops at the sheet and gives
    // null where no button lies there.
    auto buttonAt = [&]() -> QAbstractButton* {
        for (QWidget* w = sheet().childAt(at); w && w != &sheet(); w = w->parentWidget())
            if (auto* button = qobject_cast<QAbstractButton*>(w)) return button;
        return nullptr;
    };
    // Presses whatever button lies under the old point at that moment, as a pointer that never
    // moved would. The point is mapped into that button's own coordinates for the click.
    auto pressAt = [&] {
        QAbstractButton* button = buttonAt();
        ASSERT_TRUE(button);
        QTest::mouseClick(button, Qt::LeftButton, {}, button->mapFrom(&sheet(), at));
    };

    // Set by hand and not through set(), which would move the clock past the guard.
    model.phaseValue = SendPhase::finished(SendOutcome::of(Outcome::declined));
    model.notify();  // no time passes: the press lands as the page changes
    // Proves that the new button really lies under the old point. Otherwise the presses below
    // could miss it, and the test would pass without trying the guard.
    ASSERT_EQ(buttonAt(), child("try-again"));
    pressAt();
    // One millisecond before the guard ends, the press still has to be ignored.
    now += bv::SendSheet::kFooterGuard - std::chrono::milliseconds(1);
    pressAt();
    // The whole list is searched, since a start of the send by either press must be noticed even
    // if another call came after it.
    EXPECT_TRUE(std::find(model.calls.begin(), model.calls.end(), "tryAgain") == model.calls.end());

    // The clock now stands at exactly the guard's length, and a press at that moment counts. It
    // also shows that the two ignored presses did not start the guard over.
    now += std::chrono::milliseconds(1);
    pressAt();
    ASSERT_FALSE(model.calls.empty());
    EXPECT_EQ(model.calls.back(), "tryAgain");

    // A page built anew with the same buttons keeps them ready at once.
    model.phaseValue = SendPhase::of(Kind::sending);
    model.notify();
    // Lets the guard for the change back to Cancel run out before the page is rebuilt.
    now += std::chrono::seconds(1);
    QWidget* before = child("cancel-send");
    bv::SendBatch batch;
    batch.files = {{"a.m4a", 10}};
    model.batchValue = batch;
    // The clock is not moved after this. A rebuild that started the guard again would swallow the
    // press below; the guard has to follow a change of buttons and not a change of widgets.
    model.notify();
    ASSERT_NE(child("cancel-send"), before);
    QTest::mouseClick(child("cancel-send"), Qt::LeftButton);
    EXPECT_EQ(model.calls.back(), "cancel");
}

// With no batch the sizes of the recordings are added up: 700 + 300 = 1000.
TEST(SendStatusLineTotals, AHandOffWithoutABatchCountsItsRecordings) {
    std::vector<bv::RecordingItem> items = {recording("a", 700), recording("b", 300)};
    EXPECT_EQ(bv::sendTotalBytes(std::nullopt, items), 1000u);
    bv::SendBatch batch;
    batch.files = {{"a.m4a", 40}};
    // A batch replaces that sum and is not added to it: its one file of 40 bytes counts and the
    // recordings' 1000 do not.
    EXPECT_EQ(bv::sendTotalBytes(batch, items), 40u);
    // The fields are filled by position, so a field added or moved in SendStatusInput has to be
    // matched here. The total is the only number that is not zero.
    bv::SendStatusInput input{SendPhase::finished(SendOutcome::of(Outcome::sent)),
                              0,
                              false,
                              "this computer",
                              0,
                              bv::sendTotalBytes(std::nullopt, items),
                              0};
    EXPECT_EQ(bv::sendStatusLine(input),
              "Sent " + platform::byteCountText(1000) + " to this computer");
}

}  // namespace
