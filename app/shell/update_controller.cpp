#include "app/shell/update_controller.h"

#include "app/shell/update_install.h"
#include "app/shell/update_signature.h"
#include "platform/files/app_folders.h"
#include "platform/files/regular_file_text.h"
#include "platform/system/program_start.h"
#include "platform/system/system_log.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bv {
namespace {
namespace fs = std::filesystem;

constexpr qint64 kFeedLimit = 64 * 1024;
constexpr uint64_t kConfigLimit = 1 << 20;  // two short lines: far more is no configuration
constexpr qint64 kReadChunk = 256 * 1024;
constexpr const char* kTooLong = "bvTooLong";  // a reply cut off for passing kFeedLimit
constexpr const char* kTooSlow = "bvTooSlow";  // cut off past its deadline or below the rate
constexpr const char* kRefusedRedirect = "bvRefusedRedirect";
constexpr const char* kAt = "bvAt";  // the address the reply comes from, redirects followed

// Whether a failed reply came from a server that answered: an HTTP error, a malformed answer or
// one cut off for its length. Qt numbers the errors of reaching a host (refused, unknown host,
// timeout, TLS, proxy) below 200, and those of the answer's content and protocol above.
bool answered(const QNetworkReply& reply) {
    return reply.property(kTooLong).toBool() || reply.error() >= QNetworkReply::ContentAccessDenied;
}

fs::path cacheHome() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return cache;
    const char* home = std::getenv("HOME");
    return fs::path(home && home[0] == '/' ? home : "/nonexistent") / ".cache";
}

// Ed25519 signs the whole message, and OpenSSL only checks it in one piece: the finished file is
// read through a read-only mapping, so the bytes are file pages the kernel can drop, not heap.
bool verifyFile(int fd, qint64 size, const QString& publicKey, const std::string& signature) {
    if (size <= 0) return false;
    void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return false;
    bool valid =
        verifyEd25519(publicKey.toStdString(), signature,
                      std::string_view(static_cast<const char*>(map), static_cast<size_t>(size)));
    ::munmap(map, static_cast<size_t>(size));
    return valid;
}

// Whether everything unpacked is a folder or a regular file: a link could make the new program,
// or anything it reads, something else on this computer, and a device or a FIFO is no program's.
bool onlyFoldersAndFiles(const fs::path& root) {
    std::error_code error;
    fs::recursive_directory_iterator it(root, error), end;
    for (; !error && it != end; it.increment(error)) {
        const fs::file_type type = it->symlink_status(error).type();
        if (error || (type != fs::file_type::regular && type != fs::file_type::directory))
            return false;
    }
    return !error;
}

// The first line of <folder>/version, if it is a version.
std::optional<std::vector<unsigned long>> versionInside(const fs::path& folder, QString& text) {
    text = QString::fromLatin1(versionFileText(folder));
    return parseVersion(text.toStdString());
}

}  // namespace

// What the feed offers, every field present and within bounds.
struct UpdateController::FeedOffer {
    QString version;
    std::vector<unsigned long> parsedVersion;
    QUrl archive;  // as the feed wrote it: possibly relative to the feed
    QByteArray signature;
    qint64 size = 0;  // declared: 1 byte to kArchiveCeiling

    // None when the version does not read, the signature is missing or the size is out of bounds.
    static std::optional<FeedOffer> read(const QByteArray& body) {
        QJsonObject feed = QJsonDocument::fromJson(body).object();
        FeedOffer offer;
        offer.version = feed.value(QLatin1String("version")).toString();
        offer.archive = QUrl(feed.value(QLatin1String("url")).toString());
        offer.signature = feed.value(QLatin1String("signature")).toString().toLatin1();
        const double declared = feed.value(QLatin1String("size")).toDouble(-1);
        auto parsed = parseVersion(offer.version.toStdString());
        if (!parsed || offer.signature.isEmpty() || !(declared > 0) ||
            declared > static_cast<double>(kArchiveCeiling))
            return std::nullopt;
        offer.parsedVersion = std::move(*parsed);
        offer.size = static_cast<qint64>(declared);
        return offer;
    }
};

