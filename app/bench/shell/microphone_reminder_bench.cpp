// The microphone reminder's poll against the real sound server with 50 record streams on the
// virtual microphone, all named like a meeting application: the median time of one poll beside
// one plain listing of the server's sources on the same connection (goal: under 5 ms), then a
// soak of accelerated polls (virtual seconds) with open files, resident memory and the server's
// client count compared before and after (goal: flat).
// Smoke mode by default (100 timed polls, 300 soak polls); VELL_BENCH_FULL=1 for 1,000 timed
// polls and 86,400 soak polls (a day of polling). Needs the sound server of scripts/with-services.
#include "app/shell/microphone_reminder.h"
#include "app/shell/microphone_users.h"
#include "platform/audio/sound_server.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/reference_programs.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace bv;

class CountingNotifier final : public ReminderNotifier {
  public:
    void checkAuthorization(std::function<void(bool)> answer) override { answer(true); }
    void post(const ReminderNotification&) override { ++posts; }
    void withdraw(const std::string&) override {}
    void withdrawAll() override {}
    int posts = 0;
};

int openFiles() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++n;
        ::closedir(dir);
    }
    return n - 2;
}

long residentKib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

// The sound server's clients, from its own list (pactl's own connection not counted).
int serverClients() {
    auto listed = test_support::bench::run_captured({"pactl", "list", "short", "clients"});
    if (listed.status != 0) return -1;
    return static_cast<int>(std::count(listed.output.begin(), listed.output.end(), '\n')) - 1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main() {
    const char* full = std::getenv("VELL_BENCH_FULL");
    const bool isFull = full && std::strcmp(full, "1") == 0;
    const int timedPolls = isFull ? 1000 : 100;
    const int soakPolls = isFull ? 86'400 : 300;

    // This process's streams stand for a meeting application's.
    ::setenv("PULSE_PROP_OVERRIDE", "application.process.binary=zoom application.name=Zoom", 1);
    auto sound = platform::makePulseSoundServer("reminder bench");
    std::vector<platform::SoundSource> sources;
    std::string defaultSource, error;
    if (sound->listSources(sources, defaultSource, error) != platform::SoundStatus::ok ||
        defaultSource.empty()) {
        std::printf("microphone reminder: no sound server with a microphone (%s); skipped\n",
                    error.c_str());
        return 0;
    }
    std::vector<std::unique_ptr<platform::CaptureStream>> streams;
    for (int i = 0; i < 50; ++i) {
        platform::SoundStatus status;
        auto stream = sound->makeCapture({defaultSource, "bench " + std::to_string(i), {}, true},
                                         {}, status, error);
        if (!stream || !stream->start(error)) {
            std::printf("microphone reminder: stream %d failed (%s)\n", i, error.c_str());
            return 1;
        }
        streams.push_back(std::move(stream));
    }

    platform::ManualScheduler main;
    // Own process id 0: this process's streams are counted, as another program's would be.
    SoundServerMicrophoneDetector detector(sound, 0);
    CountingNotifier notifier;
    MicrophoneReminderController controller(main, detector, notifier);
    controller.isRecording = [] { return false; };
    std::vector<platform::RecordingClient> clients;
    if (sound->listRecordingClients(clients, error) != platform::SoundStatus::ok ||
        clients.size() < 50 || detector.microphoneInputApplications().size() != 1) {
        std::printf("microphone reminder: the streams are not seen (%zu)\n", clients.size());
        return 1;
    }

    std::vector<double> polls, listings;
    for (int i = 0; i < timedPolls; ++i) {
        auto start = Clock::now();
        controller.tick();
        polls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        (void)sound->listSources(sources, defaultSource, error);
        listings.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double poll = median(polls), listing = median(listings);
    std::printf("microphone reminder (%s mode), %zu record streams\n", isFull ? "full" : "smoke",
                clients.size());
    std::printf(
        "  one poll: median %.3f ms; one listing of the sources %.3f ms; ratio %.2f; goal < 5 ms "
        "%s\n",
        poll, listing, poll / listing, poll < 5 ? "met" : "NOT met");

    controller.start();  // polls every virtual second from here
    const int filesBefore = openFiles();
    const long rssBefore = residentKib();
    const int clientsBefore = serverClients();
    const auto soakStart = Clock::now();
    for (int i = 0; i < soakPolls; ++i) main.advance(std::chrono::seconds(1));
    const double soakSeconds = std::chrono::duration<double>(Clock::now() - soakStart).count();
    const int filesAfter = openFiles();
    const long rssAfter = residentKib();
    const int clientsAfter = serverClients();
    const bool flat =
        filesAfter == filesBefore && clientsAfter == clientsBefore && rssAfter - rssBefore < 1024;
    std::printf(
        "  soak: %d polls in %.1f s; open files %d -> %d, RSS %ld -> %ld KiB, server "
        "clients %d -> %d: %s\n",
        soakPolls, soakSeconds, filesBefore, filesAfter, rssBefore, rssAfter, clientsBefore,
        clientsAfter, flat ? "flat" : "NOT flat");
    controller.stop();
    return 0;
}
