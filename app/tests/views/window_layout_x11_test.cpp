// vell-test-labels: needs-x11 nosan
// nosan: these check what the X server and the window manager make of the windows; the views'
// logic runs under the sanitizers in the offscreen tests.
// Windows as they come out on a real X display with a window manager: texts that wrap get the
// full height they need inside their boxes, icons are drawn, the empty list keeps its margin,
// the details popover stays inside the window and the work area, and the main window fits the
// work area without losing its footer.
#include "app/send/send_texts.h"
#include "app/shell/send_window.h"
#include "app/shell/updater.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/fake_dialogs.h"
#include "app/tests/fake_recorder_controls.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/views/fake_view_models.h"
#include "app/tests/views/x11_window_support.h"
#include "app/views/main/dialog_service.h"
#include "app/views/main/main_view.h"
#include "app/views/main/window_fit.h"
#include "app/views/recorder/permissions_section.h"
#include "app/views/recorder/recorder_pane.h"
#include "app/views/recorder/settings_sheet.h"
#include "app/views/recordings/delivery_history_presenter.h"
#include "app/views/recordings/delivery_history_view.h"
#include "app/views/recordings/recording_controls.h"
#include "app/views/recordings/recordings_pane.h"
#include "app/views/send/send_sheet.h"
#include "app/views/send/sheet_chrome.h"
#include "app/views/theme/buttons.h"
#include "app/views/theme/components.h"
#include "platform/files/settings_store.h"

#include <gtest/gtest.h>

#include <QtGui/qguiapplication_platform.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstring>

namespace bv {
namespace {

using namespace std::chrono_literals;

class WindowLayoutOnX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::onX11Display()) GTEST_SKIP() << "needs an X display";
    }
    static void showOnScreen(QWidget& window) {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        test::settle();
    }
};

// A wrapping label shows all of its lines: its box is as tall as the text needs at its width.
void expectWholeText(const QLabel* label) {
    ASSERT_TRUE(label);
    SCOPED_TRACE(label->text().toStdString());
    ASSERT_TRUE(label->wordWrap());
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    EXPECT_TRUE(label->isVisible());
}

TEST_F(WindowLayoutOnX11, SettingsPermissionDescriptionsAreWholeAndBelowTheirTitles) {
    test::FakeRecorderControls recorder;
    platform::FakeSettingsStore settings;
    test::FakeDialogs dialogs;
    Updater updater(UpdateConfig{}, settings, dialogs);
    recorder::LoginItemSwitch login{[](bool) { return std::error_code(); }, [] { return false; }};
    recorder::SettingsSheet sheet(recorder, updater, settings, login, nullptr, [] { return true; });
    showOnScreen(sheet);
    std::vector<recorder::PermissionRow*> rows;
    for (QAbstractButton* button : sheet.findChildren<QAbstractButton*>()) {
        if (auto* row = dynamic_cast<recorder::PermissionRow*>(button)) rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 4u);
    for (recorder::PermissionRow* row : rows) {
        auto labels = row->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_GE(labels.size(), 2);
        QLabel* title = labels[0];
        QLabel* detail = labels[1];
        SCOPED_TRACE(title->text().toStdString());
        expectWholeText(detail);
        EXPECT_GE(detail->y(), title->geometry().bottom() + 1);
        EXPECT_TRUE(row->rect().contains(detail->geometry()));
    }
}

TEST_F(WindowLayoutOnX11, SendFailureExplanationFillsThePanelAndShowsEveryLine) {
    test::FakeSendSheet model;
    RecordingItem item;
    item.url = "/r/a.m4a";
    item.title = "Stand-up";
    item.size = 4'000'000;
    item.status = DeliveryStatus::waiting;
    model.recordingsValue = {item};
    model.targetNameValue = "Ana's Pixel";
    model.targetKindValue = DeviceKind::phone;
    SendSheet sheet(model);
    sheet.resize(530, 520);
    showOnScreen(sheet);
    for (SendOutcome outcome :
         {SendOutcome::of(SendOutcome::Kind::unreachable), SendOutcome::stoppedAfter(1'000'000)}) {
        model.phaseValue = SendPhase::finished(outcome);
        model.notify();
        test::settle();
        auto* panel = sheet.chrome()->findChild<theme::ExplainPanel*>("outcome-panel");
        ASSERT_TRUE(panel);
        for (const char* name : {"outcome-title", "outcome-detail"}) {
            auto* label = panel->findChild<QLabel*>(name);
            expectWholeText(label);
            // Across the panel's width inside its margins, not wrapped at half of it.
            QRect inside =
                panel->contentsRect().marginsRemoved(panel->contentLayout()->contentsMargins());
            EXPECT_EQ(label->width(), inside.width()) << name;
            EXPECT_TRUE(inside.contains(label->geometry())) << name;
        }
    }
}

