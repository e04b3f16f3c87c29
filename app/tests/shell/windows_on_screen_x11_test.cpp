// vell-test-labels: needs-x11 nosan
// nosan: what is checked is what the X server shows; the windows' own logic runs under the
// sanitizers in the offscreen tests.
// Every secondary window and menu of the application reaches the display on its first show: the
// pixels the X server holds inside each window (read back from the root window, as a screen
// capture does) match what the window paints itself. A window whose first paint never reached
// the server stays black there while its own grab looks right.
#include "app/shell/screen_capture.h"
#include "app/shell/send_window.h"
#include "app/shell/updater.h"
#include "app/shell/vezare_app.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/fake_dialogs.h"
#include "app/tests/fake_recorder_controls.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/screen_test_support.h"
#include "app/tests/views/fake_view_models.h"
#include "app/tests/views/x11_window_support.h"
#include "app/views/main/main_view.h"
#include "app/views/recorder/recorder_pane.h"
#include "app/views/recorder/settings_sheet.h"
#include "app/views/recordings/recording_dialogs.h"
#include "app/views/recordings/recordings_list.h"
#include "app/views/recordings/recordings_pane.h"
#include "app/views/send/send_sheet.h"

#include <gtest/gtest.h>

#include <QtGui/qguiapplication_platform.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace bv {
namespace {

// Whether the X server shows `window` at all and which windows lie over it: what a failed check
// needs to tell a window never shown from one that another window covers.
std::string stackingOf(QWidget& window) {
    auto* connection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // The child of the root that holds `id` (a managed window sits in its manager's frame).
    auto topLevelOf = [&](xcb_window_t id) {
        for (;;) {
            xcb_query_tree_reply_t* tree =
                xcb_query_tree_reply(connection, xcb_query_tree(connection, id), nullptr);
            if (!tree) return id;
            const xcb_window_t parent = tree->parent;
            free(tree);
            if (parent == root || parent == XCB_NONE) return id;
            id = parent;
        }
    };
    // Where `id` lies on the screen, if the server shows it.
    auto shownAt = [&](xcb_window_t id) -> std::optional<QRect> {
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, id), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr);
        std::optional<QRect> at;
        if (viewable && geometry)
            at = QRect(geometry->x, geometry->y, geometry->width, geometry->height);
        free(geometry);
        return at;
    };
    const xcb_window_t own = topLevelOf(static_cast<xcb_window_t>(window.winId()));
    const std::optional<QRect> ownAt = shownAt(own);
    std::string over;
    if (xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        bool above = false;
        for (int i = 0; i < count; ++i) {
            if (children[i] == own) {
                above = true;
                continue;
            }
            const std::optional<QRect> at = above && ownAt ? shownAt(children[i]) : std::nullopt;
            if (at && at->intersects(*ownAt))
                over += " 0x" + QString::number(children[i], 16).toStdString();
        }
        free(tree);
    }
    const QWidget* active = QApplication::activeWindow();
    // A window Qt itself has hidden since (a popup that closed) is told apart from one the
    // server never showed.
    return std::string(ownAt ? "shown by the server" : "not shown by the server") +
           ", visible to Qt: " + (window.isVisible() ? "yes" : "no") + ", exposed to Qt: " +
           (window.windowHandle() && window.windowHandle()->isExposed() ? "yes" : "no") +
           ", windows over it:" + (over.empty() ? " none" : over) + ", the active window: " +
           (active ? active->objectName().toStdString() : std::string("none"));
}

::testing::AssertionResult reachesTheScreen(QWidget* window, const char* what) {
    if (!window) return ::testing::AssertionFailure() << what << ": no window";
    double share = test::waitForScreen(*window);
    if (share >= 0.97) return ::testing::AssertionSuccess();
    QString folder = qEnvironmentVariable("BV_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        captureWidget(*window).save(folder + "/" + what + "-screen.png");
        window->grab().save(folder + "/" + what + "-own.png");
    }
    return ::testing::AssertionFailure()
           << what << ": the screen shows " << share * 100 << "% of the window's own pixels ("
           << stackingOf(*window) << ")";
}

// The visible window of this kind other than the main and send windows.
template <typename Kind = QWidget>
Kind* shownWindow() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible() || top->objectName() == "main" || top->objectName() == "send")
            continue;
        if (auto* found = qobject_cast<Kind*>(top)) return found;
    }
    return nullptr;
}

RecordingItem recording(const std::string& name) {
    RecordingItem made =
        test::listedRecording("/r/" + name + ".m4a", name, DeliveryStatus::waiting);
    made.size = 120000;
    return made;
}

class WindowsOnScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::onX11Display()) GTEST_SKIP() << "needs an X display";
        controls.s.microphonePermissionGranted = true;
        controls.s.canTest = true;
        library.set({recording("Standup"), recording("Interview")});
        updater = std::make_unique<Updater>(UpdateConfig{}, playback.settings, dialogs);
        VezareApp::Options options;
        options.trayAvailable = [] { return true; };
        options.quit = [] {};
        options.recorderPane = [this](std::function<void()> showPanel) {
            return new recorder::RecorderPane(controls, std::move(showPanel));
        };
        options.recordingsPane = [this]() -> QWidget* {
            recordingsPane = new RecordingsPane({library,
                                                 playback.player,
                                                 recorder,
                                                 opener,
                                                 recordingDialogs,
                                                 playback.main,
                                                 {},
                                                 playback.exporter});
            return recordingsPane;
        };
        options.settingsSheet = [this](QWidget* parent) -> QDialog* {
            recorder::LoginItemSwitch login{[](bool) { return std::error_code(); },
                                            [] { return false; }};
            return new recorder::SettingsSheet(controls, *updater, playback.settings, login, parent,
                                               [] { return true; });
        };
        options.sendWindowContent = [this]() -> QWidget* { return new SendSheet(sheet); };
        app = std::make_unique<VezareApp>(recorder, send, *updater, dialogs, options);
        app->start();
        ASSERT_TRUE(reachesTheScreen(&app->mainView(), "main-window"));
    }
    void TearDown() override {
        app.reset();
        test::settle();
    }

    MainView& mainView() { return app->mainView(); }

    test::FakeAudioPlayback playback;
    test::FakeRecorder recorder;
    test::FakeRecorderControls controls;
    test::FakeSendFlow send;
    test::FakeDialogs dialogs;
    test::FakeRecordings library;
    test::FakeSendOpener opener;
    test::FakeSendSheet sheet;
    QtRecordingDialogs recordingDialogs;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<VezareApp> app;
    RecordingsPane* recordingsPane = nullptr;
};

constexpr int kRounds = 10;

// The check itself: a window whose pixels on the server are lost (drawn over behind Qt's back,
// as a first paint that never arrived leaves them) is seen as not on the screen.
TEST(ScreenCheck, SeesAWindowWhosePixelsNeverReachedTheServer) {
    if (!test::onX11Display()) GTEST_SKIP() << "needs an X display";
    QWidget window;
    window.setAutoFillBackground(true);
    window.setFixedSize(240, 160);
    window.show();
    ASSERT_TRUE(reachesTheScreen(&window, "plain-window"));
    auto* connection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_gcontext_t black = xcb_generate_id(connection);
    uint32_t foreground = screen->black_pixel;
    xcb_create_gc(connection, black, static_cast<xcb_window_t>(window.winId()), XCB_GC_FOREGROUND,
                  &foreground);
    xcb_rectangle_t all{0, 0, 240, 160};
    xcb_poly_fill_rectangle(connection, static_cast<xcb_window_t>(window.winId()), black, 1, &all);
    xcb_free_gc(connection, black);
    EXPECT_LT(test::sameShare(captureWidget(window), window.grab().toImage()), 0.1);
}

TEST_F(WindowsOnScreen, SendWindowAndSettings) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        send.set(true);
        ASSERT_TRUE(reachesTheScreen(&app->sendWindow(), "send-window"));
        send.set(false);
        ASSERT_TRUE(test::waitUntil([&] { return !app->sendWindow().isVisible(); }));

        mainView().findChild<QAbstractButton*>("open-settings")->click();
        auto* settingsSheet = shownWindow<QDialog>();
        ASSERT_TRUE(reachesTheScreen(settingsSheet, "settings"));
        settingsSheet->reject();
        ASSERT_TRUE(test::waitUntil([&] { return !shownWindow(); }));
    }
}

// Qt closes every open menu when it decides that the application went inactive, and its X11
// plugin decides so when a window's focus-out is not soon followed by a focus-in: on a starved
// machine the focus-in can come too late, and the menu closes before it is drawn (seen once in
// about two thousand rounds on two cores beside a full load, for each of the menus below). Such
// a show says nothing about the screen, so the menu is opened again; one that closes for any
// other reason, or is shown but never drawn, fails.
constexpr int kMenuOpenings = 5;

// One opening of a menu, watched from before it opens for the application going inactive.
class MenuOpening {
  public:
    MenuOpening()
        : watch_(QObject::connect(qApp, &QGuiApplication::applicationStateChanged,
                                  [this](Qt::ApplicationState state) {
                                      deactivated_ |= state != Qt::ApplicationActive;
                                  })) {}
    ~MenuOpening() { QObject::disconnect(watch_); }
    MenuOpening(const MenuOpening&) = delete;
    MenuOpening& operator=(const MenuOpening&) = delete;

