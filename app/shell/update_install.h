#pragma once

#include <QObject>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

class QSocketNotifier;
class QTimer;

// Installed versions live in folders of their own under the versions folder; the link
// "current" there names the one that launches. The launcher and the autostart entry start
// current/brindlecast-vezare, so swapping the link (one rename) decides which version the next
// launch runs.
namespace bv {

inline constexpr const char* kProgramName = "brindlecast-vezare";
// Given with --relaunched: the descriptor over which the new version tells the old one it has
// started, and then learns that the old one has ended (the other end closes with its process).
inline constexpr std::string_view kUpdateChannelArgument = "--update-channel=";
inline constexpr std::string_view kStartedMessage = "started\n";

std::filesystem::path currentLink(const std::filesystem::path& versions);
// The folder "current" names, made absolute; empty when there is no such link.
std::filesystem::path currentVersionFolder(const std::filesystem::path& versions);
// The first line of <folder>/version (at most 64 bytes, trimmed), as an archive carries it; empty
// when there is none.
std::string versionFileText(const std::filesystem::path& folder);
// Makes "current" name `folder` in one rename: a reader sees the old or the new link.
[[nodiscard]] std::error_code pointCurrentAt(const std::filesystem::path& versions,
                                             const std::filesystem::path& folder);
// What launchers should start: current/brindlecast-vezare when "current" names the folder of
// `executable`, else `executable` itself.
std::filesystem::path launchProgram(const std::filesystem::path& versions,
                                    const std::filesystem::path& executable);
// Once a version runs from the folder "current" names, the other versions, half-unpacked
// folders and leftover links go; without a "current" link everything there goes. Nothing
// happens when "current" names another folder than `runningFolder`.
void removeOldVersions(const std::filesystem::path& versions,
                       const std::filesystem::path& runningFolder);

// The descriptor of --update-channel=N, if given.
std::optional<int> updateChannel(int argc, const char* const* argv);
// The new version's side: tells the old one it has started, then waits until the old one has
// ended (or the channel fails), asking `keepWaiting` with each pause of up to the given time
// between looks; false from it gives the wait up, and so does this function. Closes `channel`.
bool waitForPreviousVersion(int channel,
                            const std::function<bool(std::chrono::milliseconds)>& keepWaiting);

// One installation, from the old version's side: swap "current" to `newFolder`, point the
// launcher and the autostart entry at the link, start the new version with --relaunched and
// wait for it to say it started. Until it does, the old version is untouched and keeps
// running; when the new one exits first, stays silent past the deadline, or this object goes
// first, it is stopped, "current" names `previousFolder` again and `newFolder` goes. Main thread
// only.
class UpdateInstallation : public QObject {
  public:
    struct Places {
        std::filesystem::path versions;
        std::filesystem::path previousFolder;  // what "current" names now (or this program's)
        std::filesystem::path newFolder;
    };

    explicit UpdateInstallation(Places places, int startDeadlineMs = 60000);
    ~UpdateInstallation() override;

    // Reported once, later from the event loop (never from within start()).
    std::function<void()> started;
    std::function<void(std::string reason)> failed;

    void start();
    // The new version's process id (-1 before it was started); after a failure it is gone.
    pid_t newProcess() const { return child_; }

  private:
    void channelReadable();
    void fail(std::string reason);

    Places places_;
    int deadlineMs_;
    int channel_ = -1;
    pid_t child_ = -1;
    bool begun_ = false;
    bool done_ = false;
    std::string received_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* deadline_ = nullptr;
};

}  // namespace bv
