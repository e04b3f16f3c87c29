// Cold start of the application to its main window painted, with 1,000 sealed recordings in
// its library, on a private Xvfb: time and resident memory beside a bare Qt "hello" window
// started the same way in the same run (goals: under 400 ms, under 80 MB, at most 2× the
// hello window's time). Then the idle CPU of the application with its main window open and
// no recording (goal: under 0.1 % of a core over 60 s).
// Smoke mode by default (200 recordings, one start each, 2 s idle); VELL_BENCH_FULL=1 for
// 1,000 recordings, the median of 9 starts and 60 s idle. VELL_BENCH_RECORDINGS=10000
// VELL_BENCH_UNMEASURED=1: a large library whose lengths are not known yet.
#include "app/bench/store/bench_support.h"
#include "app/store/recording_container.h"
#include "app/store/recording_key.h"
#include "app/store/recording_ledger.h"
#include "platform/aes_gcm.h"
#include "platform/app_folders.h"
#include "platform/secret_store.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& args, int stdoutFd = -1) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int devnull = open("/dev/null", O_WRONLY);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd >= 0 ? stdoutFd : devnull, 3);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(devnull);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Xvfb on a display it picks itself (-displayfd), for this run only.
pid_t startXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = spawn(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (pid <= 0 || number.empty()) return -1;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
}

long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> fields;
    std::string field;
    for (char ch : stat.substr(close + 2)) {
        if (ch == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += ch;
        }
    }
    // utime and stime are fields 14 and 15 of the whole line: 12 and 13 after the name.
    return (std::atof(fields.at(11).c_str()) + std::atof(fields.at(12).c_str())) /
           sysconf(_SC_CLK_TCK);
}

struct Start {
    double ms = -1;
    long rssKb = -1;
    pid_t pid = -1;
};

// Starts a program and waits for its ready file; the process is left running.
Start timedStart(const std::string& program, const fs::path& ready) {
    fs::remove(ready);
    Start start;
    auto begin = Clock::now();
    start.pid = spawn({program, "--ready-file=" + ready.string()});
    while (Clock::now() - begin < std::chrono::seconds(20)) {
        if (fs::exists(ready)) {
            start.ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
            start.rssKb = residentKb(start.pid);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return start;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// `measured` false: the ledger holds no lengths, as after an upgrade or a lost ledger.
void fillLibrary(const fs::path& dataHome, int count, bool measured) {
    fs::path support = dataHome / platform::applicationIdentifier();
    fs::path folder = support / "Recordings";
    fs::create_directories(folder);
    platform::FakeSecretStore store;
    bv::RecordingKeyProvider provider(store);
    bv::RecordingKey key = provider.recordingKey().value();
    bv::RecordingLedger ledger;
    for (int i = 0; i < count; ++i) {
        std::string stem = "combined-call-2025-01-01-" + std::to_string(100000 + i);
        fs::path plain = folder / (stem + ".m4a");
        std::ofstream(plain, std::ios::binary) << std::string(4096, char('a' + i % 26));
        std::string name = bv::RecordingContainer::protect(plain, &key).value().filename().string();
        if (measured) ledger.setDuration(60.0 + i, name);
        ledger.setDefaultTitle("Recording " + std::to_string(i), name);
    }
    (void)ledger.save(support / "transfer-state.json");
}

}  // namespace

int main(int argc, char** argv) {
    const bool full = std::getenv("VELL_BENCH_FULL") != nullptr;
    // VELL_BENCH_RECORDINGS=n sets the library's size; VELL_BENCH_UNMEASURED=1 leaves the
    // lengths out of the ledger.
    const char* size = std::getenv("VELL_BENCH_RECORDINGS");
    const int recordings = size ? std::atoi(size) : full ? 1000 : 200;
    const bool measured = std::getenv("VELL_BENCH_UNMEASURED") == nullptr;
    const int starts = full ? 9 : 1;
    const int idleSeconds = full ? 60 : 2;
    fs::path here = fs::canonical("/proc/self/exe").parent_path();
    std::string app = (here / "brindlecast-vezare").string();
    std::string hello = (here / "bv_ui_hello_window").string();
    if (!fs::exists(app) || !fs::exists(hello)) {
        std::printf("startup_bench: %s or %s is missing; build the application first\n",
                    app.c_str(), hello.c_str());
        return 0;
    }
    (void)argc;
    (void)argv;

    bv::bench::ScratchDir scratch;
    for (const char* name : {"config", "data", "run", "cache"})
        fs::create_directories(scratch.path() / name);
    fs::permissions(scratch.path() / "run", fs::perms::owner_all);
    setenv("HOME", scratch.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (scratch.path() / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (scratch.path() / "run").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    fillLibrary(scratch.path() / "data", recordings, measured);

    pid_t xvfb = startXvfb();
    if (xvfb <= 0) {
        std::printf("startup_bench: Xvfb did not start; skipped\n");
        return 0;
    }
    fs::path ready = scratch.path() / "ready";
    std::vector<double> appMs, helloMs;
    long appRss = 0, helloRss = 0;
    pid_t idle = -1;
    for (int i = 0; i < starts; ++i) {
        Start h = timedStart(hello, ready);
        helloMs.push_back(h.ms);
        helloRss = std::max(helloRss, h.rssKb);
        stop(h.pid);
        Start a = timedStart(app, ready);
        appMs.push_back(a.ms);
        appRss = std::max(appRss, a.rssKb);
        if (i + 1 == starts) {
            idle = a.pid;
        } else {
            stop(a.pid);
        }
    }
    double appTime = median(appMs), helloTime = median(helloMs);
    std::printf("cold start to the main window, %d recordings%s (median of %d):\n", recordings,
                measured ? "" : " without stored lengths", starts);
    std::printf("  application %8.1f ms  %6.1f MB resident   goal < 400 ms, < 80 MB\n", appTime,
                appRss / 1024.0);
    std::printf("  hello window %7.1f ms  %6.1f MB resident\n", helloTime, helloRss / 1024.0);
    std::printf("  ratio %.2fx (goal <= 2x)\n", helloTime > 0 ? appTime / helloTime : -1.0);

    // Idle: after the window has settled, CPU time over the window of time.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double before = cpuSeconds(idle);
    auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    double used = cpuSeconds(idle) - before;
    double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("idle with the main window open: %.3f %% of a core over %.0f s (goal < 0.1 %%)\n",
                100.0 * used / wall, wall);
    stop(idle);
    stop(xvfb);
    return appTime > 0 ? 0 : 1;
}