// The archive as it arrives: an unlinked-on-failure private file and what it must match.
struct UpdateController::Download {
    QNetworkReply* reply = nullptr;
    fs::path path;
    int fd = -1;
    qint64 expected = 0;
    qint64 received = 0;
    bool overflowed = false;
    bool writeFailed = false;
    std::string signature;

    ~Download() {
        if (fd >= 0) ::close(fd);
        std::error_code ignored;
        if (!path.empty()) fs::remove(path, ignored);
    }

    // Writes what has arrived to the file; aborts the download once more arrives than the feed
    // declared (never kept) or the file takes no more.
    void readArrived() {
        char buffer[64 * 1024];
        bool stop = false;
        while (!stop) {
            qint64 n = reply->read(buffer, sizeof buffer);
            if (n <= 0) break;
            if (received + n > expected) {
                overflowed = true;
                stop = true;
                break;
            }
            for (qint64 written = 0; written < n;) {
                ssize_t w = ::write(fd, buffer + written, static_cast<size_t>(n - written));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    writeFailed = true;
                    stop = true;
                    break;
                }
                written += w;
            }
            received += n;
        }
        if (stop) reply->abort();
    }
};

UpdateConfig UpdateConfig::load(const fs::path& file) {
    UpdateConfig config;
    // Read before any window: a FIFO or a folder in its place must not hold the start. Without a
    // readable file the updater is simply off, as when there is none.
    std::string text;
    if (auto ec = platform::readRegularFile(file, text, kConfigLimit);
        ec && ec != std::errc::no_such_file_or_directory) {
        static const platform::SystemLog log(platform::applicationIdentifier(), "updates");
        log.warning("Update configuration %s not read: %s", file.c_str(), ec.message().c_str());
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        QString key = QString::fromStdString(line.substr(0, equals)).trimmed();
        QString value = QString::fromStdString(line.substr(equals + 1)).trimmed();
        if (key == QLatin1String("SUFeedURL")) config.feedURL = value;
        if (key == QLatin1String("SUPublicEDKey")) config.publicKey = value;
    }
    return config;
}

fs::path UpdateConfig::standardFile() {
    return fs::path(QCoreApplication::applicationDirPath().toStdString()) / "update.conf";
}

UpdatePlaces UpdatePlaces::standard() {
    UpdatePlaces places;
    places.downloads = cacheHome() / platform::applicationIdentifier() / "Updates";
    auto support = platform::applicationSupportFolder();
    if (support.ok()) places.versions = support.path / "Versions";
    return places;
}

UpdateController::UpdateController(
    UpdateConfig config, QString currentVersion, UpdatePlaces places,
    std::function<void(QString, std::filesystem::path)> readyToInstall)
    : config_(std::move(config)),
      currentVersion_(std::move(currentVersion)),
      places_(std::move(places)),
      readyToInstall_(std::move(readyToInstall)),
      network_(new QNetworkAccessManager(this)) {
    // Every redirect is looked at before it is followed (isAllowedRedirect).
    network_->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
}

UpdateController::~UpdateController() {
    if (download_ && download_->reply) {
        download_->reply->disconnect(this);
        download_->reply->abort();
    }
    if (tar_) {
        tar_->disconnect(this);
        tar_->kill();
        tar_->waitForFinished(5000);
    }
}

bool UpdateController::isAllowedAddress(const QUrl& url) {
    if (!url.isValid()) return false;
    if (url.scheme() == QLatin1String("https")) return true;
    if (url.scheme() != QLatin1String("http")) return false;
    QHostAddress host(url.host());
    return url.host() == QLatin1String("localhost") || (!host.isNull() && host.isLoopback());
}

bool UpdateController::isAllowedRedirect(const QUrl& from, const QUrl& to) {
    if (!isAllowedAddress(to)) return false;
    return from.scheme() != QLatin1String("https") || to.scheme() == QLatin1String("https");
}

