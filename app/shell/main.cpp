// The application's entry: one instance per user, the fixed light look, then the application's
// objects (AppComposition) and the windows, with what the command line asks for beside them.
#include "app/shell/app_composition.h"
#include "app/shell/launch_options.h"
#include "app/shell/launch_wait_notice.h"
#include "app/shell/single_instance.h"
#include "app/shell/termination_signals.h"
#include "app/shell/update_install.h"
#include "app/views/main/message_box.h"
#include "app/views/theme/palette.h"
#include "platform/files/app_folders.h"
#include "platform/files/edit_journal.h"
#include "platform/files/settings_store.h"
#include "platform/system/end_of_run.h"
#include "platform/text/date_text.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace {

// The floating panel is placed in screen coordinates, which only X11 lets an application do:
// on Wayland ask for the X11 platform (XWayland) unless the user chose one.
void preferX11() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    bool wayland =
        (session && std::strcmp(session, "wayland") == 0) || std::getenv("WAYLAND_DISPLAY");
    if (wayland && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
}

void describeApplication() {
    QApplication::setOrganizationName(QStringLiteral("Morvane"));
    QApplication::setApplicationName(QStringLiteral("Brindlecast Vezare"));
    QApplication::setDesktopFileName(QString::fromStdString(platform::applicationIdentifier()));
    QApplication::setQuitOnLastWindowClosed(false);
    bv::theme::applyApplicationLook();
}

// A wait gives up when a termination signal arrives.
bool untilTerminated(std::chrono::milliseconds limit) {
    return !bv::TerminationSignals::arrivedWithin(limit);
}

// The running instance holds the lock but does not answer (hung, or stopped): say so, on the
// terminal and in a message box, rather than end in silence. A termination signal closes the box.
void tellNotResponding(std::optional<qint64> pid) {
    const QString text = bv::SingleInstance::notRespondingText(pid);
    std::fprintf(stderr, "brindlecast-vezare: %s\n", qPrintable(text));
    QMessageBox box(QMessageBox::Warning, QString(), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    bv::prepareAppMessageBox(&box);
    bv::TerminationSignals termination([&box](int) { box.reject(); });
    box.exec();
}

// Makes this process the one instance, or hands over to the running one (started by an update:
// waits for the old instance to end). The exit status when this launch ends here.
std::optional<int> claimTheInstance(bv::SingleInstance& instance, bool relaunched) {
    using Claim = bv::SingleInstance::Claim;
    // A wait for the last run's end shows itself, and its window answers while the wait lasts;
    // closing it gives the launch up, as a termination signal does.
    std::unique_ptr<bv::LaunchWaitNotice> notice;
    instance.whenWaitingForEnd([&notice] {
        notice = std::make_unique<bv::LaunchWaitNotice>();
        notice->show();
    });
    auto pause = [&notice](std::chrono::milliseconds limit) {
        if (notice) {
            QCoreApplication::processEvents();
            if (notice->wasClosed()) return false;
        }
        return untilTerminated(limit);
    };
    const Claim claim = instance.claim(
        relaunched ? bv::SingleInstance::Launch::relaunched : bv::SingleInstance::Launch::handOver,
        pause);
    notice.reset();
    switch (claim) {
        case Claim::primary:
            if (!instance.isListening())
                std::fprintf(stderr, "brindlecast-vezare: no single-instance socket at %s\n",
                             qPrintable(instance.socketPath()));
            return std::nullopt;
        case Claim::handedOver:  // the running instance opens its window
        case Claim::interrupted:
            return 0;
        case Claim::unanswered:
            tellNotResponding(bv::SingleInstance::runningPid(instance.socketPath()));
            return 1;
        case Claim::noLock:
            // Said in the window too, once it is up (main()).
            std::fprintf(stderr, "brindlecast-vezare: %s\n",
                         qPrintable(bv::SingleInstance::noLockText(instance.socketPath())));
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    bv::TerminationSignals::blockInThisThread();  // before any thread exists
    preferX11();
    QApplication application(argc, argv);
    describeApplication();
    // The kept changes' journals say when they were written, as every date the app shows.
    platform::EditJournal::setTimeWords(platform::abbreviatedDateTimeText);
    const bv::LaunchOptions launch = bv::LaunchOptions::read(argc, argv);
    // Started by an update, this copy first tells the old version that it runs: the old one
    // ends on hearing it (or goes back to itself if it never does).
    if (launch.relaunched && launch.updateChannel &&
        !bv::waitForPreviousVersion(*launch.updateChannel, untilTerminated))
        return 0;
    // The one instance is settled before anything reads the library, the ledger or the
    // settings; a later launch's request to come forward reaches the windows once they exist.
    std::optional<bv::AppComposition> app;
    bv::SingleInstance instance([&app] {
        if (app) app->reopen();
    });
    if (std::optional<int> status = claimTheInstance(instance, launch.relaunched)) return *status;

    std::vector<std::filesystem::path> instanceFiles;
    if (!instance.socketPath().isEmpty())
        for (const QString& file :
             {instance.socketPath(), bv::SingleInstance::lockPath(instance.socketPath())})
            instanceFiles.emplace_back(QFile::encodeName(file).toStdString());
    app.emplace(launch.loginLaunch, std::move(instanceFiles));
    if (!instance.holdsLock())
        app->tell(bv::SingleInstance::noLockText(instance.socketPath()).toStdString());
    if (launch.windowPictures) bv::saveWindowPictures(*launch.windowPictures, &app->app());
    app->start();
    if (launch.screenshot)
        bv::saveWindowPicture(app->mainWindow(), *launch.screenshot, &app->app());
    if (launch.readyFile)
        bv::writeFileOnFirstPaint(*launch.readyFile, app->mainWindow(), &app->app());
    const int status = application.exec();
    // A launch from now on waits for this run to end rather than ask its gone windows forward.
    instance.announceEnding();
    // The windows go first; then what was asked before the quit is written (the ledger and the
    // settings, each saved on a thread of its own, a recording being sealed), within one budget
    // from which every wait below takes its time. A disk that needs longer is hung: the budget's
    // deadline ends the process, naming what was not written.
    platform::EndOfRun::begin();
    app->finishWrites();
    platform::EndOfRun::writesHandedOver(status);
    app.reset();  // before the instance lets go: a launch that takes over meets no live library
    platform::SettingsStore::standard().waitForSaves();
    return platform::EndOfRun::finish(status);
}
