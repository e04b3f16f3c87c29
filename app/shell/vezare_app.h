#pragma once

#include "app/ports/app_models.h"
#include "app/shell/app_windows.h"
#include "app/shell/quit_coordinator.h"
#include "platform/threads/observable.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

class QAction;
class QDialog;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace bv {

class DialogService;
class MainView;
class SendWindow;
class Updater;

// The application's windows and commands around its models: the main window, the "Send to
// device" window, the floating panel, the tray item with its menu, the window's menu and
// shortcuts and the quit rule. Without a tray the floating panel offers the tray's menu
// instead; a tray that comes or goes while the application runs is followed. Main thread only.
class VezareApp : public QObject {
  public:
    struct Options {
        bool loginLaunch = false;  // started by the session's autostart: tray (or panel) only
        // Whether the desktop shows tray items (QSystemTrayIcon::isSystemTrayAvailable when
        // absent), asked again every 2 s; when it does not, the floating panel takes the tray's
        // place whenever the main window closes, and shows a button for the tray's menu.
        std::function<bool()> trayAvailable;
        std::function<void()> quit;  // ends the event loop (QCoreApplication::quit by default)
        std::function<QWidget*()> floatingPanelContent;  // a small placeholder when absent
        // The main window's recorder column, given how to show the floating panel; a
        // placeholder when absent.
        std::function<QWidget*(std::function<void()> showFloatingPanel)> recorderPane;
        // The settings sheet (a plain one when absent).
        std::function<QDialog*(QWidget* parent)> settingsSheet;
        std::function<QWidget*()> recordingsPane;     // a placeholder when absent
        std::function<QWidget*()> sendWindowContent;  // an empty page when absent
    };

    VezareApp(RecorderPort& recorder, SendPort& send, Updater& updater, DialogService& dialogs,
              Options options);
    ~VezareApp() override;

    // Shows the main window, or at a login launch only the tray item (the panel without a tray).
    void start();
    // Another launch asked this one to come forward.
    void reopen();
    // The settings command: the main window, then its settings sheet.
    void requestSettings();
    // While the send flow is presented, shows the send window (again, if it was closed or
    // hidden) in front; the send model asks for it whenever it is presented anew.
    void showSendWindow();
    // Asks whether the desktop shows tray items now, and when that changed, puts up the tray
    // item or hands its menu to the floating panel (showing the panel when no window is left).
    // The application asks every 2 s.
    void followTray();

    MainView& mainView() const { return *mainView_; }
    SendWindow& sendWindow() const { return *sendWindow_; }
    AppWindows& windows() { return windows_; }
    const AppWindows& windows() const { return windows_; }
    QuitCoordinator& quitCoordinator() { return quit_; }
    QMenu& trayMenu() const { return *trayMenu_; }
    QSystemTrayIcon* tray() const { return tray_.get(); }
    bool trayShowsRecording() const { return trayShowsRecording_; }
    bool hasTray() const { return trayPresent_; }

  private:
    void buildTrayMenu();
    void addWindowShortcuts();
    void refreshTray();
    void refreshUpdateItems();
    void syncSendWindow(bool presented);
    void mainWindowHidden();
    bool trayAvailable() const;
    void setTrayPresent(bool present);

    RecorderPort& recorder_;
    SendPort& send_;
    Updater& updater_;
    DialogService& dialogs_;
    Options options_;
    std::unique_ptr<MainView> mainView_;
    std::unique_ptr<SendWindow> sendWindow_;
    AppWindows windows_;
    QuitCoordinator quit_;
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QObject* hideWatcher_ = nullptr;
    QAction* trayUpdateItem_ = nullptr;
    QAction* trayUpdateDivider_ = nullptr;
    QAction* windowUpdateItem_ = nullptr;
    QAction* windowUpdateDivider_ = nullptr;
    bool trayShowsRecording_ = false;
    bool trayPresent_ = false;
    bool started_ = false;
    QTimer trayWatch_;
    platform::Observable::Subscription recorderSubscription_;
    platform::Observable::Subscription updaterSubscription_;
};

}  // namespace bv
