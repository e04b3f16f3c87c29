#include "app/shell/vezare_app.h"

#include "app/shell/floating_panel.h"
#include "app/shell/send_window.h"
#include "app/shell/tray_icons.h"
#include "app/shell/updater.h"
#include "app/views/main/main_view.h"
#include "app/views/main/settings_request.h"
#include "app/views/theme/buttons.h"
#include "app/views/theme/palette.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace bv {
namespace {

// Watches the main window being hidden (closed by the user or by the shell).
class HideWatcher : public QObject {
  public:
    HideWatcher(QObject* parent, std::function<void()> hidden)
        : QObject(parent), hidden_(std::move(hidden)) {}

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Hide) hidden_();
        return false;
    }

  private:
    std::function<void()> hidden_;
};

}  // namespace

VezareApp::VezareApp(RecorderPort& recorder, SendPort& send, Updater& updater,
                     DialogService& dialogs, Options options)
    : recorder_(recorder),
      send_(send),
      updater_(updater),
      dialogs_(dialogs),
      options_(std::move(options)),
      mainView_(std::make_unique<MainView>(
          recorder, send,
          MainView::Parts{options_.recorderPane
                              ? options_.recorderPane([this] { windows_.showFloatingPanel(); })
                              : nullptr,
                          options_.recordingsPane ? options_.recordingsPane() : nullptr,
                          options_.settingsSheet,
                          [this](bool presented) { syncSendWindow(presented); }})),
      sendWindow_(std::make_unique<SendWindow>(
          send, options_.sendWindowContent ? options_.sendWindowContent() : nullptr)),
      windows_(mainView_.get()),
      quit_(
          recorder, send, options_.quit ? options_.quit : [] { QCoreApplication::quit(); }) {
    windows_.setFloatingPanelContentFactory([this]() -> QWidget* {
        QWidget* content =
            options_.floatingPanelContent ? options_.floatingPanelContent() : nullptr;
        if (!content) {
            content = new QWidget();
            auto* column = new QVBoxLayout(content);
            column->setContentsMargins(16, 16, 16, 16);
            auto* open = new theme::GhostButton(QStringLiteral("Open full view"), true, content);
            open->setObjectName(QStringLiteral("open-full-view"));
            connect(open, &QAbstractButton::clicked, this, [this] { windows_.openMainWindow(); });
            column->addStretch(1);
            column->addWidget(open, 0, Qt::AlignCenter);
            column->addStretch(1);
        }
        return content;
    });
    if (sendWindow_->windowHandle() == nullptr) sendWindow_->winId();
    hideWatcher_ = new HideWatcher(this, [this] { mainWindowHidden(); });
    mainView_->installEventFilter(hideWatcher_);

    buildTrayMenu();
    addWindowShortcuts();
    // An item a screen reader presses is triggered with its menu left open: close it, as a
    // click or the Return key does.
    for (QMenu* menu : {trayMenu_.get(), &mainView_->applicationMenu()}) {
        for (QAction* action : menu->actions())
            connect(action, &QAction::triggered, menu, &QMenu::hide);
    }
    setTrayPresent(trayAvailable());
    // Neither a tray coming (an extension enabled, a panel restarted) nor one going is
    // announced in a way Qt passes on: ask now and then. The question costs one X round trip
    // (the tray selection's owner) or one D-Bus call, which is nothing every 2 s.
    trayWatch_.setInterval(2000);
    connect(&trayWatch_, &QTimer::timeout, this, [this] { followTray(); });
    recorderSubscription_ = recorder_.changes().subscribe([this] { refreshTray(); });
    updaterSubscription_ = updater_.changes().subscribe([this] { refreshUpdateItems(); });
    updater_.activate = [this] {
        if (mainView_->isVisible()) {
            mainView_->raise();
            mainView_->activateWindow();
        }
    };
    refreshTray();
    refreshUpdateItems();
}

VezareApp::~VezareApp() {
    updater_.activate = nullptr;
    mainView_->removeEventFilter(hideWatcher_);
}

bool VezareApp::trayAvailable() const {
    return options_.trayAvailable ? options_.trayAvailable()
                                  : QSystemTrayIcon::isSystemTrayAvailable();
}

void VezareApp::setTrayPresent(bool present) {
    trayPresent_ = present;
    if (!present) {
        if (tray_) tray_->hide();
        tray_.reset();
    } else if (!tray_) {
        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setToolTip(QStringLiteral("Brindlecast Vezare"));
        tray_->setContextMenu(trayMenu_.get());
        tray_->setIcon(trayShowsRecording_ ? menuBarIconRecording() : menuBarIcon());
        // A left click opens the same menu, as a pull-down would.
        connect(tray_.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger) trayMenu_->popup(QCursor::pos());
                });
    }
    // The panel's right click always opens the tray's menu; without a tray a button says so.
    windows_.setFloatingPanelMenu(trayMenu_.get(), !present);
}

