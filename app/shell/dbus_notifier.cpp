/*
 * Posts, replaces and withdraws reminder notifications over asynchronous D-Bus calls and passes
 * the user's answers on. A reminder has a request id here and a number that the server gives only
 * in its reply, so it passes through two stages: `posting_` counts the calls still unanswered,
 * `shown_` holds the numbers received. A withdrawal in the first stage has no number to close, so
 * it is noted and carried out when the number arrives. The signal slots act only on numbers found
 * in `shown_`.
 */
#include "app/shell/dbus_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace bv {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

DbusNotifier::DbusNotifier(QDBusConnection bus, QString desktopEntry)
    : bus_(std::move(bus)), desktopEntry_(std::move(desktopEntry)) {
    // With the service name, the bus library passes on only signals sent by its current owner.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString)));
    // The slot's parameter types must match the signal's D-Bus types, here two unsigned integers,
    // or the connection is not made.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(notificationClosed(uint, uint)));
}

DbusNotifier::~DbusNotifier() {
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(actionInvoked(uint, QString)));
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(notificationClosed(uint, uint)));
}

void DbusNotifier::checkAuthorization(std::function<void(bool allowed)> answer) {
    // A server that owns the name and answers is as good as a permission on this desktop.
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("GetCapabilities"));
    // The watcher is this object's child, so if the notifier is destroyed first, `answer` is not
    // called.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [answer = std::move(answer)](QDBusPendingCallWatcher* done) {
                QDBusPendingReply<QStringList> reply = *done;
                done->deleteLater();
                answer(!reply.isError());
            });
}

void DbusNotifier::post(const ReminderNotification& notification) {
    // Zero asks the server for a new notification. If this request is already shown as 7, passing
    // 7 makes the new text take its place instead of adding a second one.
    uint replaces = 0;
    for (const auto& [id, shown] : shown_) {
        if (shown.requestId == notification.requestId) replaces = id;
    }
    QVariantMap hints;
    if (!desktopEntry_.isEmpty()) hints[QStringLiteral("desktop-entry")] = desktopEntry_;
    hints[QStringLiteral("category")] = QStringLiteral("device");
    hints[QStringLiteral("sound-name")] = QStringLiteral("message-new-instant");
    // Keys and labels alternate, so six strings make three actions. The server sends back the key,
    // not the label.
    const QStringList actions = {
        QString::fromLatin1(MicrophoneReminderController::kDefaultAction),
        QString(),
        QString::fromLatin1(MicrophoneReminderController::kStartRecordingAction),
        QStringLiteral("Start Recording"),
        QString::fromLatin1(MicrophoneReminderController::kNotNowAction),
        QStringLiteral("Not Now"),
    };
    // The summary is plain text by the protocol; the body is our own fixed text.
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // Notify takes its arguments by position: application name, number to replace, icon, summary,
    // body, actions, hints, timeout. The timeout of -1 leaves the expiry to the server, and
    // int32_t gives it the signed type the protocol expects.
    call << QStringLiteral("Brindlecast Vezare") << replaces << QString()
         << QString::fromStdString(notification.title) << QString::fromStdString(notification.body)
         << actions << hints << int32_t(-1);
    // Counted before any reply can be handled, so that withdraw sees the call as pending. It is a
    // count because the same request may be posted again before the first reply.
    ++posting_[notification.requestId];
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, notification](QDBusPendingCallWatcher* done) {
                QDBusPendingReply<uint> reply = *done;
                done->deleteLater();
                const std::string& request = notification.requestId;
                // An entry at zero is removed, because withdraw and the code below test only
                // whether the request is present.
                if (--posting_[request] == 0) posting_.erase(request);
                if (reply.isError()) return;  // a refused notification is simply not shown
                const uint id = reply.value();
                // Older numbers of this request are dropped, so one entry per request remains even
                // when the server answers with a new number.
                for (auto it = shown_.begin(); it != shown_.end();) {
                    it = it->second.requestId == request ? shown_.erase(it) : std::next(it);
                }
                if (withdrawnWhilePosting_.count(request)) {
                    // The mark stays while other calls for the request are pending. With two in
                    // flight, the first reply leaves a count of 1, closes its notification and
                    // keeps the mark; the second brings the count to zero, clears the mark and
                    // closes the other.
                    if (!posting_.count(request)) withdrawnWhilePosting_.erase(request);
                    close(id);
                    return;
                }
                shown_[id] = {request, notification.offer};
            });
}

void DbusNotifier::withdraw(const std::string& requestId) {
    if (posting_.count(requestId)) withdrawnWhilePosting_.insert(requestId);
    // Numbers are collected first, since erasing from `shown_` inside the loop over it would
    // invalidate the iterator.
    std::vector<uint> ids;
    for (const auto& [id, shown] : shown_) {
        if (shown.requestId == requestId) ids.push_back(id);
    }
    for (uint id : ids) {
        // Removed before the server confirms, so a click that arrives in between is no longer
        // passed on.
        shown_.erase(id);
        close(id);
    }
}

void DbusNotifier::withdrawAll() {
    for (const auto& [request, count] : posting_) withdrawnWhilePosting_.insert(request);
    const auto shown = std::exchange(shown_, {});
    for (const auto& [id, entry] : shown) close(id);
}

void DbusNotifier::close(uint id) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("CloseNotification"));
    call << id;
    bus_.asyncCall(call);
}

void DbusNotifier::actionInvoked(uint id, const QString& action) {
    auto it = shown_.find(id);
    if (it == shown_.end()) return;  // not ours, or no longer shown
    // Copied out, because the callback may withdraw the notification and so erase the entry `it`
    // points to.
    const MicrophoneOffer offer = it->second.offer;
    if (answered) answered(offer, action.toStdString());
}

void DbusNotifier::notificationClosed(uint id, uint) {
    // Expiry, dismissal and our own close are treated alike, and erasing an unknown number does
    // nothing.
    shown_.erase(id);
}

}  // namespace bv
