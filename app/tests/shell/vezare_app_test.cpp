// vell-test-labels: unit
#include "app/shell/vezare_app.h"
#include "app/shell/app_windows.h"
#include "app/shell/floating_panel.h"
#include "app/shell/send_window.h"
#include "app/shell/single_instance.h"
#include "app/shell/updater.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/fake_dialogs.h"
#include "app/tests/qt_test_app.h"
#include "app/views/main/main_view.h"
#include "app/views/main/settings_request.h"
#include "platform/files/settings_store.h"

#include <gtest/gtest.h>

#include <QtTest/qtestspontaneevent.h>
#include <QAbstractButton>
#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialog>
#include <QLocalSocket>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

namespace {
using bv::RecorderActivity;

class AppTest : public ::testing::Test {
  protected:
    void SetUp() override { bv::test::qtApplication(); }
    void TearDown() override {
        app.reset();
        bv::test::settle();
    }

    bv::VezareApp& make(bool loginLaunch = false, bool tray = true, bool updates = false) {
        bv::UpdateConfig config;
        if (updates) config = {"https://updates.invalid/feed.json", "MCowBQYDK2VwAyEA"};
        updater = std::make_unique<bv::Updater>(config, settings, dialogs);
        bv::VezareApp::Options options;
        options.loginLaunch = loginLaunch;
        trayShown = tray;
        options.trayAvailable = [this] { return trayShown; };
        options.quit = [this] { ++quits; };
        app = std::make_unique<bv::VezareApp>(recorder, send, *updater, dialogs, options);
        return *app;
    }

    QStringList trayItems() {
        QStringList items;
        for (QAction* action : app->trayMenu().actions()) {
            if (!action->isVisible()) continue;
            items << (action->isSeparator() ? QStringLiteral("—") : action->text());
        }
        return items;
    }
    // What a menu shows: its visible items with their keys as the desktop writes them.
    static QStringList menuItems(const QMenu& menu) {
        QStringList items;
        for (QAction* action : menu.actions()) {
            if (!action->isVisible()) continue;
            QString item = action->isSeparator() ? QStringLiteral("—") : action->text();
            QString keys = action->shortcut().toString(QKeySequence::NativeText);
            if (!keys.isEmpty()) item += QLatin1Char('\t') + keys;
            if (!action->isEnabled()) item += QStringLiteral(" (disabled)");
            items << item;
        }
        return items;
    }
    QAction* trayItem(const QString& text) {
        for (QAction* action : app->trayMenu().actions()) {
            if (action->text() == text) return action;
        }
        return nullptr;
    }

