/*
 * Carries an update from the check to the restart and talks to the user on the way. The
 * controller's results become notices, and an unpacked version goes to offerUpdate(), which asks
 * and then installs through UpdateInstallation. Once the new version reports that it started, this
 * one quits. Both the installation and the quitting wait in `pendingInstall_` while something is
 * recorded or sent. `updating_` bars new checks from the offer until the user declines or the
 * installation fails.
 */
#include "app/shell/updater.h"

#include "app/ports/app_version.h"
#include "app/shell/login_item.h"
#include "app/shell/update_install.h"
#include "app/shell/update_signature.h"
#include "app/views/main/dialog_service.h"
#include "app/views/main/message_box.h"
#include "platform/files/settings_store.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace bv {
namespace {

// Returns at once: open() does not block, and `answer` is called later, when the box finishes. The
// box lives on the heap and deletes itself on closing. Ending it by anything but the install
// button counts as "Later".
void askWithMessageBox(const QString& version, std::function<void(bool)> answer) {
    auto* box =
        new QMessageBox(QMessageBox::Information, Updater::offerMessage(),
                        Updater::offerInformativeText(version, QString::fromLatin1(kAppVersion)));
    // The version text comes from the archive, so it is shown literally and not read as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* install =
        box->addButton(QStringLiteral("Install and restart"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    box->setDefaultButton(install);
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, install, answer] { answer(box->clickedButton() == install); });
    prepareAppMessageBox(box);
    box->open();
}

}  // namespace

// Both values go into one arg() call, which replaces the markers in a single pass; a "%2" inside
// `version` would stay as it is.
QString Updater::offerInformativeText(const QString& version, const QString& current) {
    return QStringLiteral(
               "Brindlecast Vezare %1 is ready to install; you have %2. It restarts to finish "
               "updating.")
        .arg(version, current);
}

QString Updater::failureInformativeText(const QString& version, const QString& installed) {
    return QStringLiteral("Brindlecast Vezare %1 did not start, so version %2 stays installed.")
        .arg(version, installed);
}

