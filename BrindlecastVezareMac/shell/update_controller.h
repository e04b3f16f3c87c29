#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace bv {

// Where updates come from: the feed's address and the Ed25519 public key that signs every
// archive. Read from "update.conf" beside the executable (lines "SUFeedURL=..." and
// "SUPublicEDKey=..."); without both the application has no updater.
struct UpdateConfig {
    QString feedURL;
    QString publicKey;

    bool isComplete() const { return !feedURL.isEmpty() && !publicKey.isEmpty(); }
    static UpdateConfig load(const std::filesystem::path& file);
    static std::filesystem::path standardFile();
};

// Checks the feed, downloads a newer version's archive and verifies its signature before it is
// written anywhere. The feed is JSON: {"version": "1.2.0", "url": "...", "size": n,
// "signature": "<base64 Ed25519 signature of the archive>"}. Addresses must be https (plain
// http only to a loopback host). A version not newer than ours is refused; nothing the feed
// names is ever run. A verified archive is kept in `updatesFolder`/<version>.tar.gz and handed
// over as an installation: unpacking it there (tar, fixed arguments) and starting its
// "brindlecast-vezare".
class UpdateController : public QObject {
  public:
    enum class Outcome {
        none,
        upToDate,        // the feed's version is not newer than ours (downgrades refused)
        readyToInstall,  // verified and kept; the installation was handed over
        feedInvalid,     // unreachable, not JSON, or missing fields
        refusedAddress,  // an address that is neither https nor loopback http
        downloadFailed,
        badSignature,  // the archive does not match its signature or the size
        storeFailed,
    };

    // `readyToInstall` receives the installation (unpack and relaunch).
    UpdateController(
        UpdateConfig config, QString currentVersion, std::filesystem::path updatesFolder,
        std::function<void(std::function<void()> installation, QString version)> readyToInstall);
    ~UpdateController() override;

    bool canCheck() const { return !checking_; }
    // `userInitiated` only changes what `finished` is told.
    void check(bool userInitiated);
    Outcome lastOutcome() const { return outcome_; }
    const QString& offeredVersion() const { return offeredVersion_; }

    // Called after every state change of canCheck() and at the end of each check.
    std::function<void()> changed;
    std::function<void(Outcome, bool userInitiated)> finished;

    static bool isAllowedAddress(const QUrl& url);

  private:
    void feedArrived(QNetworkReply* reply);
    void archiveArrived(QNetworkReply* reply, QString version, QByteArray signature, qint64 size);
    void finish(Outcome outcome);
    QNetworkReply* get(const QUrl& url, qint64 limit);

    UpdateConfig config_;
    QString currentVersion_;
    std::filesystem::path updatesFolder_;
    std::function<void(std::function<void()>, QString)> readyToInstall_;
    QNetworkAccessManager* network_;
    bool checking_ = false;
    bool userInitiated_ = false;
    Outcome outcome_ = Outcome::none;
    QString offeredVersion_;
};

}  // namespace bv
