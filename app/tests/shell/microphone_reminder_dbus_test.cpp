// vell-test-labels: needs-pulse needs-dbus
// The reminder end to end: the real sound server's record streams, a mocked notification server
// on the session bus (python3-dbusmock's notification template) and a client that records from
// the virtual microphone under a meeting application's name. Poll time is virtual.
#include "app/shell/dbus_notifier.h"
#include "app/shell/microphone_reminder.h"
#include "app/shell/microphone_users.h"
#include "app/tests/qt_test_app.h"

#include "platform/audio/sound_server.h"
#include "platform/threads/manual_scheduler.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QProcess>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace bv {
namespace {

// Used both as the address of the calls to the mock and as the name the fixture waits for on the
// bus.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// The mock's record of calls to `method`: each call's arguments.
QList<QVariantList> mockCalls(const QString& method) {
    // The mock answers on its own control interface at the same service and path as the
    // notifications, so no second connection or address is needed.
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Mock"),
                                       QStringLiteral("GetMethodCalls"));
    call << method;
    QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    QList<QVariantList> calls;
    // A failed call gives an empty list, the same as no recorded calls; the tests see it as a
    // wrong size and do not crash on a missing argument.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return calls;
    // The reply is an array of structures, each holding a time and the list of arguments.
    // QDBusArgument reads strictly in sequence, so every begin needs its matching end.
    const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        list.beginStructure();
        qulonglong time = 0;
        QVariantList args;
        // The time is not used, but it has to be read to get to the arguments behind it.
        list >> time >> args;
        list.endStructure();
        calls.push_back(args);
    }
    list.endArray();
    return calls;
}

// The mock server itself sends ActionInvoked.
void serverSendsAction(uint id, const QString& action) {
    // Asking the mock to emit the signal makes the owner of the notification service its sender,
    // which is what sets this apart from a signal any other client emits.
    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
    // The arguments are the interface, the signal name, the D-Bus signature and the values. "us"
    // means an unsigned 32-bit number and a string, so the id must go in as uint and not as int.
    call << QStringLiteral("org.freedesktop.Notifications") << QStringLiteral("ActionInvoked")
         << QStringLiteral("us")
         << QVariantList{QVariant::fromValue(id), QVariant::fromValue(action)};
    QDBusConnection::sessionBus().call(call);
}

class MicrophoneReminderDbusTest : public ::testing::Test {
  public:
    void SetUp() override {
        test::qtApplication();
        mock.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"),
                    QStringLiteral("--template"), QStringLiteral("notification_daemon")});
        // A started process does not yet own its bus name. Without this wait the first
        // notification could go out before there is a server to take it.
        ASSERT_TRUE(test::waitUntil([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(kService).value();
        }));
        controller.respond = [this](const MicrophoneOffer& offer, bool start) {
            responses.push_back({offer, start});
        };
        controller.ended = [this](int32_t key) { endedKeys.push_back(key); };
    }
    void TearDown() override {
        // Stopped first, while the mock server is still running and can take a last request to
        // withdraw notifications.
        controller.stop();
        // The test may already have ended the recorder; killing a QProcess that is not running
        // does nothing, and the wait then returns at once.
        for (QProcess* p : {&recorder, &mock}) {
            p->kill();
            p->waitForFinished();
        }
    }

    QProcess mock;
    QProcess recorder;
    // Polls happen only when a test advances this clock, while replies from the bus and the sound
    // server arrive in real time. That is why the test mixes advance() with waitUntil().
    platform::ManualScheduler main;
    std::shared_ptr<platform::SoundServer> sound = platform::makePulseSoundServer("reminder test");
    // The process's own id is handed over so that its own record streams are not taken for a
    // meeting.
    SoundServerMicrophoneDetector detector{sound, static_cast<int32_t>(::getpid())};
    DbusNotifier notifier{QDBusConnection::sessionBus(), QStringLiteral("brindlecast-test")};
    // Built from the three members before it, so it has to stay declared after them; it is also
    // destroyed before them.
    MicrophoneReminderController controller{main, detector, notifier};
    std::vector<std::pair<MicrophoneOffer, bool>> responses;
    std::vector<int32_t> endedKeys;
};