// Turns an outcome into the text for the user, or nothing where no notice is due. `offered` may be
// empty, as when the check ended before a version was known; the texts then speak of "The new
// version".
std::optional<Updater::Notice> Updater::checkNotice(UpdateController::Outcome outcome,
                                                    const QUrl& feed, const QString& offered) {
    using Outcome = UpdateController::Outcome;
    const QString current = QString::fromLatin1(kAppVersion);
    // The server as the user may know it; an address that names none is shown whole.
    const QString server = feed.host().isEmpty() ? feed.toDisplayString() : feed.host();
    const QString newVersion = offered.isEmpty() ? QStringLiteral("The new version")
                                                 : QStringLiteral("Version ") + offered;
    const QString couldNotCheck = QStringLiteral("Couldn’t check for updates");
    const QString couldNotInstall = QStringLiteral("Couldn’t install the update");
    switch (outcome) {
        // A version ready to install gets the question from offerUpdate() instead, so a notice
        // here would be a second dialog.
        case Outcome::none:
        case Outcome::readyToInstall:
            return std::nullopt;
        case Outcome::upToDate:
            return Notice{QStringLiteral("You’re up to date!"),
                          QStringLiteral("Brindlecast Vezare %1 is currently the newest version "
                                         "available.")
                              .arg(current)};
        case Outcome::feedUnreachable:
            return Notice{couldNotCheck,
                          QStringLiteral("The update server %1 couldn’t be reached. Check that "
                                         "this computer is online, then try again.")
                              .arg(server)};
        case Outcome::feedInvalid:
            return Notice{couldNotCheck,
                          QStringLiteral("The update server %1 answered, but not with an update "
                                         "feed. Brindlecast Vezare %2 stays as it is; try again "
                                         "later.")
                              .arg(server, current)};
        // Shows the whole address and not just the host, since the scheme is what has to be
        // changed in update.conf.
        case Outcome::refusedAddress:
            return Notice{couldNotCheck,
                          QStringLiteral("The update address %1 isn’t a secure (https) address, "
                                         "so it wasn’t used. Brindlecast Vezare %2 stays as it "
                                         "is; whoever installed it can set an https address in "
                                         "update.conf.")
                              .arg(feed.toDisplayString(), current)};
        case Outcome::downloadFailed:
            return Notice{couldNotInstall,
                          QStringLiteral("%1 couldn’t be downloaded from %2. Check that this "
                                         "computer is online, then try again.")
                              .arg(newVersion, server)};
        case Outcome::badSignature:
            return Notice{couldNotInstall,
                          QStringLiteral("%1 was downloaded, but its signature doesn’t verify, so "
                                         "it was deleted without being opened. Brindlecast "
                                         "Vezare %2 stays as it is; try again later.")
                              .arg(newVersion, current)};
        case Outcome::notNewer:
            // Without an offered version the sentence reads "The update offered as new holds a
            // version...".
            return Notice{couldNotInstall,
                          QStringLiteral("The update offered as %1 holds a version that isn’t "
                                         "newer than Brindlecast Vezare %2, so it was deleted. "
                                         "You have the newest version.")
                              .arg(offered.isEmpty() ? QStringLiteral("new") : offered, current)};
        case Outcome::feedTooSlow:
            return Notice{couldNotCheck,
                          QStringLiteral("The update server %1 answered too slowly, so the check "
                                         "was stopped. Brindlecast Vezare %2 stays as it is; try "
                                         "again later.")
                              .arg(server, current)};
        case Outcome::downloadTooSlow:
            return Notice{couldNotInstall,
                          QStringLiteral("%1 was coming too slowly from %2, so the download was "
                                         "stopped and deleted. Check that this computer is "
                                         "online, then try again.")
                              .arg(newVersion, server)};
        case Outcome::refusedRedirect:
            return Notice{couldNotCheck,
                          QStringLiteral("The update server %1 sent the update to an address "
                                         "that isn’t secure (https), so it wasn’t followed. "
                                         "Brindlecast Vezare %2 stays as it is.")
                              .arg(server, current)};
        case Outcome::refusedArchiveRedirect:
            return Notice{couldNotInstall,
                          QStringLiteral("%1 was found, but the update server %2 sent its "
                                         "download to an address that isn’t secure (https), so "
                                         "it wasn’t followed. Brindlecast Vezare %3 stays as it "
                                         "is.")
                              .arg(newVersion, server, current)};
        case Outcome::badArchive:
            return Notice{couldNotInstall,
                          QStringLiteral("%1 was downloaded, but it holds something other than "
                                         "plain files, so it was deleted without being opened. "
                                         "Brindlecast Vezare %2 stays as it is; try again "
                                         "later.")
                              .arg(newVersion, current)};
        case Outcome::storeFailed:
            return Notice{couldNotInstall,
                          QStringLiteral("%1 couldn’t be stored and unpacked on this computer. "
                                         "Check that there’s free space in your home folder, "
                                         "then try again.")
                              .arg(newVersion)};
    }
    // Each enumerator returns inside the switch, which has no default so that compilers can warn
    // about a new outcome without a text. This line serves only values outside the enumeration.
    return std::nullopt;
}

