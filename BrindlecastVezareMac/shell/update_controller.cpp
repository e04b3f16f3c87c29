/*
 * Checks a feed for a newer version, downloads its archive into memory, verifies it there and
 * hands over a closure that installs it. check() starts a chain on the event loop, feedArrived()
 * and then archiveArrived(), where a step either ends the run through finish() or starts the next
 * one. checking_ stays true along the whole chain, so runs don't overlap and the outcome and
 * offered version belong to the latest one. Nothing is unpacked until the receiver of
 * readyToInstall_ calls the closure.
 */
#include "BrindlecastVezareMac/shell/update_controller.h"

#include "BrindlecastVezareMac/shell/update_signature.h"
#include "platform/app_folders.h"
#include "platform/durable_file.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>

#include <fstream>

namespace bv {
namespace {
// The feed may take 65,536 bytes. The archive limit, 536,870,912 bytes, caps the size a feed may
// state; the download itself is then held to that stated size.
constexpr qint64 kFeedLimit = 64 * 1024;
constexpr qint64 kArchiveLimit = 512LL * 1024 * 1024;
}  // namespace

// A file that can't be opened leaves both fields empty, so isComplete() is false. Lines split at
// the first '=', which keeps base64 padding: "SUPublicEDKey=abc=" gives "abc=". When a key is
// repeated, the last line wins.
UpdateConfig UpdateConfig::load(const std::filesystem::path& file) {
    UpdateConfig config;
    std::ifstream in(file);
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

std::filesystem::path UpdateConfig::standardFile() {
    return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) /
           "update.conf";
}

UpdateController::UpdateController(
    UpdateConfig config, QString currentVersion, std::filesystem::path updatesFolder,
    std::function<void(std::function<void()>, QString)> readyToInstall)
    : config_(std::move(config)),
      currentVersion_(std::move(currentVersion)),
      updatesFolder_(std::move(updatesFolder)),
      readyToInstall_(std::move(readyToInstall)),
      network_(new QNetworkAccessManager(this)) {
    // With this policy Qt refuses a redirect from https down to http.
    network_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

UpdateController::~UpdateController() = default;

bool UpdateController::isAllowedAddress(const QUrl& url) {
    if (!url.isValid()) return false;
    if (url.scheme() == QLatin1String("https")) return true;
    if (url.scheme() != QLatin1String("http")) return false;
    QHostAddress host(url.host());
    return url.host() == QLatin1String("localhost") || (!host.isNull() && host.isLoopback());
}

// Counts the bytes received, whatever length the server announces. An abort, by limit or by the 30
// s timeout, still emits finished with an error set, so the caller's handler ends the run.
QNetworkReply* UpdateController::get(const QUrl& url, qint64 limit) {
    QNetworkRequest request(url);
    request.setTransferTimeout(30000);
    QNetworkReply* reply = network_->get(request);
    connect(reply, &QNetworkReply::downloadProgress, reply,
            [reply, limit](qint64 received, qint64) {
                if (received > limit) reply->abort();
            });
    return reply;
}

void UpdateController::check(bool userInitiated) {
    // A call during a running check is dropped, along with its userInitiated value.
    if (checking_) return;
    userInitiated_ = userInitiated;
    offeredVersion_.clear();
    QUrl feed(config_.feedURL);
    if (!isAllowedAddress(feed)) {
        checking_ = true;
        // Here the callbacks run before check() returns, unlike the network path.
        finish(Outcome::refusedAddress);
        return;
    }
    checking_ = true;
    if (changed) changed();
    QNetworkReply* reply = get(feed, kFeedLimit);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { feedArrived(reply); });
}

void UpdateController::feedArrived(QNetworkReply* reply) {
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) return finish(Outcome::feedInvalid);
    QJsonObject feed = QJsonDocument::fromJson(reply->readAll()).object();
    QString version = feed.value(QLatin1String("version")).toString();
    QUrl archive(feed.value(QLatin1String("url")).toString());
    QByteArray signature = feed.value(QLatin1String("signature")).toString().toLatin1();
    // A missing or non-numeric size becomes -1 and fails the size test below.
    qint64 size = static_cast<qint64>(feed.value(QLatin1String("size")).toDouble(-1));
    auto offered = parseVersion(version.toStdString());
    auto ours = parseVersion(currentVersion_.toStdString());
    if (!offered || !ours || signature.isEmpty() || size <= 0 || size > kArchiveLimit) {
        return finish(Outcome::feedInvalid);
    }
    if (compareVersions(*offered, *ours) <= 0) return finish(Outcome::upToDate);
    // A relative address such as "app.tar.gz" is resolved beside the feed, so the address check
    // has to follow this step.
    archive = QUrl(config_.feedURL).resolved(archive);
    if (!isAllowedAddress(archive)) return finish(Outcome::refusedAddress);
    offeredVersion_ = version;
    // With a stated size of 1000, a body that passes 1000 bytes is aborted and ends as
    // downloadFailed; a shorter one fails the exact size comparison in archiveArrived().
    QNetworkReply* download = get(archive, size);
    connect(download, &QNetworkReply::finished, this, [this, download, version, signature, size] {
        archiveArrived(download, version, signature, size);
    });
}

void UpdateController::archiveArrived(QNetworkReply* reply, QString version, QByteArray signature,
                                      qint64 size) {
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) return finish(Outcome::downloadFailed);
    QByteArray bytes = reply->readAll();
    // Checked in memory: nothing unverified reaches the disk.
    if (bytes.size() != size ||
        !verifyEd25519(config_.publicKey.toStdString(), signature.toStdString(),
                       std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())))) {
        return finish(Outcome::badSignature);
    }
    std::filesystem::path archive = updatesFolder_ / (version.toStdString() + ".tar.gz");
    std::filesystem::path target = updatesFolder_ / version.toStdString();
    if (platform::createPrivateDirectories(updatesFolder_) ||
        platform::writeFileDurably(
            archive, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())))) {
        return finish(Outcome::storeFailed);
    }
    // Captures the two paths by value, so it doesn't depend on this object. It blocks its caller
    // while tar runs, up to 120 s. A failed step returns without a report and leaves the
    // application running; it quits only once the new program has started.
    auto installation = [archive, target] {
        if (platform::createPrivateDirectories(target)) return;
        QProcess tar;
        tar.start(
            QStringLiteral("tar"),
            {QStringLiteral("-xzf"), QString::fromStdString(archive.string()), QStringLiteral("-C"),
             QString::fromStdString(target.string()), QStringLiteral("--no-same-owner")});
        if (!tar.waitForFinished(120000) || tar.exitCode() != 0) return;
        auto program = target / "brindlecast-vezare";
        if (!std::filesystem::exists(program)) return;
        if (QProcess::startDetached(QString::fromStdString(program.string()), {}))
            QCoreApplication::quit();
    };
    // Comes first, so lastOutcome() and canCheck() are already settled when the receiver gets the
    // installation.
    finish(Outcome::readyToInstall);
    if (readyToInstall_) readyToInstall_(installation, version);
}

// The state is set before the callbacks, so changed already sees canCheck() as true.
void UpdateController::finish(Outcome outcome) {
    outcome_ = outcome;
    checking_ = false;
    if (changed) changed();
    if (finished) finished(outcome, userInitiated_);
}

}  // namespace bv