TEST_F(WindowLayoutOnX11, TestAudioShowsItsWaveformBeforeAnyTest) {
    test::FakeRecorderControls recorder;
    recorder.s.canTest = true;
    recorder::RecorderPane pane(recorder, [] {});
    pane.resize(290, 560);
    showOnScreen(pane);
    auto* button = pane.findChild<theme::GhostButton*>("test-audio");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), "Test audio");
    // Drawn with the symbol: the same button without it paints differently.
    theme::GhostButton plain(button->text(), true);
    plain.resize(button->size());
    QImage shown = test::render(*button);
    QImage withoutSymbol = test::render(plain);
    EXPECT_NE(shown, withoutSymbol);
    EXPECT_EQ(button->symbol(), "waveform");
}

RecordingItem recording(const std::string& name, DeliveryStatus status) {
    RecordingItem made = test::listedRecording("/r/" + name + ".m4a", name, status);
    made.duration = 65;
    return made;
}

using PaneRig = test::RecordingsPaneRig;

TEST_F(WindowLayoutOnX11, EmptyListTextKeepsItsDistanceFromTheHeader) {
    PaneRig rig;
    rig.pane.resize(469, 560);
    showOnScreen(rig.pane);
    auto* empty = rig.pane.findChild<QLabel*>("recordings-empty");
    ASSERT_TRUE(empty && empty->isVisible());
    ASSERT_FALSE(empty->text().isEmpty());
    // The first painted row of the text lies 40 px or more below the header's divider.
    auto* divider = rig.pane.findChild<QWidget*>("recordings-header-divider");
    ASSERT_TRUE(divider);
    const int below = divider->geometry().bottom() + 1;
    QImage image =
        rig.pane.grab(QRect(0, below, rig.pane.width(), rig.pane.height() - below)).toImage();
    int firstInk = -1;
    for (int y = 0; y < image.height() && firstInk < 0; ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) < 200) {
                firstInk = y;
                break;
            }
        }
    }
    ASSERT_GE(firstInk, 0) << "the text is drawn";
    EXPECT_GE(firstInk, 40);
    EXPECT_LE(firstInk, 40 + 12);  // and right after that margin, not further down
}

TEST_F(WindowLayoutOnX11, DetailsPopoverStaysInsideTheWindowAndTheWorkArea) {
    PaneRig rig;
    RecordingItem sent = recording("Weekly planning with the whole team", DeliveryStatus::sent);
    sent.deliveries = {{"Ana's phone with a long name", "android-phone", currentDate()}};
    rig.library.set({sent});
    QScreen* screen = QGuiApplication::primaryScreen();
    QRect area = screen->availableGeometry();
    // The window against the right edge of the work area, then in the middle of it.
    for (bool atEdge : {true, false}) {
        rig.pane.resize(469, 560);
        showOnScreen(rig.pane);
        QRect frame = rig.pane.frameGeometry();
        QPoint topLeft = atEdge ? QPoint(area.right() + 1 - frame.width(), area.top() + 40)
                                : area.center() - QPoint(frame.width() / 2, frame.height() / 2);
        rig.pane.move(topLeft);
        ASSERT_TRUE(test::waitUntil([&] { return rig.pane.frameGeometry().topLeft() == topLeft; }))
            << "the window manager placed it at " << rig.pane.frameGeometry().x() << ","
            << rig.pane.frameGeometry().y();
        rig.pane.showDetails(sent);
        rig.main.advance(1s);
        test::settle();
        HistoryPopover* popover = rig.pane.historyPopover();
        ASSERT_TRUE(test::waitUntil([&] { return popover->isVisible(); }));
        ASSERT_TRUE(rig.pane.history().detailed());
        SCOPED_TRACE(atEdge ? "at the edge" : "in the middle");
        // The X server reports the shown window's place a little after it is mapped (a busy
        // machine may still read the old one): wait for the place asked for.
        QRect shown;
        EXPECT_TRUE(test::waitUntil([&] {
            shown = popover->frameGeometry();
            return rig.pane.geometry().contains(shown) && area.contains(shown);
        })) << shown.x()
            << "," << shown.y() << " " << shown.width() << "x" << shown.height();
        rig.pane.history().handleClick(false);  // a click elsewhere closes the pinned popover
        rig.main.advance(1s);
        test::settle();
    }
}

