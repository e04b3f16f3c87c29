#include "app/shell/single_instance.h"

#include "platform/app_folders.h"
#include "platform/regular_file_text.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace bv {
namespace {
constexpr qint64 kMessageLength =
    static_cast<qint64>(std::char_traits<char>::length(SingleInstance::kReopenMessage));
}

SingleInstance::SingleInstance(std::function<void()> reopen, QString socketPath)
    : reopen_(std::move(reopen)),
      socketPath_(socketPath.isEmpty() ? defaultSocketPath() : std::move(socketPath)),
      server_(new QLocalServer(this)) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] { acceptConnections(); });
}

SingleInstance::~SingleInstance() {
    // The socket goes before the lock: a launch that then takes the lock finds no listener
    // of ours.
    server_->close();
    if (lockFd_ >= 0) ::close(lockFd_);
}

QString SingleInstance::defaultSocketPath() {
    // The runtime folder is the user's own (0700); Qt makes a private one when the session has
    // none.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return folder + QLatin1Char('/') + QString::fromStdString(platform::applicationIdentifier()) +
           QStringLiteral(".instance");
}

QString SingleInstance::lockPath(const QString& socketPath) {
    return socketPath + QStringLiteral(".lock");
}

bool SingleInstance::notifyRunningInstance(const QString& socketPath, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath, QIODevice::WriteOnly);
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(kReopenMessage, kMessageLength);
    bool sent = socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
    return sent;
}

SingleInstance::LockResult SingleInstance::tryLock() {
    if (lockFd_ >= 0) return LockResult::taken;
    const QByteArray path = QFile::encodeName(lockPath(socketPath_));
    // Close-on-exec: a program this instance starts (a relaunch after an update) must not
    // inherit the lock and keep it after this process has ended.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return LockResult::failed;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lockFd_ = fd;
        // Who holds it, for a later launch to name if this process stops answering.
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)
            std::fprintf(stderr, "brindlecast-vezare: could not note the process id in %s\n",
                         path.constData());
        return LockResult::taken;
    }
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? LockResult::heldElsewhere : LockResult::failed;
}

std::optional<qint64> SingleInstance::runningPid(const QString& socketPath) {
    // Read so that a FIFO in the lock's place cannot hold this launch too.
    std::string text;
    if (platform::readRegularFile(QFile::encodeName(lockPath(socketPath)).constData(), text, 4096))
        return std::nullopt;
    bool ok = false;
    const qint64 pid = QByteArray::fromStdString(text.substr(0, 32)).trimmed().toLongLong(&ok);
    if (!ok || pid <= 0) return std::nullopt;
    return pid;
}

QString SingleInstance::notRespondingText(std::optional<qint64> pid) {
    if (!pid) {
        return QStringLiteral(
            "Brindlecast Vezare is already running but not responding. End the process "
            "\u201Cbrindlecast-vezare\u201D in the desktop\u2019s system monitor, then open "
            "Brindlecast Vezare again.");
    }
    const QString id = QString::number(*pid);
    return QStringLiteral(
               "Brindlecast Vezare is already running but not responding (process %1). To end it, "
               "run \u201Ckill %1\u201D in a terminal, or end it in the desktop\u2019s system "
               "monitor; if it is still running a few seconds later, run \u201Ckill -KILL "
               "%1\u201D. Then open Brindlecast Vezare again.")
        .arg(id);
}

SingleInstance::Answer SingleInstance::askToReopen(const Pause& pause) {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(200)) return Answer::noListener;
    // A stopped or hung instance's socket still takes the connection and the message (the
    // kernel queues both): only its closing the connection tells that it read them.
    socket.write(kReopenMessage, kMessageLength);
    socket.waitForBytesWritten(200);
    const auto sent = std::chrono::steady_clock::now();
    for (;;) {
        if (socket.state() == QLocalSocket::UnconnectedState || socket.waitForDisconnected(0))
            return Answer::answered;
        if (std::chrono::steady_clock::now() - sent >= kAnswerLimit) return Answer::silent;
        if (!pause(kRetryPause)) return Answer::interrupted;
    }
}

SingleInstance::Claim SingleInstance::claim(Launch launch, const Pause& pause) {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        const LockResult lock = tryLock();
        if (lock == LockResult::taken) {
            listen();
            return Claim::primary;
        }
        if (launch == Launch::handOver) {
            switch (askToReopen(pause)) {
                case Answer::answered:
                    return Claim::handedOver;
                case Answer::silent:
                    return Claim::unanswered;
                case Answer::interrupted:
                    return Claim::interrupted;
                case Answer::noListener:
                    break;
            }
        }
        if (lock == LockResult::failed) return Claim::noLock;
        // The holder may still be starting and not listen yet: ask again until it answers.
        if (launch == Launch::handOver &&
            std::chrono::steady_clock::now() - started >= kHandOverLimit)
            return Claim::unanswered;
        if (!pause(kRetryPause)) return Claim::interrupted;
    }
}

bool SingleInstance::listen() {
    if (tryLock() != LockResult::taken) return false;
    if (server_->isListening()) return true;
    // With the lock held, a socket file here was left by an instance that ended.
    QLocalServer::removeServer(socketPath_);
    return server_->listen(socketPath_);
}

bool SingleInstance::isListening() const {
    return server_->isListening();
}

void SingleInstance::acceptConnections() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A client that says nothing useful soon is dropped.
        QTimer::singleShot(2000, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() < kMessageLength) return;
            QByteArray message = socket->read(kMessageLength);
            bool valid = message == QByteArray(kReopenMessage) && socket->bytesAvailable() == 0;
            socket->abort();
            if (valid && reopen_) reopen_();
        });
    }
}

}  // namespace bv