    // Whether `menu` (shown by this opening) reached the screen; nothing when Qt closed it as the
    // application went inactive, and it is to be opened again.
    std::optional<::testing::AssertionResult> outcome(QMenu* menu, const char* what) {
        if (menu)
            test::waitUntil(
                [&] {
                    return !menu->isVisible() ||
                           (menu->windowHandle() && menu->windowHandle()->isExposed());
                },
                test::kScreenDeadlineMs);
        if (!menu || menu->isVisible()) return reachesTheScreen(menu, what);
        return closed(what);
    }
    // A menu this opening was to show that closed (or was not seen) before it was used: nothing
    // when the application went inactive meanwhile.
    std::optional<::testing::AssertionResult> closed(const char* what) const {
        if (deactivated_) {
            std::fprintf(stderr, "%s: closed as the application was made inactive; opened again\n",
                         what);
            return std::nullopt;
        }
        return ::testing::AssertionFailure()
               << what << ": closed before it was used, the application active";
    }

  private:
    bool deactivated_ = false;
    QMetaObject::Connection watch_;
};

::testing::AssertionResult closedEachTime(const char* what) {
    return ::testing::AssertionFailure()
           << what << ": closed " << kMenuOpenings
           << " times as the application was made inactive before it was used";
}

// The recording's menu runs its own event loop, and Export runs another inside it: each window
// is checked from inside the loops, the way a user meets them.
TEST_F(WindowsOnScreen, RecordingMenuAndItsDialogs) {
    RecordingsListView* list = recordingsPane->list();
    // Opens the menu on the first row, checks it on the screen and chooses `item` (then runs
    // `insideChoice` inside the loop the choice starts).
    auto openMenuAndChoose =
        [&](const QString& item,
            std::function<void()> insideChoice = {}) -> ::testing::AssertionResult {
        for (int opening = 1; opening <= kMenuOpenings; ++opening) {
            MenuOpening watched;
            std::optional<::testing::AssertionResult> outcome;
            // Fires inside the menu's own loop; destroyed unfired when that loop ended first.
            QTimer inside;
            inside.setSingleShot(true);
            QObject::connect(&inside, &QTimer::timeout, [&] {
                QMenu* menu = nullptr;
                test::waitUntil([&] { return (menu = shownWindow<QMenu>()) != nullptr; });
                outcome = menu ? watched.outcome(menu, "recording-menu")
                               : watched.closed("recording-menu");
                if (!outcome || !*outcome) return;
                if (!menu->isVisible()) {  // closed once on the screen, before the choice
                    outcome = watched.closed("recording-menu");
                    return;
                }
                for (QAction* action : menu->actions())
                    if (action->text() == item) menu->setActiveAction(action);
                if (insideChoice) QTimer::singleShot(0, insideChoice);
                QTest::keyClick(menu, Qt::Key_Return);
            });
            inside.start(0);
            QPoint at = list->geometryOf(0).title.center();
            QContextMenuEvent press(QContextMenuEvent::Mouse, at,
                                    list->viewport()->mapToGlobal(at));
            QApplication::sendEvent(list->viewport(), &press);
            if (inside.isActive()) {  // the menu's loop ended before it was looked at
                inside.stop();
                outcome = watched.closed("recording-menu");
            }
            if (outcome) return *outcome;
        }
        return closedEachTime("recording-menu");
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(openMenuAndChoose("Rename…"));
        auto* rename = shownWindow<QDialog>();
        ASSERT_TRUE(reachesTheScreen(rename, "rename"));
        rename->reject();
        ASSERT_TRUE(test::waitUntil([&] { return !shownWindow(); }));

        ASSERT_TRUE(openMenuAndChoose("Delete"));
        auto* remove = shownWindow<QMessageBox>();
        ASSERT_TRUE(reachesTheScreen(remove, "delete"));
        remove->reject();
        ASSERT_TRUE(test::waitUntil([&] { return !shownWindow(); }));

        bool checked = false;
        ASSERT_TRUE(openMenuAndChoose("Export…", [&] {
            QFileDialog* chooser = nullptr;
            test::waitUntil([&] { return (chooser = shownWindow<QFileDialog>()) != nullptr; });
            EXPECT_TRUE(reachesTheScreen(chooser, "export"));
            checked = true;
            if (chooser) chooser->reject();
        }));
        ASSERT_TRUE(checked);
        ASSERT_TRUE(test::waitUntil([&] { return !shownWindow(); }));
        if (HasFailure()) return;
    }
}

