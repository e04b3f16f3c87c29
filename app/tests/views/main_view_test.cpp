// vell-test-labels: unit
#include "app/views/main/main_view.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/fake_dialogs.h"
#include "app/tests/qt_test_app.h"
#include "app/views/main/dialog_service.h"
#include "app/views/main/settings_request.h"
#include "app/views/theme/buttons.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

namespace {
using bv::RecorderActivity;

using FakeDialogs = bv::test::FakeDialogs;

class MainViewTest : public ::testing::Test {
  protected:
    void SetUp() override { bv::test::qtApplication(); }

    bv::MainView& view() {
        if (!view_) {
            bv::MainView::Parts parts;
            parts.syncSendWindow = [this](bool presented) { syncs.push_back(presented); };
            view_ = std::make_unique<bv::MainView>(recorder, send, dialogs, parts);
        }
        return *view_;
    }
    QString status() { return view().findChild<QLabel*>("status-line")->text(); }

    bv::test::FakeRecorder recorder;
    bv::test::FakeSendFlow send;
    FakeDialogs dialogs;
    std::vector<bool> syncs;
    std::unique_ptr<bv::MainView> view_;
};

TEST_F(MainViewTest, FrameIdsAndSizes) {
    auto& main = view();
    EXPECT_EQ(main.size(), QSize(760, 620));  // as designed; showing fits it to the screen
    main.show();
    bv::test::settle();
    EXPECT_EQ(main.windowTitle(), "Brindlecast Vezare");
    const int height = main.height();
    EXPECT_EQ(main.width(), 760);
    EXPECT_LE(height, 620);
    auto* recorderPane = main.findChild<QWidget*>("recorder-pane");
    auto* recordingsPane = main.findChild<QWidget*>("recordings-pane");
    ASSERT_TRUE(recorderPane && recordingsPane);
    EXPECT_EQ(recorderPane->width(), 290);
    EXPECT_EQ(recordingsPane->x(), 291);  // after the 1 px divider
    EXPECT_EQ(recordingsPane->width(), 760 - 291);
    auto* settings = main.findChild<bv::theme::GhostButton*>("open-settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->text(), "Settings");
    EXPECT_EQ(settings->symbol(), "gearshape");
    EXPECT_EQ(settings->height(), 28);
    auto* footer = main.findChild<QWidget*>("footer");
    EXPECT_EQ(footer->y() + footer->height(), height);
    QImage image = main.grab().toImage();
    EXPECT_EQ(image.pixelColor(8, footer->y() + 3), bv::theme::surfaceCanvas);
    EXPECT_EQ(image.pixelColor(290, 100), bv::theme::divider);
    EXPECT_EQ(image.pixelColor(100, footer->y() - 1), bv::theme::divider);
    EXPECT_EQ(image.pixelColor(500, 300), QColor(Qt::white));
    EXPECT_EQ(main.findChild<QLabel*>("status-line")->textFormat(), Qt::PlainText);
}

TEST_F(MainViewTest, StatusLineByRecorderStateAndWhileSending) {
    struct Case {
        RecorderActivity activity;
        const char* elapsed;
        const char* text;
    } cases[] = {
        {RecorderActivity::recording, "03:07", "Recording · 03:07"},
        {RecorderActivity::recording, "75:00", "Recording · 75:00"},
        {RecorderActivity::paused, "00:42", "Paused · 00:42"},
        {RecorderActivity::saving, "01:00", "Saving the recording…"},
        {RecorderActivity::ready, "00:00",
         "Saved on this computer. Sent directly only when you choose."},
        {RecorderActivity::starting, "00:00", "Recording · 00:00"},
        {RecorderActivity::saved, "00:00",
         "Saved on this computer. Sent directly only when you choose."},
        {RecorderActivity::failed, "00:00",
         "Saved on this computer. Sent directly only when you choose."},
    };
    for (const auto& c : cases) {
        recorder.set(c.activity, c.elapsed);
        EXPECT_EQ(status(), QString::fromUtf8(c.text));
    }
    send.set(true, "3 devices found");
    EXPECT_EQ(status(), "3 devices found");
    send.set(false);
    EXPECT_EQ(status(), "Saved on this computer. Sent directly only when you choose.");
}

TEST_F(MainViewTest, ErrorAlertShowsOnceAndDismissingClearsIt) {
    view().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view()));  // messages wait until it is placed
    recorder.setError("Select a microphone first.");
    recorder.setError("Select a microphone first.");
    ASSERT_EQ(dialogs.errors.size(), 1u);
    EXPECT_EQ(dialogs.errors[0], "Brindlecast Vezare: Select a microphone first.");
    dialogs.dismiss();
    EXPECT_FALSE(recorder.errorMessage());
}