void VezareApp::followTray() {
    bool available = trayAvailable();
    if (available == trayPresent_) return;
    setTrayPresent(available);
    if (!started_) return;
    if (tray_) tray_->show();
    // The tray was the way back to a closed main window: the panel takes its place.
    if (!available && !mainView_->isVisible() && !windows_.floatingPanelExists() &&
        !quit_.isQuitPending())
        windows_.showFloatingPanel();
}

void VezareApp::buildTrayMenu() {
    trayMenu_ = std::make_unique<QMenu>();
    QMenu& menu = *trayMenu_;
    menu.setObjectName(QStringLiteral("tray-menu"));
    menu.setAccessibleName(QStringLiteral("Brindlecast Vezare"));
    menu.addAction(QStringLiteral("Open full view"), this, [this] { windows_.openMainWindow(); });
    menu.addAction(QStringLiteral("Open floating view"), this,
                   [this] { windows_.showFloatingPanel(); });
    menu.addSeparator();
    menu.addAction(QStringLiteral("Recordings…"), this, [this] { windows_.openMainWindow(); });
    menu.addSeparator();
    trayUpdateItem_ = menu.addAction(QStringLiteral("Check for Updates…"), this,
                                     [this] { updater_.checkForUpdates(); });
    trayUpdateDivider_ = menu.addSeparator();
    menu.addAction(QStringLiteral("Quit Brindlecast Vezare"), this,
                   [this] { quit_.requestQuit(); });
}

void VezareApp::addWindowShortcuts() {
    auto add = [this](const QString& title, const QKeySequence& keys,
                      std::function<void()> action) {
        auto* item = new QAction(title, mainView_.get());
        item->setShortcut(keys);
        item->setShortcutContext(Qt::WindowShortcut);
        connect(item, &QAction::triggered, this, std::move(action));
        mainView_->addAction(item);
        return item;
    };
    // The same actions fill the window's menu, which so shows their keys.
    QMenu& menu = mainView_->applicationMenu();
    windowUpdateItem_ =
        add(QStringLiteral("Check for Updates…"), {}, [this] { updater_.checkForUpdates(); });
    menu.addAction(windowUpdateItem_);
    windowUpdateDivider_ = menu.addSeparator();
    menu.addAction(add(QStringLiteral("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma),
                       [this] { requestSettings(); }));
    menu.addSeparator();
    menu.addAction(add(QStringLiteral("Quit Brindlecast Vezare"),
                       QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { quit_.requestQuit(); }));
}

void VezareApp::refreshTray() {
    bool recording = isRecordingActivity(recorder_.activity());
    if (recording == trayShowsRecording_ && tray_ && !tray_->icon().isNull()) return;
    trayShowsRecording_ = recording;
    if (tray_) tray_->setIcon(recording ? menuBarIconRecording() : menuBarIcon());
}

void VezareApp::refreshUpdateItems() {
    bool shown = updater_.hasController();
    bool enabled = updater_.canCheckForUpdates();
    for (QAction* item : {trayUpdateItem_, windowUpdateItem_}) {
        item->setVisible(shown);
        item->setEnabled(enabled);
    }
    trayUpdateDivider_->setVisible(shown);
    windowUpdateDivider_->setVisible(shown);
    mainView_->setCheckingForUpdates(updater_.isCheckingForUser());
}

void VezareApp::start() {
    started_ = true;
    if (tray_) tray_->show();
    trayWatch_.start();
    if (!options_.loginLaunch) {
        windows_.openMainWindow();
    } else if (!hasTray()) {
        windows_.showFloatingPanel();  // never a running application nobody can reach
    }
}

void VezareApp::reopen() {
    windows_.openMainWindow();
}

void VezareApp::requestSettings() {
    SettingsRequest::shared().setPending(true);
    windows_.openMainWindow();
}

void VezareApp::showSendWindow() {
    if (send_.isPresented()) syncSendWindow(true);
}

void VezareApp::syncSendWindow(bool presented) {
    if (presented) {
        sendWindow_->show();
        if (mainView_->windowHandle())
            sendWindow_->windowHandle()->setTransientParent(mainView_->windowHandle());
        windows_.bringWindowsToFront(QStringLiteral("Send to device"));
    } else {
        // Posted, as closes are, and decided when it runs: a flow presented again meanwhile
        // keeps its window (the window does not refuse the application's own closes, and its
        // close would end that flow too). One turn only: a close handed on to a further turn
        // closed a window shown in between.
        QTimer::singleShot(0, this, [this] {
            if (!send_.isPresented() && sendWindow_->isVisible()) sendWindow_->close();
        });
    }
}

void VezareApp::mainWindowHidden() {
    // Without a tray the panel is the way back: it appears whenever the main window goes.
    if (hasTray() || windows_.floatingPanelExists() || QCoreApplication::closingDown()) return;
    if (quit_.isQuitPending()) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!mainView_->isVisible() && !windows_.floatingPanelExists())
                windows_.showFloatingPanel();
        },
        Qt::QueuedConnection);
}

}  // namespace bv
