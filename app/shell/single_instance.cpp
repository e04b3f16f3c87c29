#include "app/shell/single_instance.h"

#include "platform/files/app_folders.h"
#include "platform/files/regular_file_text.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bv {
namespace {
constexpr qint64 kMessageLength =
    static_cast<qint64>(std::char_traits<char>::length(SingleInstance::kReopenMessage));
static_assert(std::char_traits<char>::length(SingleInstance::kRunningState) ==
              std::char_traits<char>::length(SingleInstance::kEndingState));

// The lock file's lines: the holder's process id, then its state.
std::optional<std::string> lockFileText(const QString& socketPath) {
    // Read so that a FIFO in the lock's place cannot hold this launch too.
    std::string text;
    if (platform::readRegularFile(
            QFile::encodeName(SingleInstance::lockPath(socketPath)).constData(), text, 4096))
        return std::nullopt;
    return text;
}
}  // namespace

SingleInstance::SingleInstance(std::function<void()> reopen, QString socketPath)
    : SingleInstance(std::move(reopen),
                     socketPath.isEmpty() ? defaultPlaces() : std::vector<Place>{[socketPath] {
                         return socketPath;
                     }}) {}

SingleInstance::SingleInstance(std::function<void()> reopen, std::vector<Place> places)
    : reopen_(std::move(reopen)), places_(std::move(places)), server_(new QLocalServer(this)) {
    nextPlace();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] { acceptConnections(); });
}

SingleInstance::~SingleInstance() {
    // The socket goes before the lock: a launch that then takes the lock finds no listener
    // of ours.
    server_->close();
    if (lockFd_ >= 0) ::close(lockFd_);
}

std::vector<SingleInstance::Place> SingleInstance::defaultPlaces() {
    namespace fs = std::filesystem;
    auto instanceIn = [](const fs::path& folder) {
        return folder.empty() ? QString() : QFile::decodeName((folder / "instance").c_str());
    };
    return {
        // Where every earlier version had it, so that versions meet, while no one else can
        // make files there. In a runtime folder shared with other users, anyone could hold the
        // lock first (and no instance would ever start): it goes into a folder of the user's own
        // then.
        [] {
            const fs::path base = platform::ownRuntimeBase();
            return base.empty()
                       ? QString()
                       : QFile::decodeName(
                             (base / (platform::applicationIdentifier() + ".instance")).c_str());
        },
        [instanceIn] { return instanceIn(platform::runtimeFolder()); },
        // Where the journals go when the runtime folder takes nothing (read-only, full).
        [instanceIn] {
            const fs::path state = platform::stateFolderLocation();
            return state.empty() || platform::makeOwnFolder(state) ? QString() : instanceIn(state);
        },
        // Beside the library itself: where no lock can be made, no library can be written
        // either.
        [instanceIn] {
            const platform::FolderResult data = platform::applicationSupportFolder();
            return data.ok() ? instanceIn(data.path) : QString();
        },
    };
}

QString SingleInstance::defaultSocketPath() {
    for (const Place& place : defaultPlaces())
        if (QString path = place(); !path.isEmpty()) return path;
    return {};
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

void SingleInstance::nextPlace() {
    socketPath_.clear();
    while (placeAt_ < places_.size() && socketPath_.isEmpty()) socketPath_ = places_[placeAt_++]();
}

SingleInstance::LockResult SingleInstance::tryLock() {
    if (lockFd_ >= 0) return LockResult::taken;
    // A place where no lock can be made (a read-only or full runtime folder) gives way to the
    // next; every launch of the session tries them in the same order, so they meet at the first
    // that takes one.
    for (;;) {
        if (socketPath_.isEmpty()) return LockResult::failed;
        const LockResult result = tryLockAt(lockPath(socketPath_));
        if (result != LockResult::failed) return result;
        const QString failedAt = socketPath_;
        nextPlace();
        if (socketPath_.isEmpty()) {
            socketPath_ = failedAt;  // named when the run is told it has no lock
            return LockResult::failed;
        }
        std::fprintf(stderr,
                     "brindlecast-vezare: no single-instance lock can be made at %s; trying %s\n",
                     QFile::encodeName(lockPath(failedAt)).constData(),
                     QFile::encodeName(lockPath(socketPath_)).constData());
    }
}

SingleInstance::LockResult SingleInstance::tryLockAt(const QString& lockFile) {
    const QByteArray path = QFile::encodeName(lockFile);
    // Close-on-exec: a program this instance starts (a relaunch after an update) must not
    // inherit the lock and keep it after this process has ended.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return LockResult::failed;
    // Another user's file, or one that is no file, is no lock of ours.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        ::close(fd);
        return LockResult::failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lockFd_ = fd;
        // Who holds it, for a later launch to name if this process stops answering.
        const std::string text = std::to_string(::getpid()) + "\n" + kRunningState;
        stateAt_ = static_cast<long>(text.size() - std::char_traits<char>::length(kRunningState));
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0)
            std::fprintf(stderr, "brindlecast-vezare: could not note the process id in %s\n",
                         path.constData());
        return LockResult::taken;
    }
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? LockResult::heldElsewhere : LockResult::failed;
}

