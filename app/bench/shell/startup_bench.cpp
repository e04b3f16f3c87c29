// Cold start of the application to its main window painted, with 1,000 sealed recordings in
// its library, on a private Xvfb: time and resident memory beside a bare Qt "hello" window
// started the same way in the same run (goals: under 400 ms, under 80 MB, at most 2× the
// hello window's time). Then the idle CPU of the application with its main window open and
// no recording (goal: under 0.1 % of a core over 60 s).
// Smoke mode by default (200 recordings, one start each, 2 s idle); VELL_BENCH_FULL=1 for
// 1,000 recordings, the median of 9 starts and 60 s idle. VELL_BENCH_RECORDINGS=10000
// VELL_BENCH_UNMEASURED=1: a large library whose lengths are not known yet.
#include "app/bench/store/bench_support.h"
#include "app/bench/store/library_start_support.h"
#include "app/store/container/recording_container.h"
#include "app/store/container/recording_key.h"
#include "app/store/ledger/recording_ledger.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/files/app_folders.h"
#include "platform/keyring/secret_store.h"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;
using bv::bench::Clock;
using bv::bench::cpuSeconds;
using bv::bench::killAndWait;
using bv::bench::median;
using bv::bench::startXvfb;

long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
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
    start.pid = bv::bench::spawnQuietly({program, "--ready-file=" + ready.string()});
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
        std::string name = bv::RecordingContainer::protect(plain, key).value().filename().string();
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
    bv::bench::useScratchHome(scratch.path());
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
        killAndWait(h.pid);
        Start a = timedStart(app, ready);
        appMs.push_back(a.ms);
        appRss = std::max(appRss, a.rssKb);
        if (i + 1 == starts) {
            idle = a.pid;
        } else {
            killAndWait(a.pid);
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
    killAndWait(idle);
    killAndWait(xvfb);
    return appTime > 0 ? 0 : 1;
}