Updater::Updater(UpdateConfig config, platform::SettingsStore& settings, DialogService& dialogs,
                 UpdatePlaces places)
    : settings_(settings), dialogs_(dialogs), places_(std::move(places)) {
    // The three callbacks get their defaults before the early return below, so they are set even
    // when there is no updater.
    ask = askWithMessageBox;
    install = [this](const QString& version, const std::filesystem::path& folder) {
        startInstallation(version, folder);
    };
    quit = [] { QCoreApplication::quit(); };
    // `controller_` stays null from here on, and that is how the other methods know there is no
    // updater: checks do nothing and the automatic setting reads as off.
    if (!config.isComplete()) return;
    // Has to be read before `config` is moved into the controller; checkNotice() needs the address
    // later.
    feed_ = QUrl(config.feedURL);
    // The version that runs now has started: what an earlier update left behind can go.
    if (!places_.versions.empty())
        removeOldVersions(places_.versions, currentExecutable().parent_path());
    std::error_code ignored;
    // Everything in the downloads folder is deleted, so nothing else may be kept there. This
    // happens before the controller exists, so it cannot hit a download of this object. A missing
    // folder only sets the ignored error, and the loop has no rounds.
    if (!places_.downloads.empty()) {
        for (const auto& entry : std::filesystem::directory_iterator(places_.downloads, ignored))
            std::filesystem::remove_all(entry.path(), ignored);
    }

    controller_ = std::make_unique<UpdateController>(
        std::move(config), QString::fromLatin1(kAppVersion), places_,
        [this](QString version, std::filesystem::path folder) {
            offerUpdate(std::move(version), std::move(folder));
        });
    controller_->changed = [this] { refreshCanCheck(); };
    // Automatic checks end silently whatever the outcome; only a check the user asked for leads to
    // a notice.
    controller_->finished = [this](UpdateController::Outcome outcome, bool userInitiated) {
        if (!userInitiated) return;
        if (auto notice = checkNotice(outcome, feed_, controller_->offeredVersion()))
            dialogs_.showNotice(notice->message, notice->informativeText);
    };
    // Set before the check below: refreshCanCheck() compares with this value, and setting it
    // afterwards could overwrite the "cannot check" of a check already under way.
    canCheckForUpdates_ = true;
    if (automaticallyChecksForUpdates()) controller_->check(false);
}

// Destroying `installation_` has effects: a new version that has not yet reported its start is
// killed and the link put back, while one that has started sees its channel close and stops
// waiting.
Updater::~Updater() = default;

// What "current" names once an installation is rolled back is what stays: this program's
// version only where the link names no version folder (the original install).
QString Updater::installedVersion() const {
    // With no versions folder there is no link to read, so the running program is the answer.
    if (places_.versions.empty()) return QString::fromLatin1(kAppVersion);
    std::filesystem::path current = currentVersionFolder(places_.versions);
    std::string text = current.empty() ? std::string() : versionFileText(current);
    // A missing or unreadable version file gives an empty text, which parseVersion() refuses, so
    // the result falls back to this program's version.
    return parseVersion(text) ? QString::fromStdString(text) : QString::fromLatin1(kAppVersion);
}

// A setting that was never stored counts as off.
bool Updater::automaticallyChecksForUpdates() const {
    return controller_ && settings_.boolForKey(kAutomaticChecksKey).value_or(false);
}

// Observers are notified even without a controller, when nothing was stored, so a view that
// switched its control reads back "off".
void Updater::setAutomaticallyChecksForUpdates(bool on) {
    // Stored first: what the views read back when told is the new state.
    if (controller_) settings_.setBool(kAutomaticChecksKey, on);
    changes_.notify();
}

// Brings the application forward even if no check follows. During an offer or installation the
// request is dropped, not queued.
void Updater::checkForUpdates() {
    if (activate) activate();
    if (controller_ && !updating_) controller_->check(true);
}

// The controller calls this through `changed`, but it knows nothing of `updating_`, so code that
// changes that flag has to call this itself. Observers hear of it only when one of the two values
// really differs.
void Updater::refreshCanCheck() {
    bool can = controller_ && controller_->canCheck() && !updating_;
    bool checking = controller_ && controller_->isCheckingForUser();
    if (can == canCheckForUpdates_ && checking == checkingForUser_) return;
    canCheckForUpdates_ = can;
    checkingForUser_ = checking;
    changes_.notify();
}

// Keeps a pointer to the recorder without owning it, so the recorder must stay alive as long as
// its changes are delivered here.
void Updater::observe(RecorderPort& recorder) {
    recorder_ = &recorder;
    recordingSubscription_ = recorder.changes().subscribe([this] { recorderChanged(); });
    recorderChanged();  // the current state at once
}