void SingleInstance::announceEnding() {
    if (lockFd_ >= 0) {
        const size_t length = std::char_traits<char>::length(kEndingState);
        if (::pwrite(lockFd_, kEndingState, length, stateAt_) != static_cast<ssize_t>(length))
            std::fprintf(stderr, "brindlecast-vezare: could not note the end of the run in %s\n",
                         QFile::encodeName(lockPath(socketPath_)).constData());
    }
    server_->close();
}

std::optional<qint64> SingleInstance::runningPid(const QString& socketPath) {
    const std::optional<std::string> text = lockFileText(socketPath);
    if (!text) return std::nullopt;
    bool ok = false;
    const std::string line = text->substr(0, std::min<size_t>(text->find('\n'), 32));
    const qint64 pid = QByteArray::fromStdString(line).trimmed().toLongLong(&ok);
    if (!ok || pid <= 0) return std::nullopt;
    return pid;
}

bool SingleInstance::saysEnding(const QString& socketPath) {
    const std::optional<std::string> text = lockFileText(socketPath);
    const size_t lineEnd = text ? text->find('\n') : std::string::npos;
    return lineEnd != std::string::npos &&
           text->compare(lineEnd + 1, std::string::npos, kEndingState) == 0;
}

QString SingleInstance::noLockText(const QString& socketPath) {
    return QStringLiteral(
               "Brindlecast Vezare cannot make sure that it runs only once: no lock could be made "
               "at \u201C%1\u201D or anywhere else it looked. Don\u2019t open it a second time "
               "while this one runs.")
        .arg(lockPath(socketPath));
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
        if (std::chrono::steady_clock::now() - sent >= kAnswerLimit || saysEnding(socketPath_))
            return Answer::silent;
        if (!pause(kRetryPause)) return Answer::interrupted;
    }
}

SingleInstance::Claim SingleInstance::claim(Launch launch, const Pause& pause) {
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> endingSeen;
    // An instance that is ending closes its socket, which drops a connection of ours queued
    // before its loop ended, and never reads the message: only its word in the lock tells.
    auto ending = [&] {
        if (!endingSeen && saysEnding(socketPath_)) {
            endingSeen = std::chrono::steady_clock::now();
            std::fprintf(stderr,
                         "brindlecast-vezare: the running instance is ending; this one starts "
                         "once it has ended\n");
            if (waitingForEnd_) waitingForEnd_();
        }
        return endingSeen.has_value();
    };
    for (;;) {
        const LockResult lock = tryLock();
        if (lock == LockResult::taken) {
            listen();
            return Claim::primary;
        }
        if (launch == Launch::handOver && !ending()) {
            switch (askToReopen(pause)) {
                case Answer::answered:
                    if (!ending()) return Claim::handedOver;
                    break;
                case Answer::silent:
                    if (!ending()) return Claim::unanswered;
                    break;
                case Answer::interrupted:
                    return Claim::interrupted;
                case Answer::noListener:
                    break;
            }
        }
        if (lock == LockResult::failed) return Claim::noLock;
        if (launch == Launch::handOver) {
            const auto now = std::chrono::steady_clock::now();
            // Past its end's budget, an ending instance is as stuck as a silent one.
            if (endingSeen ? now - *endingSeen >= kEndingLimit : now - started >= kHandOverLimit)
                return Claim::unanswered;
        }
        // The holder may still be starting and not listen yet: ask again until it answers.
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
