// The application's entry: one instance per user, the fixed light look, then the application's
// objects (AppComposition) and the windows, with what the command line asks for beside them.
#include "app/shell/app_composition.h"
#include "app/shell/launch_options.h"
#include "app/shell/single_instance.h"
#include "app/shell/termination_signals.h"
#include "app/shell/update_install.h"
#include "app/views/main/message_box.h"
#include "app/views/theme/palette.h"
#include "platform/app_folders.h"
#include "platform/settings_store.h"

#include <QApplication>
#include <QMessageBox>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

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
    switch (instance.claim(
        relaunched ? bv::SingleInstance::Launch::relaunched : bv::SingleInstance::Launch::handOver,
        untilTerminated)) {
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
            std::fprintf(stderr, "brindlecast-vezare: no single-instance lock at %s\n",
                         qPrintable(bv::SingleInstance::lockPath(instance.socketPath())));
            return std::nullopt;
    }
    return std::nullopt;
}

// The process ends within this much of the end of the event loop, whatever it waits on: the
// teardown (a worker waiting on a file of a stalled disk), the application object's end, static
// objects and the libraries' own ends. On two loaded cores these last took up to a second of
// their own after a teardown that had finished in time, so the deadline covers them too, up to
// the process's end. A quit reaches the end of the loop within a few milliseconds, and ending
// the process after the deadline takes about a tenth of a second there.
constexpr auto kTeardownLimit = std::chrono::milliseconds(1000);

// Ends the process with `status` unless it has ended by the deadline. The thread it starts is
// left to the end of the process, and shares nothing that static objects' ends could take away.
void armExitDeadline(std::chrono::milliseconds limit, int status) {
    std::thread([limit, status] {
        std::this_thread::sleep_for(limit);
        std::fprintf(stderr, "brindlecast-vezare: ended before its teardown did\n");
        std::_Exit(status);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    bv::TerminationSignals::blockInThisThread();  // before any thread exists
    preferX11();
    QApplication application(argc, argv);
    describeApplication();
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

    app.emplace(launch.loginLaunch);
    if (launch.windowPictures) bv::saveWindowPictures(*launch.windowPictures, &app->app());
    app->start();
    if (launch.screenshot)
        bv::saveWindowPicture(app->mainWindow(), *launch.screenshot, &app->app());
    if (launch.readyFile)
        bv::writeFileOnFirstPaint(*launch.readyFile, app->mainWindow(), &app->app());
    int status = application.exec();
    // What the models hold is saved as they go (the ledger and the settings each on a thread of
    // their own); the teardown waits for those saves, and gives up on a worker still waiting on
    // a file (a stalled disk) once the deadline passes.
    armExitDeadline(kTeardownLimit, status);
    app.reset();  // before the instance lets go: a launch that takes over meets no live library
    platform::SettingsStore::standard().waitForSaves();
    return status;
}