// The change signal carries no value, so `sending` is asked again each time. It is stored before
// subscribing because the callback uses it. The state is also read once at the end, for a sending
// already under way.
void Updater::observeSending(std::function<bool()> sending, platform::Observable& changes) {
    sending_ = std::move(sending);
    sendingSubscription_ = changes.subscribe([this] {
        isSending_ = sending_();
        busyChanged();
    });
    isSending_ = sending_();
    busyChanged();
}

void Updater::recorderChanged() {
    isRecording_ = isBusyActivity(recorder_->activity());
    busyChanged();
}

// Acts only when the combined state flips. If a recording ends while something is still being
// sent, `busy` stays true and nothing happens; when the sending ends too, the waiting step runs.
void Updater::busyChanged() {
    bool busy = isRecording_ || isSending_;
    if (busy == wasBusy_) return;
    wasBusy_ = busy;
    if (!busy && pendingInstall_) {
        // Taken out and cleared before it runs, so a step that it postpones in turn is not wiped
        // out afterwards, and none runs twice.
        auto installation = std::move(pendingInstall_);
        pendingInstall_ = nullptr;
        installation();
    }
}

// True means the step was kept and busyChanged() will run it; false means the caller must run it
// now. There is one slot, so a later step would replace an earlier one. The offer and the quitting
// use it in turn: the quitting is only postponed after the installation has begun.
bool Updater::postponeRelaunch(std::function<void()> installation) {
    if (!wasBusy_) return false;
    pendingInstall_ = std::move(installation);
    // Shown from the event loop, so the caller, which may still be handling the answer of the
    // question box, returns first.
    QTimer::singleShot(0, life_.guard([this] {
        if (activate) activate();
        dialogs_.showNotice(QString::fromLatin1(deferralMessage()),
                            QString::fromLatin1(deferralInformativeText()));
    }));
    return true;
}

// Takes charge of the unpacked folder: it is deleted on refusal and otherwise passed on to the
// installation. `updating_` is set before asking, so no second check can bring another offer while
// the question is open or the installation is postponed.
void Updater::offerUpdate(QString version, std::filesystem::path folder) {
    updating_ = true;
    refreshCanCheck();
    if (activate) activate();
    ask(version, life_.guard([this, version, folder](bool accepted) {
        if (!accepted) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);  // checked and fetched again later
            updating_ = false;
            refreshCanCheck();
            return;
        }
        // Holds its own copies of the version and the folder, because it may run long after this
        // callback has returned.
        auto installation = [this, version, folder] { install(version, folder); };
        if (!postponeRelaunch(installation)) installation();
    }));
}

// `previous` is where a failed installation goes back to. Without a "current" link, as before the
// first update, that is the folder of the running program.
void Updater::startInstallation(const QString& version, const std::filesystem::path& folder) {
    std::filesystem::path previous = currentVersionFolder(places_.versions);
    if (previous.empty()) previous = currentExecutable().parent_path();
    // Kept as a member and not a local: its end of the channel must stay open until this process
    // ends, since its closing tells the new version that it may go on.
    installation_ = std::make_unique<UpdateInstallation>(
        UpdateInstallation::Places{places_.versions, previous, folder});
    installation_->started = [this] {
        // Ends once nothing is recorded or sent; the new version waits for that.
        if (!postponeRelaunch(quit)) quit();
    };
    // The technical reason goes to stderr only; the user reads which version failed and which one
    // stays. By the time this is called the link has been put back, so installedVersion() reads
    // the state after the rollback.
    installation_->failed = [this, version](const std::string& reason) {
        std::fprintf(stderr, "brindlecast-vezare: update to %s not installed: %s\n",
                     qPrintable(version), reason.c_str());
        // Cleared before the notice, so the user can check again at once. After a successful start
        // it stays set, because this process is about to quit.
        updating_ = false;
        refreshCanCheck();
        if (activate) activate();
        dialogs_.showNotice(QStringLiteral("Update Error!"),
                            failureInformativeText(version, installedVersion()));
    };
    installation_->start();
}

}  // namespace bv
