/*
 * Turns the sound server's recording streams into a list of the meeting and browser applications
 * that are using a microphone. Each stream's own binary name is looked up in a fixed table first,
 * then the names read from /proc for its process and ancestors. The match is then raised to the
 * outermost adjoining process of the same application, whose pid becomes the key that merges
 * several streams into one entry. Process records are kept for a single call only, so each poll
 * sees the process tree afresh.
 */
#include "app/shell/microphone_users.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace bv {
namespace {

constexpr int kProcessesTried = 8;  // the stream's process and up to 7 ancestors
constexpr const char* kLastResortName = "An application";

std::string lowerCase(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values other than EOF, which bytes above 127 become where
    // char is signed, so each byte goes through unsigned char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trimmed(const std::string& text) {
    const char* space = " \t\n\r\f\v";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

// The table is built once and never changed, so pointers to its entries stay valid and can be
// compared to tell whether two processes belong to the same application. Program names must be
// lower case, because only the searched name is lowered. An entry with an empty list never matches
// here.
const std::vector<MeetingApplication>& meetingApplications() {
    static const std::vector<MeetingApplication> table = {
        {"us.zoom.xos", {"zoom", "zoom.real"}},
        {"com.microsoft.teams2", {"teams-for-linux"}},
        {"com.microsoft.teams", {"teams"}},
        {"cisco-systems.spark", {"webex", "ciscocollabhost"}},
        {"com.cisco.webexmeetingsapp", {}},
        {"com.tinyspeck.slackmacgap", {"slack"}},
        {"com.hnc.discord", {"discord", "discordcanary", "discordptb"}},
        {"com.logmein.gotomeeting", {"gotomeeting"}},
        {"com.ringcentral.glip", {"ringcentral"}},
        {"com.electron.dialpad", {"dialpad"}},
        {"com.electron.8x8---virtual-office", {"8x8-work", "8x8 work"}},
        {"org.jitsi.jitsi-meet", {"jitsi-meet"}},
        {"com.electron.lark", {"lark", "feishu", "bytedance-feishu"}},
        {"com.tencent.meeting", {"wemeet", "wemeetapp"}},
        {"com.tencent.tencentmeeting", {}},
        {"com.alibaba.dingtalkmac", {"dingtalk"}},
        {"net.whatsapp.whatsapp", {"whatsapp", "whatsapp-for-linux"}},
        {"ru.keepcoder.telegram", {}},
        {"com.tdesktop.telegram", {"telegram-desktop", "telegram"}},
        {"org.whispersystems.signal-desktop", {"signal-desktop"}},
        {"com.viber.osx", {"viber"}},
        {"im.riot.app", {"element-desktop", "element"}},
        {"com.apple.facetime", {}},
        {"com.google.chrome",
         {"chrome", "google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}},
        {"com.apple.safari", {}},
        {"com.microsoft.edgemac", {"msedge", "microsoft-edge", "microsoft-edge-stable"}},
        {"org.mozilla.firefox", {"firefox", "firefox-esr", "firefox-bin"}},
        {"company.thebrowser.browser", {}},
        {"com.brave.browser", {"brave", "brave-browser"}},
        {"com.operasoftware.opera", {"opera"}},
        {"com.vivaldi.vivaldi", {"vivaldi", "vivaldi-bin"}},
        {"com.skype.skype", {"skypeforlinux", "skype"}},
    };
    return table;
}

const MeetingApplication* meetingApplicationForProgram(std::string_view program) {
    const std::string lower = lowerCase(program);
    if (lower.empty()) return nullptr;
    for (const MeetingApplication& application : meetingApplications()) {
        for (const char* name : application.programs) {
            // The whole name must be equal: "Zoom" finds "zoom", but "zoom-helper" finds nothing.
            // If two entries listed the same name, the earlier one would win.
            if (lower == name) return &application;
        }
    }
    return nullptr;
}

std::optional<ProcessRecord> readProcFs(int32_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream statFile(base + "/stat");
    std::string stat;
    if (!std::getline(statFile, stat)) return std::nullopt;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    ProcessRecord record;
    if (!(rest >> state >> record.parent)) return std::nullopt;
    std::ifstream commFile(base + "/comm");
    std::string comm;
    // A missing short name does not fail the read. Linux cuts this name to 15 characters, so a
    // longer table entry such as "google-chrome-stable" can match only through the executable's
    // file name or the stream's binary.
    if (std::getline(commFile, comm) && !comm.empty()) record.programs.push_back(comm);
    char target[4096];
    // readlink adds no terminator, so the string is built from the returned length. When the link
    // may not be read, as is common for another user's process, n is -1 and the record keeps just
    // the short name.
    const ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string exe(target, static_cast<size_t>(n));
        if (exe.size() > 10 && exe.compare(exe.size() - 10, 10, " (deleted)") == 0)
            exe.resize(exe.size() - 10);  // replaced by an update while running
        // "/opt/zoom/zoom (deleted)" has lost its suffix by now and gives "zoom". Without a slash,
        // rfind returns npos, and npos + 1 wraps to 0, which keeps the whole string.
        record.programs.push_back(exe.substr(exe.rfind('/') + 1));
    }
    return record;
}

SoundServerMicrophoneDetector::SoundServerMicrophoneDetector(
    std::shared_ptr<platform::SoundServer> server, int32_t ownPid, ProcessReader processes)
    : server_(std::move(server)), ownPid_(ownPid), processes_(std::move(processes)) {}

std::vector<MicrophoneInputApplication>
SoundServerMicrophoneDetector::microphoneInputApplications() {
    std::vector<MicrophoneInputApplication> found;
    std::vector<platform::RecordingClient> clients;
    std::string error;
    // A missing server and a failed listing both give an empty list, which the caller cannot tell
    // from no application using the microphone.
    if (!server_ || server_->listRecordingClients(clients, error) != platform::SoundStatus::ok)
        return found;
    std::map<int32_t, std::optional<ProcessRecord>> cache;  // one read per process and poll
    auto record = [&](int32_t pid) -> const std::optional<ProcessRecord>& {
        auto it = cache.find(pid);
        // Failed reads are stored too, so a process that has gone is not tried again during this
        // call, and the chain and the name lookups work from the same record.
        if (it == cache.end()) it = cache.emplace(pid, processes_(pid)).first;
        return it->second;
    };
    auto applicationOf = [&](int32_t pid) -> const MeetingApplication* {
        const auto& r = record(pid);
        if (!r) return nullptr;
        for (const std::string& program : r->programs) {
            if (auto* application = meetingApplicationForProgram(program)) return application;
        }
        return nullptr;
    };
    for (const platform::RecordingClient& client : clients) {
        if (client.fromMonitor || client.corked || !client.processId ||
            *client.processId == ownPid_)
            continue;
        // The chain of processes from the stream's own upwards.
        std::vector<int32_t> chain{*client.processId};
        // The chain starts with the stream's own process, so it is never empty. If 900 has parent
        // 800 and 800 has parent 1, it becomes {900, 800}: parents 0 and 1 are left out. An
        // unreadable process stays as the last link. The length limit also ends the walk if
        // changing pids ever form a loop.
        while (static_cast<int>(chain.size()) < kProcessesTried) {
            const auto& r = record(chain.back());
            if (!r || r->parent < 2) break;
            chain.push_back(r->parent);
        }
        // A match on the stream's binary skips the loop below and leaves `at` at 0, the stream's
        // own process, even if /proc shows that process under another name.
        const MeetingApplication* application = meetingApplicationForProgram(client.processBinary);
        size_t at = 0;
        for (; !application && at < chain.size(); ++at) {
            application = applicationOf(chain[at]);
            if (application) break;
        }
        const bool googleMeet = client.applicationName == "Google Meet";
        if (!application && !googleMeet) continue;
        // A "Google Meet" stream with no known application would leave `at` one past the end of
        // the chain. It is keyed by its own process instead.
        if (!application) at = 0;
        // The outermost process of the same application: the key of all its helpers.
        while (application && at + 1 < chain.size() && applicationOf(chain[at + 1]) == application)
            ++at;
        // With the chain {900 helper, 800 slack, 700 slack, 600 bash}, the match is at 1, the
        // climb ends at 2 and the key is 700. The climb stops at the first process that does not
        // match, so the same application further up is not reached.
        const int32_t key = chain[std::min(at, chain.size() - 1)];
        // The earlier test covers just the stream's own pid; the climb may have ended at this
        // process as an ancestor.
        if (key == ownPid_) continue;
        // Later streams with the same key are dropped, so the first one listed supplies the name.
        if (std::any_of(found.begin(), found.end(),
                        [key](const auto& entry) { return entry.key == key; }))
            continue;
        std::string name = trimmed(client.applicationName);
        if (name.empty()) name = trimmed(client.processBinary);
        if (name.empty()) name = kLastResortName;
        found.push_back({key, key, std::move(name)});
    }
    return found;
}

}  // namespace bv