// What the recorder says while an alert is on screen is not lost when that alert is dismissed:
// a message that replaced it, or one added to it, is shown next.
TEST_F(MainViewTest, MessageThatCameWhileAnAlertShowedIsShownNext) {
    view().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view()));
    recorder.setError("First.");
    recorder.setError("Second.");  // replaced while "First." shows
    auto dismiss = [&] { std::function<void()>(dialogs.dismiss)(); };
    dismiss();
    recorder.setError("Second.\n\nThird.");  // added to while "Second." shows
    dismiss();
    dismiss();
    EXPECT_EQ(dialogs.errors,
              (std::vector<QString>{"Brindlecast Vezare: First.", "Brindlecast Vezare: Second.",
                                    "Brindlecast Vezare: Third."}));
    EXPECT_FALSE(recorder.errorMessage());
}

// A failed save is told at once, often while the user types what failed to save: the alert,
// which takes the keyboard, waits until the focus leaves the field, so every key reaches it.
TEST_F(MainViewTest, AMessageWaitsUntilTheFocusLeavesAFieldBeingEdited) {
    QLineEdit* field = nullptr;
    QPushButton* done = nullptr;
    bv::MainView::Parts parts;
    parts.settingsSheet = [&](QWidget* parent) {
        auto* sheet = new QDialog(parent);
        auto* column = new QVBoxLayout(sheet);
        field = new QLineEdit(sheet);
        done = new QPushButton(QStringLiteral("Done"), sheet);
        column->addWidget(field);
        column->addWidget(done);
        return sheet;
    };
    view_ = std::make_unique<bv::MainView>(recorder, send, dialogs, parts);
    view().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view()));
    view().presentSettings();
    QDialog* sheet = view().settingsSheet();
    ASSERT_TRUE(sheet && field);
    QApplication::setActiveWindow(sheet);
    field->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), field);
    // The focus in a field the user has not typed in: nothing to take from it.
    recorder.setError("The ledger can't be saved.");
    ASSERT_EQ(dialogs.errors.size(), 1u);
    dialogs.dismiss();
    dialogs.errors.clear();

    QTest::keyClicks(field, QStringLiteral("Walk Laptop "));
    recorder.setError("Your settings can't be saved.");
    QTest::keyClicks(field, QStringLiteral("2"));
    EXPECT_TRUE(dialogs.errors.empty());
    EXPECT_EQ(field->text(), "Walk Laptop 2");

    done->setFocus();  // Tab, or a click elsewhere
    EXPECT_EQ(dialogs.errors,
              std::vector<QString>{"Brindlecast Vezare: Your settings can't be saved."});
}

TEST_F(MainViewTest, SendWindowFollowsPresentationAndPollingFollowsVisibility) {
    send.set(true, "Looking for devices on this network");
    view();
    EXPECT_TRUE(syncs.empty());
    view().show();  // appearing while presented opens the send window at once
    EXPECT_EQ(syncs, std::vector<bool>({true}));
    EXPECT_EQ(recorder.pollStarts, 1);
    send.set(true, "Preparing recordings…");  // no change of presentation
    send.set(false);
    EXPECT_EQ(syncs, std::vector<bool>({true, false}));
    view().hide();
    EXPECT_EQ(recorder.pollStops, 1);
}

TEST_F(MainViewTest, SettingsCommandOpensTheSheetAndClearsTheRequest) {
    view().show();
    bv::SettingsRequest::shared().setPending(true);
    EXPECT_FALSE(bv::SettingsRequest::shared().pending());
    ASSERT_TRUE(view().settingsSheet());
    EXPECT_EQ(view().settingsSheet()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(view().settingsSheet()->size(), QSize(560, 540));
    view().settingsSheet()->close();
    bv::test::settle();
    EXPECT_FALSE(view().settingsSheet());
    // The footer's button opens it as well.
    view().findChild<bv::theme::GhostButton*>("open-settings")->click();
    EXPECT_TRUE(view().settingsSheet());
}

}  // namespace
