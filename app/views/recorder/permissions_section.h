#pragma once

#include "app/ports/recorder_controls.h"
#include "app/views/theme/palette.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>

class QLabel;

namespace bv::recorder {

enum class PermissionStatus { allowed, off, notAsked, unknown };

QString pillText(PermissionStatus status);
theme::TileTone pillTone(PermissionStatus status);
theme::TileTone tileTone(PermissionStatus status);

// Whether a notification server owns its name on the session bus.
bool notificationServiceAvailable();

// One permission: tile, title, explanation, status pill, and either "Allow" (not asked yet and
// the application can ask) or the whole row as a link to the matching settings.
class PermissionRow : public QAbstractButton {
  public:
    // `opens`: the sentence saying which settings the row opens, said only while they can be
    // opened (else the row says what to install instead).
    PermissionRow(const QString& icon, const QString& title, const QString& detail,
                  QWidget* parent = nullptr, const QString& opens = {});
    void setStatus(PermissionStatus status, bool canAsk);
    // Why the settings cannot be opened from here (no program for them); empty when they can.
    // Such a row is no link: it says what to install instead.
    void setSettingsMissing(const QString& reason);
    PermissionStatus status() const { return status_; }
    // The ask variant ("Allow") rather than the settings link.
    bool asks() const { return asks_; }
    QAbstractButton* allowButton() const { return allow_; }
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

    std::function<void()> allow;
    std::function<void()> openSettings;

  protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;

  private:
    class Parts;
    QString title_;
    QString detail_;
    QString opens_;
    QLabel* detailLabel_;
    PermissionStatus status_ = PermissionStatus::unknown;
    bool asks_ = false;
    bool canAsk_ = false;
    QString missing_;
    QLabel* missingNote_;
    QWidget* tile_;
    QWidget* pill_;
    QWidget* arrow_;
    QAbstractButton* allow_;
};

// The four permissions the application depends on, read when shown, whenever the application
// becomes active and when the microphone reminder is switched.
class PermissionsSection : public QWidget {
  public:
    // `notifications` says whether notifications can be shown (the session bus's notification
    // server by default).
    PermissionsSection(RecorderControls& recorder, QWidget* parent = nullptr,
                       std::function<bool()> notifications = notificationServiceAvailable);

    void refreshStatuses();
    PermissionRow* row(int index) const { return rows_[index]; }

  protected:
    void showEvent(QShowEvent*) override;

  private:
    void buildRows();
    void connectRowActions();

    RecorderControls& recorder_;
    std::function<bool()> notifications_;
    PermissionRow* rows_[4];
    bool lastReminder_;
    platform::Observable::Subscription subscription_;
};

}  // namespace bv::recorder