TEST_F(MicrophoneReminderDbusTest, AMeetingClientOnTheMicrophoneIsOfferedAndAnswered) {
    controller.start();
    // Polling begins only after the notifier has given its answer, which comes over the bus, so it
    // is not yet on when start() returns.
    ASSERT_TRUE(test::waitUntil([&] { return controller.isPolling(); }));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // PulseAudio takes these properties in place of the client's own, so parecord shows up under
    // the name and program of a meeting application.
    env.insert(QStringLiteral("PULSE_PROP_OVERRIDE"),
               QStringLiteral("application.name=Zoom application.process.binary=zoom"));
    recorder.setProcessEnvironment(env);
    recorder.start(QStringLiteral("parecord"),
                   {QStringLiteral("--client-name=Zoom"), QStringLiteral("--raw"),
                    QStringLiteral("/dev/null")});
    ASSERT_TRUE(recorder.waitForStarted());
    const auto pid = static_cast<int32_t>(recorder.processId());
    // The stream must be visible before the clock moves; otherwise the first poll could miss it
    // and the two seconds below would not be enough for an offer.
    ASSERT_TRUE(test::waitUntil([&] { return !detector.microphoneInputApplications().empty(); }));
    EXPECT_EQ(detector.microphoneInputApplications(),
              (std::vector<MicrophoneInputApplication>{{pid, pid, "Zoom"}}));

    main.advance(1s);  // first seen
    main.advance(1s);  // offered
    // The notification is sent over the bus, so the mock's record is read only after the notifier
    // counts it as shown.
    ASSERT_TRUE(test::waitUntil([&] { return notifier.trackedCount() == 1; }));
    const QList<QVariantList> notified = mockCalls(QStringLiteral("Notify"));
    ASSERT_EQ(notified.size(), 1);
    // The positions follow the Notify call: 3 is the summary, 4 the body and 5 the actions.
    EXPECT_EQ(notified[0].at(3).toString(), QStringLiteral("Zoom is using your microphone"));
    EXPECT_EQ(notified[0].at(4).toString(),
              QStringLiteral("Would you like to record it with Brindlecast?"));
    // Actions go out as pairs of key and label. "default" stands for a click on the notification
    // itself and has an empty label.
    EXPECT_EQ(notified[0].at(5).toStringList(),
              (QStringList{"default", "", "BRINDLECAST_START_RECORDING", "Start Recording",
                           "BRINDLECAST_NOT_NOW", "Not Now"}));
    const uint id = 1;  // the mock's first notification

    // Another client on the bus claims the user answered; then the server answers for an id
    // that is not ours, and says "Not Now": none of it reaches the recorder.
    ASSERT_EQ(QProcess::execute(QStringLiteral("gdbus"),
                                {"emit", "--session", "--object-path", kPath, "--signal",
                                 "org.freedesktop.Notifications.ActionInvoked", QString::number(id),
                                 "'BRINDLECAST_START_RECORDING'"}),
              0);
    serverSendsAction(id + 41, QStringLiteral("BRINDLECAST_START_RECORDING"));
    serverSendsAction(id, QStringLiteral("BRINDLECAST_NOT_NOW"));
    // The real answer goes last on purpose: the mock's signals arrive in order, so once this one
    // has led to a response, the two before it have been handled too.
    serverSendsAction(id, QStringLiteral("BRINDLECAST_START_RECORDING"));
    ASSERT_TRUE(test::waitUntil([&] { return !responses.empty(); }));
    // Leaves time for a surplus response to come in, so the count of one below means something.
    test::settle();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_TRUE(responses[0].second);
    // The offer is marked active because the recording client is still running at the time of the
    // answer.
    EXPECT_EQ(responses[0].first, (MicrophoneOffer{pid, pid, "Zoom", true}));

    // The use ends: a minute later the notification is withdrawn.
    recorder.kill();
    recorder.waitForFinished();
    // As long as the sound server still lists the stream, a poll would count it as in use and the
    // minute would start later.
    ASSERT_TRUE(test::waitUntil([&] { return detector.microphoneInputApplications().empty(); }));
    // One second more than the minute without use after which an offer ends.
    main.advance(61s);
    EXPECT_EQ(endedKeys, std::vector<int32_t>{pid});
    ASSERT_TRUE(test::waitUntil(
        [&] { return mockCalls(QStringLiteral("CloseNotification")).size() == 1; }));
}

}  // namespace
}  // namespace bv
