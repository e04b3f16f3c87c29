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

namespace theme {
class ElidedLabel;
class GhostButton;
class WarnBar;
}  // namespace theme

// The footer's status line when the send flow is not presented, by the recorder's state.
std::string recorderStatusLine(RecorderActivity activity, const std::string& elapsedText);

// The main window "Brindlecast Vezare": the recorder pane (290 px) and the recordings pane side
// by side over a footer with the status line and the Settings button; 760 × 620 where the
// screen's work area has room, else as large as it has (the recorder pane then scrolls), white.
// It shows what the recorder has to tell (its errors and what the application did or kept) in a
// notice over the footer, which blocks nothing: Record, Pause, Stop and Quit answer while it
// shows; its "Dismiss" button marks it read. It keeps the "Send to device" window in step with
// the send flow, and polls the recorder's sources while it is on screen. The footer's "Main menu"
// button opens the application's menu, which the shell fills.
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

    MainView(RecorderPort& recorder, SendPort& send, Parts parts);
    ~MainView() override;

    QString statusText() const;
    // The notice over the footer; hidden while there is nothing to tell.
    theme::WarnBar* noticeBar() const { return notice_; }
    // While a check for updates the user asked for is under way, the footer says so.
    void setCheckingForUpdates(bool checking);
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

  private:
    QWidget* buildFooter();
    // Makes the window (with its frame) fit the work area of the screen it is on.
    void fitToScreen();
    void refresh();
    QWidget* buildNotice();
    void showMessage();
    void settingsRequested();

    RecorderPort& recorder_;
    SendPort& send_;
    Parts parts_;
    theme::ElidedLabel* status_ = nullptr;
    theme::ElidedLabel* checking_ = nullptr;
    theme::WarnBar* notice_ = nullptr;
    QWidget* noticeRow_ = nullptr;
    QMenu* applicationMenu_ = nullptr;
    QAbstractButton* menuButton_ = nullptr;
    // Cleared by Qt when the sheet closes (it deletes itself) or dies with this view.
    QPointer<QDialog> settingsSheet_;
    // The message the notice shows, which "Dismiss" marks read.
    std::string shown_;
    // What the notice showed when "Dismiss" went down; empty when it showed nothing.
    std::string pressedOn_;
    bool lastPresented_ = false;
    bool fitted_ = false;
    bool fittedFramed_ = false;
    platform::Observable::Subscription recorderSubscription_;
    platform::Observable::Subscription sendSubscription_;
    platform::Observable::Subscription settingsSubscription_;
};

}  // namespace bv
