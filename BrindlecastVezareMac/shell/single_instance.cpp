/*
 * Lets a later launch reach the copy already running, through a local socket. The first copy calls
 * listen(); a later one calls the static notifyRunningInstance() with the same path, which writes
 * one fixed message and reports whether it went out. The listening side needs a running Qt event
 * loop and reads each connection as data arrives, while the sending side blocks with timeouts and
 * needs no loop.
 */
#include "BrindlecastVezareMac/shell/single_instance.h"

#include "platform/app_folders.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <cstring>

namespace bv {
namespace {
// Seven for "reopen\n": the terminating zero is neither sent nor expected.
constexpr qint64 kMessageLength =
    static_cast<qint64>(std::char_traits<char>::length(SingleInstance::kReopenMessage));
}

SingleInstance::SingleInstance(std::function<void()> reopen, QString socketPath)
    : reopen_(std::move(reopen)),
      socketPath_(socketPath.isEmpty() ? defaultSocketPath() : std::move(socketPath)),
      server_(new QLocalServer(this)) {
    // Has to come before listen(), because Qt applies the access option while it creates the
    // socket.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] { acceptConnections(); });
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultSocketPath() {
    // The runtime folder is the user's own (0700); Qt makes a private one when the session has
    // none.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return folder + QLatin1Char('/') + QString::fromStdString(platform::applicationIdentifier()) +
           QStringLiteral(".instance");
}

// True means the message was written, not that a window opened, as no reply is read. Each wait has
// its own timeout, so the default 1500 ms can add up to 4.5 s.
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

bool SingleInstance::listen() {
    if (server_->listen(socketPath_)) return true;
    // A socket file left by a crashed instance: nobody answers on it, so it can go.
    if (server_->serverError() == QAbstractSocket::AddressInUseError) {
        QLocalServer::removeServer(socketPath_);
        return server_->listen(socketPath_);
    }
    return false;
}

void SingleInstance::acceptConnections() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A client that says nothing useful soon is dropped.
        QTimer::singleShot(2000, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A partial message stays buffered until the next readyRead.
            if (socket->bytesAvailable() < kMessageLength) return;
            QByteArray message = socket->read(kMessageLength);
            bool valid = message == QByteArray(kReopenMessage) && socket->bytesAvailable() == 0;
            socket->abort();
            if (valid && reopen_) reopen_();
        });
    }
}

}  // namespace bv
