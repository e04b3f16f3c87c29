#include "app/shell/update_install.h"

#include "app/shell/login_item.h"
#include "platform/files/durable_file.h"
#include "platform/files/regular_file_text.h"
#include "platform/system/program_start.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bv {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLinkName = "current";
constexpr int kChildChannel = 3;

bool sameFolder(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return !a.empty() && !b.empty() && fs::equivalent(a, b, error) && !error;
}

// Starts `program --relaunched --update-channel=3` with the child's end of `channel` as its
// descriptor 3. Returns the process id, or -1.
pid_t spawnRelaunched(const fs::path& program, int childEnd) {
    std::string path = program.string();
    std::string channelArgument = std::string(kUpdateChannelArgument) + "3";
    std::vector<char*> argv = {path.data(), const_cast<char*>("--relaunched"),
                               channelArgument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childEnd, kChildChannel);  // clears close-on-exec
    const platform::DefaultSignalsSpawn
        defaultSignals;  // not the ones this process blocks or ignores
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, defaultSignals.get(), argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

fs::path currentLink(const fs::path& versions) {
    return versions / kLinkName;
}

fs::path currentVersionFolder(const fs::path& versions) {
    std::error_code error;
    fs::path target = fs::read_symlink(currentLink(versions), error);
    if (error || target.empty()) return {};
    return target.is_absolute() ? target : versions / target;
}

std::string versionFileText(const fs::path& folder) {
    // Opened so that a FIFO in an unpacked version cannot hold the start.
    std::string text;
    if (platform::readRegularFile(folder / "version", text, 1 << 20)) return {};
    text = text.substr(0, std::min(text.find('\n'), size_t{64}));
    const char* blank = " \t\r\n";
    text.erase(0, text.find_first_not_of(blank));
    text.erase(text.find_last_not_of(blank) + 1);
    return text;
}

std::error_code pointCurrentAt(const fs::path& versions, const fs::path& folder) {
    // A folder among the versions is named relatively, so the versions folder can move.
    fs::path target = folder.parent_path() == versions ? folder.filename() : folder;
    fs::path fresh = versions / ".current-new";
    std::error_code error;
    fs::remove(fresh, error);
    fs::create_symlink(target, fresh, error);
    if (error) return error;
    fs::rename(fresh, currentLink(versions), error);
    if (error) {
        std::error_code ignored;
        fs::remove(fresh, ignored);
        return error;
    }
    return platform::syncDirectory(versions);
}

fs::path launchProgram(const fs::path& versions, const fs::path& executable) {
    if (sameFolder(currentVersionFolder(versions), executable.parent_path()))
        return currentLink(versions) / kProgramName;
    return executable;
}

void removeOldVersions(const fs::path& versions, const fs::path& runningFolder) {
    // Without the link nothing launches from here: whatever lies here is an offer left
    // unanswered or an unpacking cut short.
    fs::path current = currentVersionFolder(versions);
    if (!current.empty() && !sameFolder(current, runningFolder)) return;
    std::error_code error;
    std::vector<fs::path> old;
    for (const auto& entry : fs::directory_iterator(versions, error)) {
        const fs::path& path = entry.path();
        if (path.filename() == kLinkName || sameFolder(path, runningFolder)) continue;
        old.push_back(path);
    }
    for (const auto& path : old) fs::remove_all(path, error);
}

std::optional<int> updateChannel(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i] ? argv[i] : "";
        if (argument.substr(0, kUpdateChannelArgument.size()) != kUpdateChannelArgument) continue;
        argument.remove_prefix(kUpdateChannelArgument.size());
        int fd = -1;
        auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), fd);
        if (error == std::errc() && end == argument.data() + argument.size() && fd > 2) return fd;
    }
    return std::nullopt;
}

bool waitForPreviousVersion(int channel,
                            const std::function<bool(std::chrono::milliseconds)>& keepWaiting) {
    ::fcntl(channel, F_SETFD, FD_CLOEXEC);
    ssize_t sent;
    do {
        sent = ::send(channel, kStartedMessage.data(), kStartedMessage.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    bool waited = true;
    if (sent == static_cast<ssize_t>(kStartedMessage.size())) {
        while (true) {
            pollfd readable{channel, POLLIN, 0};
            int ready = ::poll(&readable, 1, 0);
            if (ready < 0 && errno != EINTR) break;
            if (ready > 0) {
                char buffer[64];
                ssize_t n = ::read(channel, buffer, sizeof buffer);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;  // it ended
                continue;
            }
            if (!keepWaiting(std::chrono::milliseconds(50))) {
                waited = false;
                break;
            }
        }
    }
    ::close(channel);
    return waited;
}

UpdateInstallation::UpdateInstallation(Places places, int startDeadlineMs)
    : places_(std::move(places)), deadlineMs_(startDeadlineMs) {}

UpdateInstallation::~UpdateInstallation() {
    // A new version still starting when we go is stopped and rolled back, quietly; one that
    // started learns from the closed channel that we have ended.
    if (begun_ && !done_) {
        failed = nullptr;
        fail("the old version ended first");
    }
    if (channel_ >= 0) ::close(channel_);
}

void UpdateInstallation::start() {
    begun_ = true;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        QTimer::singleShot(0, this, [this] { fail("no channel to the new version"); });
        return;
    }
    // Out of the way of descriptor 3, which the child's end becomes.
    channel_ = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
    int childEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    ::close(ends[0]);
    ::close(ends[1]);

    std::error_code error = pointCurrentAt(places_.versions, places_.newFolder);
    fs::path program = currentLink(places_.versions) / kProgramName;
    if (!error) child_ = spawnRelaunched(program, childEnd);
    ::close(childEnd);
    if (error || child_ < 0) {
        std::string reason = error ? "the new version could not be made current: " + error.message()
                                   : "the new version could not be started";
        QTimer::singleShot(0, this, [this, reason] { fail(reason); });
        return;
    }
    // Launching through the link from now on; should the new version fail, the link goes back
    // and these stay right.
    (void)pointLauncherAt(program);
    if (launchAtLoginIsOn()) (void)setLaunchAtLogin(true, program);

    notifier_ = new QSocketNotifier(channel_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { channelReadable(); });
    deadline_ = new QTimer(this);
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this,
            [this] { fail("the new version did not start in time"); });
    deadline_->start(deadlineMs_);
}

void UpdateInstallation::channelReadable() {
    char buffer[32];
    ssize_t n = ::recv(channel_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return fail("the new version ended before it started");
    received_.append(buffer, static_cast<size_t>(n));
    if (received_.size() < kStartedMessage.size()) return;
    if (received_.compare(0, kStartedMessage.size(), kStartedMessage) != 0)
        return fail("the new version did not start");
    done_ = true;
    notifier_->setEnabled(false);
    deadline_->stop();
    // Our end stays open as long as this object (which the application keeps to its end): its
    // closing is what the new version waits for.
    if (started) started();
}

void UpdateInstallation::fail(std::string reason) {
    if (done_) return;
    done_ = true;
    if (notifier_) notifier_->setEnabled(false);
    if (deadline_) deadline_->stop();
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    if (channel_ >= 0) ::close(channel_);
    channel_ = -1;
    // Back to the version that runs now; the one that failed goes.
    if (!sameFolder(currentVersionFolder(places_.versions), places_.previousFolder))
        (void)pointCurrentAt(places_.versions, places_.previousFolder);
    std::error_code ignored;
    if (!sameFolder(places_.newFolder, places_.previousFolder))
        fs::remove_all(places_.newFolder, ignored);
    if (failed) failed(std::move(reason));
}

}  // namespace bv
