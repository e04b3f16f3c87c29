// vell-test-labels: unit
#include "app/views/main/main_view.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/qt_test_app.h"
#include "app/views/main/settings_request.h"
#include "app/views/theme/buttons.h"
#include "app/views/theme/components.h"

#include <gtest/gtest.h>

#include <functional>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

namespace {
using bv::RecorderActivity;

class MainViewTest : public ::testing::Test {
  protected:
    void SetUp() override { bv::test::qtApplication(); }

    bv::MainView& view() {
        if (!view_) {
            bv::MainView::Parts parts;
            parts.syncSendWindow = [this](bool presented) { syncs.push_back(presented); };
            view_ = std::make_unique<bv::MainView>(recorder, send, parts);
        }
        return *view_;
    }
    QString status() { return view().findChild<QLabel*>("status-line")->text(); }

    bv::test::FakeRecorder recorder;
    bv::test::FakeSendFlow send;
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

// What the recorder tells shows in the window's notice, which takes nothing from the window:
// no box opens, the window keeps the keyboard, and "Dismiss" marks what it showed read.
TEST_F(MainViewTest, AMessageShowsInTheNoticeAndDismissingClearsIt) {
    view().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view()));
    bv::theme::WarnBar* notice = view().noticeBar();
    ASSERT_TRUE(notice);
    EXPECT_FALSE(notice->isVisible());
    recorder.setError("Select a microphone first.");
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->label()->text(), "Select a microphone first.");
    EXPECT_EQ(notice->label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(view().isEnabled());
    auto* dismiss = view().findChild<QAbstractButton*>("dismiss-window-notice");
    ASSERT_TRUE(dismiss);
    EXPECT_EQ(dismiss->accessibleName(), "Dismiss");
    dismiss->click();
    EXPECT_FALSE(recorder.errorMessage());
    EXPECT_FALSE(notice->isVisible());
}

// What the recorder says while the notice shows is not lost when it is dismissed: a message
// that replaced it shows at once; one added to it stays once what was shown is read.
TEST_F(MainViewTest, AMessageThatCameWhileTheNoticeShowedStaysAfterItIsDismissed) {
    view().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view()));
    auto* dismiss = view().findChild<QAbstractButton*>("dismiss-window-notice");
    ASSERT_TRUE(dismiss);
    recorder.setError("First.");
    recorder.setError("Second.");  // replaced
    EXPECT_EQ(view().noticeBar()->label()->text(), "Second.");
    dismiss->click();
    recorder.setError("Third.");
    recorder.setError("Third.\n\nFourth.");  // added while "Third." shows
    EXPECT_EQ(view().noticeBar()->label()->text(), "Third.\n\nFourth.");
    EXPECT_EQ(*recorder.errorMessage(), "Third.\n\nFourth.");
    dismiss->click();
    EXPECT_FALSE(recorder.errorMessage());
}

// "Dismiss" marks read what the notice showed when it went down. A message that comes before it
// is let go stays: with the mouse, and with a screen reader's Press, which lets go 100 ms later.
// A press while nothing shows marks nothing read.
TEST_F(MainViewTest, AMessageThatCameWhileDismissWasDownStays) {
    view().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view()));
    auto* dismiss = view().findChild<QAbstractButton*>("dismiss-window-notice");
    ASSERT_TRUE(dismiss);
    const std::function<void(const std::function<void()>&)> ways[] = {
        [&](const std::function<void()>& meanwhile) {
            QTest::mousePress(dismiss, Qt::LeftButton);
            meanwhile();
            QTest::mouseRelease(dismiss, Qt::LeftButton);
        },
        [&](const std::function<void()>& meanwhile) {
            QAccessibleInterface* button = QAccessible::queryAccessibleInterface(dismiss);
            ASSERT_TRUE(button && button->actionInterface());
            int clicks = 0;
            QMetaObject::Connection counted =
                QObject::connect(dismiss, &QAbstractButton::clicked, [&] { ++clicks; });
            button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            meanwhile();
            EXPECT_TRUE(QTest::qWaitFor([&] { return clicks == 1; }, 30000));
            QObject::disconnect(counted);
        },
    };
    for (const auto& press : ways) {
        recorder.setError("First.");
        press([&] { recorder.setError("First.\n\nSecond."); });
        ASSERT_TRUE(recorder.errorMessage());
        EXPECT_EQ(*recorder.errorMessage(), "Second.");
        recorder.dismissErrorMessage("Second.");
        EXPECT_FALSE(view().noticeBar()->isVisible());
        press([&] { recorder.setError("Third."); });
        ASSERT_TRUE(recorder.errorMessage());
        EXPECT_EQ(*recorder.errorMessage(), "Third.");
        recorder.dismissErrorMessage("Third.");
    }
}

// A failed save is told at once, often while the user types what failed to save: the notice
// shows beside the field and every key still reaches the field.
TEST_F(MainViewTest, AMessageWhileTheUserTypesTakesNoKey) {
    QLineEdit* field = nullptr;
    bv::MainView::Parts parts;
    parts.settingsSheet = [&](QWidget* parent) {
        auto* sheet = new QDialog(parent);
        auto* column = new QVBoxLayout(sheet);
        field = new QLineEdit(sheet);
        column->addWidget(field);
        return sheet;
    };
    view_ = std::make_unique<bv::MainView>(recorder, send, parts);
    view().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view()));
    view().presentSettings();
    QDialog* sheet = view().settingsSheet();
    ASSERT_TRUE(sheet && field);
    QApplication::setActiveWindow(sheet);
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("Walk Laptop "));
    recorder.setError("Your settings can't be saved.");
    QTest::keyClicks(field, QStringLiteral("2"));
    EXPECT_EQ(field->text(), "Walk Laptop 2");
    EXPECT_EQ(QApplication::focusWidget(), field);
    EXPECT_TRUE(view().noticeBar()->isVisibleTo(&view()));
    EXPECT_EQ(view().noticeBar()->label()->text(), "Your settings can't be saved.");
}

// A long path breaks between its folders in the notice, so it never widens the window; a
// screen reader reads it whole.
TEST_F(MainViewTest, ALongPathInTheNoticeKeepsTheWindowsWidth) {
    view().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view()));
    const int width = view().width();
    const std::string path =
        "/ARatherLongFolderName/AnotherRatherLongFolderName/"
        "AThirdRatherLongFolderName/settings.journal";
    const std::string message = "Changes were kept in " + path + ".";
    recorder.setError(message);
    bv::test::settle();
    EXPECT_EQ(view().width(), width);
    EXPECT_LE(view().minimumSizeHint().width(), 760);
    EXPECT_TRUE(view().noticeBar()->label()->text().contains(QLatin1Char('\n')));
    EXPECT_EQ(view().noticeBar()->label()->accessibleName(), QString::fromStdString(message));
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
