#pragma once

#include "app/ports/app_models.h"
#include "platform/threads/observable.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

class QAbstractButton;
class QMenu;

namespace bv {

class DialogService;
namespace theme {
class ElidedLabel;
class GhostButton;
}  // namespace theme

// The footer's status line when the send flow is not presented, by the recorder's state.
std::string recorderStatusLine(RecorderActivity activity, const std::string& elapsedText);

// The main window "Brindlecast Vezare": the recorder pane (290 px) and the recordings pane side
// by side over a footer with the status line and the Settings button; 760 × 620 where the
// screen's work area has room, else as large as it has (the recorder pane then scrolls), white.
// It shows the recorder's error messages in an alert, keeps the "Send to device" window in step
// with the send flow, and polls the recorder's sources while it is on screen. The footer's
// "Main menu" button opens the application's menu, which the shell fills.
class MainView : public QWidget {
  public:
    struct Parts {
        QWidget* recorderPane = nullptr;    // a placeholder when absent
        QWidget* recordingsPane = nullptr;  // a placeholder when absent
        // Builds the settings sheet for the footer (window-modal, parented to the main window).
        std::function<QDialog*(QWidget* parent)> settingsSheet;
        // Opens (true) or closes (false) the "Send to device" window.
        std::function<void(bool presented)> syncSendWindow;
    };

    MainView(RecorderPort& recorder, SendPort& send, DialogService& dialogs, Parts parts);
    ~MainView() override;

    QString statusText() const;
    // The application's menu, opened from the footer's "Main menu" button.
    QMenu& applicationMenu() const { return *applicationMenu_; }
    QAbstractButton* menuButton() const { return menuButton_; }
    // Opens the application's menu above its button, its first item chosen, so that the arrow
    // keys move from there and a screen reader reads where they are.
    void openApplicationMenu();
    // The settings sheet while shown.
    QDialog* settingsSheet() const { return settingsSheet_; }
    void presentSettings();

  protected:
    void showEvent(QShowEvent*) override;
    void moveEvent(QMoveEvent*) override;
    void hideEvent(QHideEvent*) override;
    void closeEvent(QCloseEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* buildFooter();
    // Makes the window (with its frame) fit the work area of the screen it is on.
    void fitToScreen();
    void refresh();
    void showErrorIfAny();
    void settingsRequested();

    RecorderPort& recorder_;
    SendPort& send_;
    DialogService& dialogs_;
    Parts parts_;
    theme::ElidedLabel* status_ = nullptr;
    QMenu* applicationMenu_ = nullptr;
    QAbstractButton* menuButton_ = nullptr;
    // Cleared by Qt when the sheet closes (it deletes itself) or dies with this view.
    QPointer<QDialog> settingsSheet_;
    bool alertShown_ = false;
    // A message waits for the window's first exposure: until the window manager has placed the
    // window, a dialog centred on it would open where the window was before (the screen's
    // corner).
    bool waitsForExposure_ = false;
    // A message waits while the user types in a field, until the focus leaves it.
    QMetaObject::Connection waitsForEditToEnd_;
    bool lastPresented_ = false;
    bool fitted_ = false;
    bool fittedFramed_ = false;
    platform::Observable::Subscription recorderSubscription_;
    platform::Observable::Subscription sendSubscription_;
    platform::Observable::Subscription settingsSubscription_;
};

}  // namespace bv