QNetworkReply* UpdateController::get(const QUrl& url) {
    QNetworkRequest request(url);
    request.setTransferTimeout(30000);
    QNetworkReply* reply = network_->get(request);
    // What is not read yet waits in the socket, not in an ever-growing buffer.
    reply->setReadBufferSize(kReadChunk);
    reply->setProperty(kAt, url);
    connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& to) {
        if (!isAllowedRedirect(reply->property(kAt).toUrl(), to)) {
            reply->setProperty(kRefusedRedirect, true);
            reply->abort();
            return;
        }
        reply->setProperty(kAt, to);
        emit reply->redirectAllowed();
    });
    return reply;
}

void UpdateController::watchTransfer(QNetworkReply* reply, int deadlineMs,
                                     qint64 minBytesPerSecond) {
    stopWatching();
    QPointer<QNetworkReply> watched(reply);
    auto cutOff = [watched] {
        if (!watched || watched->isFinished()) return;
        watched->setProperty(kTooSlow, true);
        watched->abort();
    };
    deadline_ = new QTimer(this);
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this, cutOff);
    deadline_->start(deadlineMs);
    if (minBytesPerSecond <= 0 || limits.rateWindowMs <= 0) return;
    windowStart_ = 0;
    rateWindow_ = new QTimer(this);
    connect(rateWindow_, &QTimer::timeout, this, [this, cutOff, minBytesPerSecond] {
        const qint64 received = download_ ? download_->received : 0;
        if (received - windowStart_ < minBytesPerSecond * limits.rateWindowMs / 1000) cutOff();
        windowStart_ = received;
    });
    rateWindow_->start(limits.rateWindowMs);
}

void UpdateController::stopWatching() {
    for (QTimer** timer : {&deadline_, &rateWindow_}) {
        if (!*timer) continue;
        (*timer)->stop();
        (*timer)->deleteLater();
        *timer = nullptr;
    }
}

void UpdateController::check(bool userInitiated) {
    if (checking_) return;
    userInitiated_ = userInitiated;
    offeredVersion_.clear();
    QUrl feed(config_.feedURL);
    checking_ = true;
    if (!isAllowedAddress(feed)) return finish(Outcome::refusedAddress);
    if (changed) changed();
    QNetworkReply* reply = get(feed);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received <= kFeedLimit) return;
        reply->setProperty(kTooLong, true);
        reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { feedArrived(reply); });
    watchTransfer(reply, limits.feedDeadlineMs, 0);
}

void UpdateController::feedArrived(QNetworkReply* reply) {
    reply->deleteLater();
    stopWatching();
    if (reply->property(kRefusedRedirect).toBool()) return finish(Outcome::refusedRedirect);
    if (reply->property(kTooSlow).toBool()) return finish(Outcome::feedTooSlow);
    if (reply->error() != QNetworkReply::NoError)
        return finish(answered(*reply) ? Outcome::feedInvalid : Outcome::feedUnreachable);
    std::optional<FeedOffer> offer = FeedOffer::read(reply->read(kFeedLimit));
    auto ours = parseVersion(currentVersion_.toStdString());
    if (!offer || !ours) return finish(Outcome::feedInvalid);
    if (compareVersions(offer->parsedVersion, *ours) <= 0) return finish(Outcome::upToDate);
    offer->archive = QUrl(config_.feedURL).resolved(offer->archive);
    if (!isAllowedAddress(offer->archive)) return finish(Outcome::refusedAddress);
    startDownload(*offer);
}

void UpdateController::startDownload(const FeedOffer& offer) {
    if (places_.downloads.empty() || places_.versions.empty() ||
        platform::createPrivateDirectories(places_.downloads)) {
        return finish(Outcome::storeFailed);
    }
    auto download = std::make_unique<Download>();
    download->expected = offer.size;
    download->signature = offer.signature.toStdString();
    std::string pattern = (places_.downloads / "archive-XXXXXX").string();
    download->fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
    if (download->fd < 0) return finish(Outcome::storeFailed);
    download->path = pattern;
    offeredVersion_ = offer.version;

    Download* d = download.get();
    d->reply = get(offer.archive);
    download_ = std::move(download);
    connect(d->reply, &QNetworkReply::readyRead, this, [d] { d->readArrived(); });
    // Queued: abort() reports the end at once, while the reading above is still on the stack.
    connect(
        d->reply, &QNetworkReply::finished, this, [this] { archiveArrived(); },
        Qt::QueuedConnection);
    watchTransfer(d->reply, limits.downloadDeadlineMs, limits.minBytesPerSecond);
}

