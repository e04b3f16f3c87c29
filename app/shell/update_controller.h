#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QProcess;
class QTimer;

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

// The folders updates use: `downloads` holds an archive while it arrives and is checked (the
// user's cache), `versions` the unpacked versions and the "current" link (the user's data).
struct UpdatePlaces {
    std::filesystem::path downloads;
    std::filesystem::path versions;

    static UpdatePlaces standard();
};

// Checks the feed, downloads a newer version's archive and verifies its signature before it is
// unpacked. The feed is JSON: {"version": "1.2.0", "url": "...", "size": n, "signature":
// "<base64 Ed25519 signature of the archive>"}. Addresses must be https (plain http only to a
// loopback host). The archive (tar.gz) holds one version of the program folder:
// "brindlecast-vezare", "update.conf" and "version", the dotted version it is.
//
// The feed's version only decides whether to download; the signature does not cover it. What
// counts is the version inside the verified archive, which must be newer than ours. The archive
// streams into a private file (never more than the feed's size and kArchiveCeiling), is
// verified, unpacked with tar (fixed arguments) into versions/<its version>, and the file is
// deleted whatever happens. Nothing is run here.
class UpdateController : public QObject {
  public:
    enum class Outcome {
        none,
        upToDate,         // the feed's version is not newer than ours
        readyToInstall,   // verified, newer and unpacked; handed over
        feedUnreachable,  // no answer: the host is unknown, refuses, or does not answer in time
        feedInvalid,      // an answer that is no feed: an HTTP error, not JSON, missing fields, too
                          // long, or an archive too large
        refusedAddress,   // an address that is neither https nor loopback http
        downloadFailed,
        badSignature,     // the archive does not match its signature or the size
        notNewer,         // the verified archive is not newer than ours, whatever the feed said
        storeFailed,      // the archive could not be kept, unpacked, or lacks the program
        feedTooSlow,      // the feed did not arrive within its deadline
        downloadTooSlow,  // the archive came below the minimum rate or not within its deadline
        refusedRedirect,  // the feed's redirect from https to http, or to an address not allowed
        refusedArchiveRedirect,  // the same refusal for the archive: the check itself went well
        badArchive,  // verified, but holds something other than folders and regular files
    };

    // Besides the silence limit (30 s) every transfer has an end: a slow answer that never
    // stops would hold the check, and with it every later one, for as long as the server likes.
    struct Limits {
        int feedDeadlineMs = 60000;
        int downloadDeadlineMs = 3600000;
        // The archive comes at this average rate at least, over each window.
        qint64 minBytesPerSecond = 4096;
        int rateWindowMs = 30000;
    };

    static constexpr qint64 kArchiveCeiling = 256LL * 1024 * 1024;

    // `readyToInstall` receives the archive's version and the folder it was unpacked into.
    UpdateController(
        UpdateConfig config, QString currentVersion, UpdatePlaces places,
        std::function<void(QString version, std::filesystem::path folder)> readyToInstall);
    ~UpdateController() override;

    bool canCheck() const { return !checking_; }
    // A check under way that the user asked for.
    bool isCheckingForUser() const { return checking_ && userInitiated_; }
    // `userInitiated` only changes what `finished` is told.
    void check(bool userInitiated);
    Outcome lastOutcome() const { return outcome_; }
    const QString& offeredVersion() const { return offeredVersion_; }

    // Called after every state change of canCheck() and at the end of each check.
    std::function<void()> changed;
    std::function<void(Outcome, bool userInitiated)> finished;

    static bool isAllowedAddress(const QUrl& url);
    // A redirect may only go where the first address could have been, and never from https to
    // http.
    static bool isAllowedRedirect(const QUrl& from, const QUrl& to);

    // Before a check; tests shorten them.
    Limits limits;

  private:
    struct FeedOffer;
    struct Download;

    void feedArrived(QNetworkReply* reply);
    void startDownload(const FeedOffer& offer);
    void archiveArrived();
    void unpacked(std::filesystem::path staging, bool ok);
    void finish(Outcome outcome);
    QNetworkReply* get(const QUrl& url);
    // Ends the transfer under way past `deadlineMs`, and, with a rate, when a window brings
    // less than it; the reply then finishes marked too slow.
    void watchTransfer(QNetworkReply* reply, int deadlineMs, qint64 minBytesPerSecond);
    void stopWatching();

    UpdateConfig config_;
    QString currentVersion_;
    UpdatePlaces places_;
    std::function<void(QString, std::filesystem::path)> readyToInstall_;
    QNetworkAccessManager* network_;
    std::unique_ptr<Download> download_;
    QProcess* tar_ = nullptr;
    QTimer* deadline_ = nullptr;
    QTimer* rateWindow_ = nullptr;
    qint64 windowStart_ = 0;  // bytes arrived when the rate window began
    bool checking_ = false;
    bool userInitiated_ = false;
    Outcome outcome_ = Outcome::none;
    QString offeredVersion_;
};

}  // namespace bv
