#pragma once
// The pieces of the library start benchmark that are not about the library: a main thread to
// pump, a throw-away home, the ledger read back from disk, and the application started on a
// private Xvfb.

#include "app/store/ledger/recording_ledger.h"
#include "platform/threads/scheduler.h"
#include "test_support/files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bv::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The main thread of the benchmark: jobs posted from the workers run when the benchmark pumps.
class PumpedScheduler final : public platform::Scheduler {
  public:
    void post(Job job) override { postAfter(std::chrono::milliseconds(0), std::move(job)); }
    platform::TaskHandle postAfter(std::chrono::milliseconds delay, Job job) override {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex_);
        jobs_.emplace(std::make_pair(Clock::now() + delay, sequence_++),
                      std::make_pair(std::move(job), flag));
        wake_.notify_one();
        return platform::TaskHandle(flag);
    }
    Clock::time_point now() const override { return Clock::now(); }

    // Runs due jobs until `done` holds or `limit` passes; false on the limit. `done` is asked
    // after each job and at least every 100 ms.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            std::unique_lock lock(mutex_);
            if (Clock::now() >= deadline) return false;
            auto next = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
            if (!jobs_.empty()) next = std::min(next, jobs_.begin()->first.first);
            if (next > Clock::now()) {
                wake_.wait_until(lock, next);
                continue;
            }
            auto job = std::move(jobs_.begin()->second);
            jobs_.erase(jobs_.begin());
            lock.unlock();
            if (!job.second->load()) job.first();
        }
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<Clock::time_point, uint64_t>,
             std::pair<Job, std::shared_ptr<std::atomic<bool>>>>
        jobs_;
    uint64_t sequence_ = 0;
};

// HOME and the XDG folders below `scratch`, for this process and the programs it starts; the
// session bus (and its Secret Service) stays the caller's.
inline void useScratchHome(const std::filesystem::path& scratch) {
    for (const char* name : {"config", "data", "run", "cache"})
        std::filesystem::create_directories(scratch / name);
    std::filesystem::permissions(scratch / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", scratch.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (scratch / "run").c_str(), 1);
}

// How many recordings the ledger on disk holds with a length (0 while it cannot be read).
inline int measuredInLedger(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return 0;
    auto ledger = RecordingLedger::decode(test_support::read_whole_file(file.string()));
    if (!ledger) return 0;
    int n = 0;
    for (const auto& [name, entry] : ledger->recordings) n += entry.duration.has_value();
    return n;
}

inline pid_t spawnQuietly(const std::vector<std::string>& args, int fd3 = -1) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int devnull = ::open("/dev/null", O_WRONLY);
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(devnull);
    return pid;
}

inline void killAndWait(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Xvfb on a display it picks itself, for this run only; DISPLAY is set to it.
inline pid_t startXvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = spawnQuietly(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (pid <= 0 || number.empty()) {
        killAndWait(pid);
        return -1;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    return pid;
}

inline double cpuSeconds(pid_t pid) {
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
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct AppFigures {
    double window = -1, complete = -1, idlePercent = -1, idleSeconds = 0;
    double settlingPercent = -1, settlingSeconds = 0;
    bool failed = false;
    std::string skipped;
};

// The application (BV_BENCH_APP, else brindlecast-vezare beside this program) started on the
// current home: from its launch until the ledger holds `count` lengths, then its CPU while it
// settles and over `idleSeconds` after that.
inline AppFigures runApplication(int count, const std::filesystem::path& ledger, int idleSeconds) {
    namespace fs = std::filesystem;
    AppFigures out;
    const char* chosen = std::getenv("BV_BENCH_APP");
    fs::path app = chosen && *chosen
                       ? fs::path(chosen)
                       : fs::canonical("/proc/self/exe").parent_path() / "brindlecast-vezare";
    if (!fs::exists(app)) {
        out.skipped = app.string() + " is missing; build the application first";
        return out;
    }
    pid_t xvfb = startXvfb();
    if (xvfb <= 0) {
        out.skipped = "Xvfb did not start";
        return out;
    }
    fs::path ready = ledger.parent_path() / "ready";
    fs::remove(ready);
    auto begin = Clock::now();
    pid_t pid = spawnQuietly({app.string(), "--ready-file=" + ready.string()});
    int measured = 0;
    while (secondsSince(begin) < 600 && (measured = measuredInLedger(ledger)) < count) {
        if (out.window < 0 && fs::exists(ready)) out.window = secondsSince(begin);
        if (::waitpid(pid, nullptr, WNOHANG) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (measured == count) {
        out.complete = secondsSince(begin);
        // Right after the list is complete come its last steps and the end of threads the work
        // started (Qt's pooled threads expire after 30 s unused): measured apart, before the
        // idle figure proper.
        auto cpuOver = [&](int seconds, double& wall) {
            double before = cpuSeconds(pid);
            auto start = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            wall = secondsSince(start);
            return 100.0 * (cpuSeconds(pid) - before) / wall;
        };
        out.settlingPercent = cpuOver(idleSeconds > 2 ? 31 : 1, out.settlingSeconds);
        out.idlePercent = cpuOver(idleSeconds, out.idleSeconds);
    } else {
        out.failed = true;
        out.skipped = "the application's ledger held " + std::to_string(measured) + " of " +
                      std::to_string(count) + " lengths";
    }
    killAndWait(pid);
    killAndWait(xvfb);
    return out;
}

}  // namespace bv::bench