// Opens a menu with `open` (which returns it shown) and checks that it reaches the screen,
// opening it again when Qt closed it as the application went inactive.
::testing::AssertionResult menuReachesTheScreen(const std::function<QMenu*()>& open,
                                                const char* what) {
    for (int opening = 1; opening <= kMenuOpenings; ++opening) {
        MenuOpening watched;
        if (std::optional<::testing::AssertionResult> outcome = watched.outcome(open(), what))
            return *outcome;
    }
    return closedEachTime(what);
}

TEST_F(WindowsOnScreen, MicrophoneAndTrayMenus) {
    auto* row = mainView().findChild<QWidget*>("microphone-row");
    ASSERT_NE(row, nullptr);
    auto* title = row->findChild<QAbstractButton*>();
    ASSERT_NE(title, nullptr);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        QMenu* microphones = nullptr;
        ASSERT_TRUE(menuReachesTheScreen(
            [&] {
                title->click();
                test::waitUntil([&] { return (microphones = shownWindow<QMenu>()); });
                return microphones;
            },
            "microphone-menu"));
        microphones->hide();

        ASSERT_TRUE(menuReachesTheScreen(
            [&] {
                app->trayMenu().popup(mainView().mapToGlobal(QPoint(200, 200)));
                return &app->trayMenu();
            },
            "tray-menu"));
        app->trayMenu().hide();
        test::settle();
    }
}

// Keys as the X server delivers them to the focused window.
void pressKeys(const QStringList& keys) {
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), QStringList{QStringLiteral("key")} + keys);
    ASSERT_TRUE(xdotool.waitForFinished(10000));
    ASSERT_EQ(xdotool.exitCode(), 0);
}

// What the screen shows of `control` and the few pixels around it, where a ring may lie.
QImage aroundOnScreen(QWidget* control) {
    return captureScreen(
        QRect(control->mapToGlobal(QPoint(-4, -4)), control->size() + QSize(8, 8)));
}

// Tab reaches the record button and Space presses it, with nothing but keys; the focused control
// is drawn differently from the unfocused one, on the screen, and the Tab order runs from the
// record button through the sources and the recordings to the footer.
TEST_F(WindowsOnScreen, KeysReachAndPressTheRecordButtonAndFocusShows) {
    if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "needs xdotool";
    ASSERT_TRUE(QTest::qWaitForWindowActive(&mainView(), 10000));
    auto* record = mainView().findChild<QWidget*>("record-button");
    auto* settingsButton = mainView().findChild<QWidget*>("open-settings");
    ASSERT_TRUE(record && settingsButton);
    QImage recordPlain = aroundOnScreen(record);
    QImage settingsPlain = aroundOnScreen(settingsButton);

    // Once round the window by Tab, noting where focus goes.
    QStringList order;
    QWidget* first = nullptr;
    for (int press = 0; press < 40; ++press) {
        QWidget* before = QApplication::focusWidget();
        pressKeys({"Tab"});
        ASSERT_TRUE(test::waitUntil([&] { return QApplication::focusWidget() != before; }))
            << "Tab did not move focus from "
            << (before ? before->objectName() : QStringLiteral("nothing")).toStdString();
        QWidget* now = QApplication::focusWidget();
        if (now == first) break;
        if (!first) first = now;
        QString name = now->objectName();
        if (name.isEmpty() && now->parentWidget())
            name = now->parentWidget()->objectName() + "/" + now->metaObject()->className();
        order << name;
        if (now == settingsButton) {
            EXPECT_TRUE(test::waitUntil([&] {
                return test::sameShare(aroundOnScreen(settingsButton), settingsPlain) < 0.95;
            })) << "no focus ring around the Settings button";
        }
    }
    EXPECT_EQ(order.value(0), "record-button") << order.join(", ").toStdString();
    auto at = [&](const char* name) {
        return order.indexOf(QRegularExpression("^" + QString::fromLatin1(name) + "\\b.*"));
    };
    EXPECT_GE(at("microphone-row"), 0) << order.join(", ").toStdString();
    EXPECT_LT(at("microphone-row"), at("test-audio")) << order.join(", ").toStdString();
    EXPECT_LT(at("test-audio"), at("recordings-list")) << order.join(", ").toStdString();
    EXPECT_LT(at("recordings-list"), at("open-settings")) << order.join(", ").toStdString();
    EXPECT_TRUE(test::waitUntil([&] {
        return test::sameShare(aroundOnScreen(record), recordPlain) < 0.97;
    })) << "no focus ring around the record button";

    pressKeys({"space"});
    ASSERT_TRUE(test::waitUntil([&] { return controls.called("start"); }));
}

}  // namespace
}  // namespace bv
