#pragma once

#include "app/shell/microphone_reminder.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <map>
#include <set>

namespace bv {

// The reminder's notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus), with the actions "Start Recording" and
// "Not Now". Answers count only when they come from the current owner of the service's name and
// name a notification this notifier posted and has not seen closed. Main thread.
class DbusNotifier final : public QObject, public ReminderNotifier {
    Q_OBJECT
  public:
    explicit DbusNotifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                          QString desktopEntry = {});
    ~DbusNotifier() override;

    void checkAuthorization(std::function<void(bool allowed)> answer) override;
    void post(const ReminderNotification& notification) override;
    void withdraw(const std::string& requestId) override;
    void withdrawAll() override;

    // The notifications shown now, by the server's id.
    size_t trackedCount() const { return shown_.size(); }

  private Q_SLOTS:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

  private:
    struct Shown {
        std::string requestId;
        MicrophoneOffer offer;
    };
    void close(uint id);

    QDBusConnection bus_;
    QString desktopEntry_;
    std::map<uint, Shown> shown_;
    std::map<std::string, int> posting_;  // request id -> Notify calls not yet answered
    std::set<std::string> withdrawnWhilePosting_;
};

}  // namespace bv