void UpdateController::archiveArrived() {
    std::unique_ptr<Download> download = std::move(download_);
    download->reply->deleteLater();
    stopWatching();
    if (download->writeFailed) return finish(Outcome::storeFailed);
    if (download->overflowed) return finish(Outcome::badSignature);
    // What came of the archive goes with `download`, whatever ended it.
    if (download->reply->property(kRefusedRedirect).toBool())
        return finish(Outcome::refusedArchiveRedirect);
    if (download->reply->property(kTooSlow).toBool()) return finish(Outcome::downloadTooSlow);
    if (download->reply->error() != QNetworkReply::NoError) return finish(Outcome::downloadFailed);
    if (download->received != download->expected ||
        !verifyFile(download->fd, download->received, config_.publicKey, download->signature)) {
        return finish(Outcome::badSignature);
    }

    // Unpacked beside the versions, under a name of its own, so that nothing half-unpacked ever
    // looks like a version.
    if (platform::createPrivateDirectories(places_.versions)) return finish(Outcome::storeFailed);
    std::string pattern = (places_.versions / ".unpack-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return finish(Outcome::storeFailed);
    fs::path staging = pattern;
    tar_ = new QProcess(this);
    tar_->setProgram(QStringLiteral("tar"));
    tar_->setArguments({QStringLiteral("-xzf"), QString::fromStdString(download->path.string()),
                        QStringLiteral("-C"), QString::fromStdString(staging.string()),
                        QStringLiteral("--no-same-owner")});
    tar_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tar_->setStandardOutputFile(QProcess::nullDevice());
    // Not the signals this process blocks (Qt passes the mask on): tar ends on SIGTERM.
    tar_->setChildProcessModifier([] { platform::useDefaultSignals(); });
    // The verified file stays open (and its bytes unchanged) until tar is done with it.
    auto kept = std::shared_ptr<Download>(std::move(download));
    connect(tar_, &QProcess::finished, this,
            [this, staging, kept](int code, QProcess::ExitStatus status) {
                tar_->deleteLater();
                tar_ = nullptr;
                unpacked(staging, status == QProcess::NormalExit && code == 0);
            });
    connect(tar_, &QProcess::errorOccurred, this,
            [this, staging, kept](QProcess::ProcessError error) {
                if (error != QProcess::FailedToStart) return;
                tar_->deleteLater();
                tar_ = nullptr;
                unpacked(staging, false);
            });
    tar_->start();
}

void UpdateController::unpacked(fs::path staging, bool ok) {
    std::error_code ignored;
    auto fail = [&](Outcome outcome) {
        fs::remove_all(staging, ignored);
        finish(outcome);
    };
    if (!ok) return fail(Outcome::storeFailed);
    if (!onlyFoldersAndFiles(staging)) return fail(Outcome::badArchive);
    QString text;
    auto inside = versionInside(staging, text);
    auto ours = parseVersion(currentVersion_.toStdString());
    if (!inside || !ours || compareVersions(*inside, *ours) <= 0) return fail(Outcome::notNewer);
    std::error_code status;
    if (fs::symlink_status(staging / kProgramName, status).type() != fs::file_type::regular)
        return fail(Outcome::storeFailed);
    fs::path folder = places_.versions / text.toStdString();
    // Only the folder the "current" link names is in use; any other one of this name is an
    // older attempt and makes way.
    if (currentVersionFolder(places_.versions) == folder) return fail(Outcome::upToDate);
    fs::remove_all(folder, ignored);
    fs::rename(staging, folder, ignored);
    if (ignored) return fail(Outcome::storeFailed);
    offeredVersion_ = text;
    finish(Outcome::readyToInstall);
    if (readyToInstall_) readyToInstall_(text, folder);
}

void UpdateController::finish(Outcome outcome) {
    stopWatching();
    outcome_ = outcome;
    checking_ = false;
    if (changed) changed();
    if (finished) finished(outcome, userInitiated_);
}

}  // namespace bv