    bv::test::FakeRecorder recorder;
    bv::test::FakeSendFlow send;
    bv::test::FakeDialogs dialogs;
    platform::FakeSettingsStore settings;
    std::unique_ptr<bv::Updater> updater;
    std::unique_ptr<bv::VezareApp> app;
    int quits = 0;
    bool trayShown = true;
};

TEST_F(AppTest, TrayMenuWithAndWithoutAnUpdater) {
    make();
    EXPECT_EQ(trayItems(), QStringList({"Open full view", "Open floating view", "—", "Recordings…",
                                        "—", "Quit Brindlecast Vezare"}));
    app.reset();
    make(false, true, true);
    EXPECT_EQ(trayItems(),
              QStringList({"Open full view", "Open floating view", "—", "Recordings…", "—",
                           "Check for Updates…", "—", "Quit Brindlecast Vezare"}));
    EXPECT_TRUE(trayItem("Check for Updates…")->isEnabled());
}

TEST_F(AppTest, QuitFromTheMenuStopsARecordingFirst) {
    make();
    recorder.set(RecorderActivity::recording);
    EXPECT_TRUE(app->trayShowsRecording());
    trayItem("Quit Brindlecast Vezare")->trigger();
    EXPECT_EQ(recorder.stopCalls, 1);
    EXPECT_EQ(quits, 0);
    recorder.set(RecorderActivity::saving);
    EXPECT_FALSE(app->trayShowsRecording());  // saving already shows the plain icon
    recorder.set(RecorderActivity::saved);
    trayItem("Quit Brindlecast Vezare")->trigger();
    EXPECT_EQ(quits, 1);
}

TEST_F(AppTest, StartShowsTheMainWindowUnlessLaunchedAtLogin) {
    make();
    app->start();
    EXPECT_TRUE(app->mainView().isVisible());
    EXPECT_EQ(app->windows().presence(), bv::AppWindows::Presence::regular);
    app.reset();

    make(true);
    app->start();
    bv::test::settle();
    EXPECT_FALSE(app->mainView().isVisible());
    EXPECT_FALSE(app->windows().floatingPanelExists());
    trayItem("Open full view")->trigger();
    EXPECT_TRUE(app->mainView().isVisible());
    app.reset();

    // Without a tray a login launch shows the panel, and closing the main window brings it back.
    make(true, false);
    app->start();
    bv::test::settle();
    EXPECT_TRUE(app->windows().floatingPanelIsVisible());
    app->windows().openMainWindow();
    EXPECT_FALSE(app->windows().floatingPanelExists());
    app->mainView().close();
    EXPECT_TRUE(bv::test::waitUntil([&] { return app->windows().floatingPanelIsVisible(); }));
}

TEST_F(AppTest, FloatingPanelAndMainWindowTakeTurns) {
    make();
    app->start();
    auto& windows = app->windows();
    trayItem("Open floating view")->trigger();
    bv::FloatingPanel* panel = windows.floatingPanel();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ((panel->windowFlags() & Qt::WindowType_Mask), Qt::Tool);
    EXPECT_TRUE(bv::test::waitUntil([&] { return !app->mainView().isVisible(); }));
    EXPECT_EQ(windows.presence(), bv::AppWindows::Presence::accessory);

    QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    bv::panel::Point home{area.x() + area.width() - 188, area.y() + 18};
    EXPECT_EQ(panel->geometry(), QRect(home.x, home.y, 170, 160));
    EXPECT_EQ(windows.floatingPanelAnchor(), home);

    // Dragged, started, expanded, collapsed: back where it was dragged.
    panel->move(area.x() + 300, area.y() + 200);
    windows.rememberFloatingPanelAnchor();
    windows.expandFloatingPanel();
    auto strip = bv::panel::expandedFrame({area.x() + 300, area.y() + 200},
                                          {area.x(), area.y(), area.width(), area.height()});
    EXPECT_EQ(panel->geometry(), QRect(strip.x, strip.y, 560, 133));
    EXPECT_EQ(strip.y, area.y() + 200);
    windows.collapseFloatingPanel();
    EXPECT_EQ(panel->geometry(), QRect(area.x() + 300, area.y() + 200, 170, 160));

    // Showing it again reuses it and sends it home.
    trayItem("Open floating view")->trigger();
    EXPECT_EQ(windows.floatingPanel(), panel);
    EXPECT_EQ(panel->pos(), QPoint(home.x, home.y));

    // The reopen message of a second launch opens the main window and drops the panel.
    QTemporaryDir folder;
    bv::SingleInstance instance([&] { app->reopen(); }, folder.filePath("instance"));
    ASSERT_TRUE(instance.listen());
    QLocalSocket impostor;
    impostor.connectToServer(instance.socketPath());
    ASSERT_TRUE(impostor.waitForConnected(5000));
    impostor.write("reopen now\n");
    impostor.flush();
    bv::test::settle();
    EXPECT_TRUE(windows.floatingPanelExists());  // only the exact message counts
    ASSERT_TRUE(bv::SingleInstance::notifyRunningInstance(instance.socketPath()));
    EXPECT_TRUE(bv::test::waitUntil(
        [&] { return !windows.floatingPanelExists() && app->mainView().isVisible(); }));
    EXPECT_EQ(windows.presence(), bv::AppWindows::Presence::regular);
}

TEST_F(AppTest, SettingsCommandAndTheSendWindow) {
    make();
    trayItem("Open floating view")->trigger();
    bv::test::settle();
    app->requestSettings();
    bv::test::settle();
    EXPECT_TRUE(app->mainView().isVisible());
    EXPECT_FALSE(app->windows().floatingPanelExists());
    EXPECT_TRUE(app->mainView().settingsSheet());
    EXPECT_FALSE(bv::SettingsRequest::shared().pending());
    app->mainView().settingsSheet()->close();

    auto& window = app->sendWindow();
    EXPECT_EQ(window.windowTitle(), "Send to device");
    EXPECT_EQ(window.size(), QSize(530, 520));
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    send.set(true, "Looking for devices on this network");
    EXPECT_TRUE(window.isVisible());
    send.busy = true;  // a transfer runs: the user's close is refused and the window stays
    QCloseEvent byUser;
    // As the window manager's close button delivers it (sendEvent() would clear the mark).
    QSpontaneKeyEvent::setSpontaneous(&byUser);
    QCoreApplication::instance()->notify(&window, &byUser);
    EXPECT_FALSE(byUser.isAccepted());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(send.closeCalls, 1);
    // A close the application makes itself is never refused (a refusal would hold back its
    // quit); the flow stays presented, and presenting again brings the window back.
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(send.isPresented());
    app->showSendWindow();
    EXPECT_TRUE(window.isVisible());
    send.busy = false;
    window.close();
    EXPECT_FALSE(send.isPresented());
    EXPECT_TRUE(bv::test::waitUntil([&] { return !window.isVisible(); }));
    app->showSendWindow();  // nothing presented: stays closed
    bv::test::settle();
    EXPECT_FALSE(window.isVisible());
}

// The main window's first show tells the send window to close (nothing is presented yet), on a
// later turn of the event loop. A flow presented between that turn and the next keeps its window:
// a close still queued from before must not undo the show. The turns are run one at a time, as
// a busy machine can leave them.
TEST_F(AppTest, AQueuedCloseNeverUndoesALaterShowOfTheSendWindow) {
    make().start();
    for (int turns = 1; turns <= 3; ++turns) {
        SCOPED_TRACE(turns);
        const int closes = send.closeCalls;
        for (int turn = 0; turn < turns; ++turn) QCoreApplication::sendPostedEvents();
        send.set(true);
        ASSERT_TRUE(app->sendWindow().isVisible());
        bv::test::settle();
        EXPECT_TRUE(app->sendWindow().isVisible());
        EXPECT_TRUE(send.isPresented());
        EXPECT_EQ(send.closeCalls, closes);
        send.set(false);
        EXPECT_TRUE(bv::test::waitUntil([&] { return !app->sendWindow().isVisible(); }));
        app->mainView().hide();
        app->mainView().show();  // its show asks for the close again
    }
}

// Quit, Ctrl+Q and a termination go through while a send runs and its window is open: the
// send is ended and the event loop really ends (Qt refuses to quit while a window refuses to
// close).
TEST_F(AppTest, QuitEndsTheEventLoopWhileASendRuns) {
    struct Case {
        const char* name;
        std::function<void(bv::VezareApp&)> request;
    } cases[] = {
        {"tray menu", [this](bv::VezareApp&) { trayItem("Quit Brindlecast Vezare")->trigger(); }},
        {"Ctrl+Q",
         [](bv::VezareApp& app) {
             for (QAction* action : app.mainView().actions())
                 if (action->shortcut() == QKeySequence("Ctrl+Q")) action->trigger();
         }},
        {"termination", [](bv::VezareApp& app) { app.quitCoordinator().requestTermination(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::UpdateConfig config;
        updater = std::make_unique<bv::Updater>(config, settings, dialogs);
        bv::VezareApp::Options options;
        options.trayAvailable = [] { return true; };  // the real quit: options.quit unset
        app = std::make_unique<bv::VezareApp>(recorder, send, *updater, dialogs, options);
        app->start();  // its posted close of the send window must not hide the new flow's
        send.busy = true;
        send.set(true, "Sending");
        bv::test::settle();
        ASSERT_TRUE(app->sendWindow().isVisible());
        const int ends = send.endsForQuit;
        QTimer::singleShot(0, app.get(), [&] { c.request(*app); });
        QTimer guard;  // a quit that does not happen ends the loop with another code
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        guard.start(10000);
        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_EQ(send.endsForQuit, ends + 1);
        EXPECT_FALSE(send.isPresented());
        app.reset();
        bv::test::settle();
    }
}

TEST_F(AppTest, UpdateItemsFollowTheUpdater) {
    make(false, true, true);
    QAction* item = trayItem("Check for Updates…");
    ASSERT_TRUE(item && item->isVisible());
    EXPECT_TRUE(item->isEnabled());
    bool windowItemFound = false;
    for (QAction* action : app->mainView().actions()) {
        if (action->text() == "Check for Updates…") windowItemFound = action->isVisible();
        if (action->text() == "Quit Brindlecast Vezare") {
            EXPECT_EQ(action->shortcut(), QKeySequence("Ctrl+Q"));
        }
        if (action->text() == "Settings…") {
            EXPECT_EQ(action->shortcut(), QKeySequence("Ctrl+,"));
        }
    }
    EXPECT_TRUE(windowItemFound);
}

}  // namespace

namespace {

// The window's menu holds the application's commands with their keys, Quit last; the update
// item only with an update feed, disabled while a check runs. Its button opens it from the
// mouse or the keyboard, its first item chosen, and an item pressed closes it.
TEST_F(AppTest, WindowMenuWithAndWithoutAnUpdater) {
    make().start();
    QMenu& menu = app->mainView().applicationMenu();
    EXPECT_EQ(menuItems(menu),
              QStringList({"Settings…\tCtrl+,", "—", "Quit Brindlecast Vezare\tCtrl+Q"}));
    QAbstractButton* button = app->mainView().menuButton();
    ASSERT_TRUE(button);
    EXPECT_EQ(button->accessibleName(), "Main menu");
    EXPECT_FALSE(button->toolTip().isEmpty());
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(menu.isVisible());
    EXPECT_EQ(menu.activeAction()->text(), "Settings…");
    menu.activeAction()->trigger();  // as a screen reader presses it
    EXPECT_FALSE(menu.isVisible());
    EXPECT_TRUE(bv::test::waitUntil([&] { return app->mainView().settingsSheet() != nullptr; }));
    app->mainView().settingsSheet()->close();
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_TRUE(menu.isVisible());
    menu.hide();
    app->mainView().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app->mainView()));
    QTest::keyClick(&app->mainView(), Qt::Key_F10);
    EXPECT_TRUE(menu.isVisible());
    menu.hide();
    app.reset();

    make(false, true, true).start();
    QMenu& withUpdates = app->mainView().applicationMenu();
    EXPECT_EQ(menuItems(withUpdates), QStringList({"Check for Updates…", "—", "Settings…\tCtrl+,",
                                                   "—", "Quit Brindlecast Vezare\tCtrl+Q"}));
    updater->controller()->check(false);  // runs until the feed's address fails to resolve
    EXPECT_EQ(menuItems(withUpdates).first(), "Check for Updates… (disabled)");
    EXPECT_FALSE(trayItem("Check for Updates…")->isEnabled());
}

// Without a tray the floating panel offers the tray's menu from a button; a tray that comes
// takes the menu back, and one that goes hands it to the panel again, which comes up when no
// window is left. A right click on the panel opens the menu whatever the tray.
TEST_F(AppTest, FloatingPanelTakesTheTraysPlace) {
    make(false, false).start();
    EXPECT_FALSE(app->tray());
    app->mainView().close();
    ASSERT_TRUE(bv::test::waitUntil([&] { return app->windows().floatingPanelIsVisible(); }));
    bv::FloatingPanel* panel = app->windows().floatingPanel();
    QAbstractButton* button = panel->menuButton();
    ASSERT_TRUE(button);
    EXPECT_EQ(button->accessibleName(), "Menu");
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(app->trayMenu().isVisible());
    EXPECT_EQ(menuItems(app->trayMenu()).last(), "Quit Brindlecast Vezare");
    EXPECT_EQ(app->trayMenu().activeAction()->text(), "Open full view");
    app->trayMenu().hide();

    trayShown = true;  // a tray comes
    app->followTray();
    ASSERT_TRUE(app->tray());
    EXPECT_TRUE(app->tray()->isVisible());
    EXPECT_FALSE(panel->menuButton());
    EXPECT_EQ(app->windows().floatingPanel(), panel);  // the user's floating view stays
    QPoint inside(10, panel->height() - 10);
    QContextMenuEvent click(QContextMenuEvent::Mouse, inside, panel->mapToGlobal(inside));
    QCoreApplication::sendEvent(panel->content(), &click);
    EXPECT_TRUE(app->trayMenu().isVisible());
    trayItem("Open full view")->trigger();
    EXPECT_FALSE(app->trayMenu().isVisible());
    EXPECT_TRUE(app->mainView().isVisible());

    // With a tray, a closed main window leaves only the tray; when the tray goes, the panel
    // comes up with its menu button.
    app->mainView().close();
    bv::test::settle();
    EXPECT_FALSE(app->windows().floatingPanelExists());
    trayShown = false;
    app->followTray();
    EXPECT_FALSE(app->tray());
    ASSERT_TRUE(app->windows().floatingPanelIsVisible());
    EXPECT_TRUE(app->windows().floatingPanel()->menuButton());
}

}  // namespace