TEST(PopoverPlacement, CentredUnderTheBadgeAndPushedInsideTheBounds) {
    const QRect bounds(0, 0, 800, 600);
    const QSize size(240, 150);
    struct Case {
        QRect badge;
        QPoint expected;
    } cases[] = {
        {QRect(400, 100, 40, 20), QPoint(299, 126)},  // room all round: centred, 6 below
        {QRect(760, 100, 40, 20), QPoint(560, 126)},  // near the right edge: pushed left
        {QRect(0, 100, 40, 20), QPoint(0, 126)},      // near the left edge: pushed right
        {QRect(400, 500, 40, 20), QPoint(299, 344)},  // no room below: above the badge
    };
    for (const Case& c : cases) {
        EXPECT_EQ(popoverPlacement(c.badge, size, bounds), QRect(c.expected, size))
            << c.badge.x() << "," << c.badge.y();
    }
}

// Work areas of common screens and scales (logical pixels, a 32 px panel at the top) with a
// 28 px title bar: the designed 760 × 620 where it fits, else cut to the area but never below
// the window's minimum; always inside the area.
TEST(WindowFit, TheMainWindowFitsTheWorkArea) {
    const QMargins frame(1, 28, 1, 1);
    const QSize wanted(760, 620);
    const QSize minimum(640, 420);
    struct Case {
        const char* screen;
        QRect area;
        QSize expected;
    } cases[] = {
        {"1920x1080 at 1", QRect(0, 32, 1920, 1048), QSize(760, 620)},
        {"1366x768 at 1", QRect(0, 32, 1366, 736), QSize(760, 620)},
        {"1920x1080 at 1.5", QRect(0, 32, 1280, 688), QSize(760, 620)},
        {"1920x1080 at 2", QRect(0, 32, 960, 508), QSize(760, 479)},
        {"tiny", QRect(0, 32, 600, 300), QSize(640, 420)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        QRect placed(QPoint(c.area.right() - 100, c.area.bottom() - 100), wanted);
        QRect fitted = fitWindow(placed, wanted, minimum, frame, c.area);
        EXPECT_EQ(fitted.size(), c.expected);
        QRect outer = fitted.marginsAdded(frame);
        if (c.expected.width() + 2 <= c.area.width() &&
            c.expected.height() + 29 <= c.area.height()) {
            EXPECT_TRUE(c.area.contains(outer));
        }
        EXPECT_GE(outer.left(), c.area.left());
        EXPECT_GE(outer.top(), c.area.top());  // the title bar stays reachable
    }
}

// The real main window, with the real recorder pane, on the display's work area and on a work
// area as small as a 1080-line screen at scale 2 leaves: inside it, with the footer's controls
// inside the window, and the recorder pane scrolling rather than pushing them out.
TEST_F(WindowLayoutOnX11, MainWindowFitsTheWorkAreaWithItsFooter) {
    test::FakeRecorderControls recorderControls;
    test::FakeRecorder recorder;
    test::FakeSendFlow send;
    MainView::Parts parts;
    parts.recorderPane = new recorder::RecorderPane(recorderControls, [] {});
    MainView main(recorder, send, parts);
    showOnScreen(main);
    QRect area = main.screen()->availableGeometry();
    ASSERT_TRUE(test::waitUntil([&] { return area.contains(main.frameGeometry()); }));

    auto footerInside = [&] {
        auto* footer = main.findChild<QWidget*>("footer");
        auto* settings = main.findChild<QWidget*>("open-settings");
        EXPECT_TRUE(footer && settings);
        if (!footer || !settings) return;
        EXPECT_TRUE(main.rect().contains(footer->geometry()));
        QRect button(settings->mapTo(&main, QPoint(0, 0)), settings->size());
        EXPECT_TRUE(main.rect().contains(button));
        EXPECT_TRUE(settings->isVisible());
    };
    footerInside();

    QMargins frame(main.geometry().left() - main.frameGeometry().left(),
                   main.geometry().top() - main.frameGeometry().top(),
                   main.frameGeometry().right() - main.geometry().right(),
                   main.frameGeometry().bottom() - main.geometry().bottom());
    QRect small(area.topLeft(), QSize(960, 508));
    QRect fitted =
        fitWindow(main.geometry(), QSize(760, 620), main.minimumSizeHint(), frame, small);
    ASSERT_LT(fitted.height(), 620);
    main.setGeometry(fitted);
    ASSERT_TRUE(test::waitUntil([&] { return main.size() == fitted.size(); }));
    test::settle();
    EXPECT_TRUE(small.contains(main.frameGeometry()));
    footerInside();
    auto* scroll = main.findChild<QScrollArea*>("recorder-scroll");
    ASSERT_TRUE(scroll);
    // All of the recorder pane can be reached: it fits, or it scrolls the rest into view.
    EXPECT_GE(scroll->viewport()->height() + scroll->verticalScrollBar()->maximum(),
              scroll->widget()->minimumSizeHint().height());
}

// A message waiting when the main window first shows (as the notice of a file kept aside at the
// start is) shows in the window's notice, inside the window on the display, and the window
// keeps the keyboard: no box opens over it.
TEST_F(WindowLayoutOnX11, AMessageWaitingAtTheFirstShowIsInTheMainWindow) {
    test::FakeRecorderControls recorderControls;
    test::FakeRecorder recorder;
    test::FakeSendFlow send;
    recorder.setError("The titles and delivery history could not be read; the file was kept.");
    MainView::Parts parts;
    parts.recorderPane = new recorder::RecorderPane(recorderControls, [] {});
    MainView main(recorder, send, parts);
    main.show();
    ASSERT_TRUE(test::waitUntil([&] {
        return main.windowHandle() && main.windowHandle()->isExposed() &&
               main.frameGeometry() != main.geometry();
    }));
    test::settle();
    theme::WarnBar* notice = main.noticeBar();
    ASSERT_TRUE(notice && notice->isVisible());
    EXPECT_TRUE(main.rect().contains(QRect(notice->mapTo(&main, QPoint()), notice->size())));
    for (QWidget* top : QApplication::topLevelWidgets())
        EXPECT_FALSE(top != &main && top->isVisible() && qobject_cast<QDialog*>(top))
            << top->metaObject()->className();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// The main window with the real recordings pane keeps the size it was given, 760 × 620, on the
// display while recordings are selected and deselected (nothing selected shows the hint in the
// selection bar), and so does a size the user gave it.
TEST_F(WindowLayoutOnX11, MainWindowKeepsItsSizeWhateverIsSelected) {
    test::FakeAudioPlayback playback;
    test::FakeRecorder recorder;
    test::FakeRecordings library;
    test::FakeSendOpener opener;
    test::FakeRecordingDialogs recordingDialogs;
    library.set({recording("Weekly planning with the whole team", DeliveryStatus::waiting),
                 recording("Stand-up", DeliveryStatus::sent)});
    test::FakeSendFlow send;
    MainView::Parts parts;
    auto* pane = new RecordingsPane({library,
                                     playback.player,
                                     recorder,
                                     opener,
                                     recordingDialogs,
                                     playback.main,
                                     {},
                                     playback.exporter});
    parts.recordingsPane = pane;
    MainView main(recorder, send, parts);
    showOnScreen(main);
    ASSERT_TRUE(test::waitUntil([&] { return main.frameGeometry() != main.geometry(); }));
    test::settle();
    auto* all = main.findChild<SelectAllButton*>("select-all");
    auto* hint = main.findChild<QLabel*>("select-hint");
    ASSERT_TRUE(all && hint);

    auto expectSize = [&](QSize given, const char* what) {
        SCOPED_TRACE(what);
        test::settle();
        // Nothing in the window asks for more than it was given...
        EXPECT_LE(main.minimumSizeHint().width(), given.width());
        EXPECT_LE(main.minimumSize().width(), given.width());
        // ...and the window on the display is that size.
        EXPECT_EQ(main.size(), given);
        EXPECT_EQ(main.windowHandle()->geometry().size(), given);
    };
    expectSize(QSize(760, 620), "the waiting recording selected at first");
    ASSERT_FALSE(hint->isVisible());
    for (int round = 0; round < 2; ++round) {
        // Select all turns a partial selection into all, and all into none.
        for (int click = 0; click < 3 && !hint->isVisible(); ++click)
            QTest::mouseClick(all, Qt::LeftButton);
        ASSERT_TRUE(hint->isVisible());
        expectSize(QSize(760, 620), "nothing selected");
        QTest::mouseClick(all, Qt::LeftButton);
        ASSERT_FALSE(hint->isVisible());
        expectSize(QSize(760, 620), "all selected");
    }
    // The user's own size stays too.
    main.resize(900, 640);
    ASSERT_TRUE(test::waitUntil([&] { return main.size() == QSize(900, 640); }));
    QTest::mouseClick(all, Qt::LeftButton);
    expectSize(QSize(900, 640), "nothing selected, after the user's resize");
}

// A panel along the bottom of the screen, as a desktop's dock reserves it: the window manager
// takes `height` pixels off the work area while it is mapped.
class BottomPanel {
  public:
    explicit BottomPanel(int height) {
        connection_ = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const int width = screen->width_in_pixels;
        const int bottom = screen->height_in_pixels;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0,
                          static_cast<int16_t>(bottom - height), static_cast<uint16_t>(width),
                          static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE");
        xcb_atom_t dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, type, XCB_ATOM_ATOM, 32, 1,
                            &dock);
        uint32_t strut[12] = {0, 0, 0, static_cast<uint32_t>(height),   0, 0, 0, 0,
                              0, 0, 0, static_cast<uint32_t>(width - 1)};
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_,
                            atom("_NET_WM_STRUT_PARTIAL"), XCB_ATOM_CARDINAL, 32, 12, strut);
        xcb_map_window(connection_, window_);
        xcb_flush(connection_);
    }
    ~BottomPanel() {
        xcb_destroy_window(connection_, window_);
        xcb_flush(connection_);
    }

  private:
    xcb_atom_t atom(const char* name) {
        auto cookie = xcb_intern_atom(connection_, 0, static_cast<uint16_t>(strlen(name)), name);
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
        xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        free(reply);
        return found;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
};

// With a work area lower than Settings and the send window with their frames (as a 1080-line
// screen at scale 2 leaves), each is cut to it, frame and all, and its page scrolls; a message box
// stays inside.
TEST_F(WindowLayoutOnX11, SecondaryWindowsStayInsideALowWorkArea) {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Half the screen: the most a window manager lets a panel take.
    const int low = screen->geometry().height() / 2;
    auto panel = std::make_unique<BottomPanel>(screen->geometry().height() - low);
    ASSERT_TRUE(test::waitUntil([&] { return screen->availableGeometry().height() == low; }))
        << "the window manager did not reserve the panel's strut";
    const QRect area = screen->availableGeometry();
    auto fitsAndScrolls = [&](QWidget& window, const char* what) {
        SCOPED_TRACE(what);
        showOnScreen(window);
        EXPECT_TRUE(test::waitUntil([&] {
            return window.frameGeometry() != window.geometry() &&
                   area.contains(window.frameGeometry());
        })) << window.frameGeometry().y()
            << " + " << window.frameGeometry().height();
        auto* body = window.findChild<QScrollArea*>(QStringLiteral("sheet-body"));
        ASSERT_TRUE(body);
        test::settle();
        EXPECT_LT(window.height(), low);
        EXPECT_GE(body->viewport()->height() + body->verticalScrollBar()->maximum(),
                  body->widget()->minimumSizeHint().height());
        auto* footer = window.findChild<QWidget*>(QStringLiteral("sheet-footer"));
        ASSERT_TRUE(footer);
        EXPECT_TRUE(
            window.rect().contains(QRect(footer->mapTo(&window, QPoint()), footer->size())));
    };

    test::FakeRecorderControls recorder;
    platform::FakeSettingsStore settings;
    test::FakeDialogs dialogs;
    Updater updater(UpdateConfig{}, settings, dialogs);
    recorder::LoginItemSwitch login{[](bool) { return std::error_code(); }, [] { return false; }};
    recorder::SettingsSheet sheet(recorder, updater, settings, login, nullptr, [] { return true; });
    fitsAndScrolls(sheet, "settings");
    sheet.hide();

    test::FakeSendSheet model;
    test::FakeSendFlow flow;
    SendWindow send(flow, new SendSheet(model));
    fitsAndScrolls(send, "send window");
    send.hide();

    MessageBoxDialogService notices;
    // One of the longest the application shows.
    auto notice = Updater::checkNotice(UpdateController::Outcome::badSignature,
                                       QUrl(QStringLiteral("https://updates.example.com/feed")),
                                       QStringLiteral("1.3.0"));
    ASSERT_TRUE(notice);
    notices.showNotice(notice->message, notice->informativeText);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<QMessageBox*>(top); found && found->isVisible())
                box = found;
        return box && box->windowHandle() &&
               box->windowHandle()->frameGeometry() != box->windowHandle()->geometry();
    }));
    // The native window's frame: the widget's copy is refreshed only when the window moves or
    // is resized, and a box already inside the work area is neither once its frame is known.
    EXPECT_TRUE(test::waitUntil([&] {
        return area.contains(box->windowHandle()->frameGeometry());
    })) << box->windowHandle()->frameGeometry().y()
        << " + " << box->windowHandle()->frameGeometry().height();
    EXPECT_EQ(box->windowTitle(), "Brindlecast Vezare");
    box->close();
    panel.reset();  // the work area is whole again for the tests after this one
    EXPECT_TRUE(test::waitUntil([&] { return screen->availableGeometry() == screen->geometry(); }));
}

}  // namespace
}  // namespace bv
