// vell-test-labels: integration
#include "app/shell/single_instance.h"

#include "test_support/special_files.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using bv::SingleInstance;
using Claim = SingleInstance::Claim;
using Launch = SingleInstance::Launch;

QCoreApplication& coreApplication() {
    static int argc = 1;
    static char name[] = "bv-test";
    static char* argv[] = {name, nullptr};
    static auto* application = new QCoreApplication(argc, argv);
    return *application;
}

// Lets the event loop run until `done` holds (under a deadline).
template <typename Done>
bool runUntil(Done done) {
    return test_support::wait_until([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    });
}

// A launch that names the running instance reads its lock file: a FIFO there names no one, at once.
TEST(SingleInstance, FifoAsTheLockNamesNoProcessAtOnce) {
    QTemporaryDir folder;
    const QString path = folder.filePath("instance");
    const std::string lock = SingleInstance::lockPath(path).toStdString();
    ASSERT_TRUE(test_support::make_special_file(test_support::SpecialFile::fifo, lock));
    std::optional<qint64> pid = 1;
    EXPECT_TRUE(
        test_support::returns_within([&] { pid = SingleInstance::runningPid(path); }, {lock}));
    EXPECT_FALSE(pid);
}

TEST(SingleInstance, OnlyTheLockHolderListensOrRemovesASocket) {
    coreApplication();
    QTemporaryDir folder;
    const QString path = folder.filePath("instance");
    int reopened = 0;
    auto first = std::make_unique<SingleInstance>([&] { ++reopened; }, path);
    ASSERT_TRUE(first->listen());
    EXPECT_TRUE(first->holdsLock());
    EXPECT_EQ(QFileInfo(SingleInstance::lockPath(path)).permissions() & 0x0077, 0);

    // A second one finds the lock taken: it neither listens nor takes the live socket away.
    SingleInstance second([] {}, path);
    EXPECT_FALSE(second.listen());
    EXPECT_FALSE(second.holdsLock());
    ASSERT_TRUE(SingleInstance::notifyRunningInstance(path));
    EXPECT_TRUE(runUntil([&] { return reopened == 1; }));

    // A launch while it runs hands over to it once it has answered (here, in this thread, while
    // the launch pauses).
    EXPECT_EQ(second.claim(Launch::handOver,
                           [&](std::chrono::milliseconds) {
                               QCoreApplication::processEvents();
                               return true;
                           }),
              Claim::handedOver);
    EXPECT_EQ(reopened, 2);
    EXPECT_EQ(SingleInstance::runningPid(path), ::getpid());

    // The holder ends; a socket file stays as after a crash. The next holder removes it.
    first.reset();
    QLocalServer crashed;
    ASSERT_TRUE(crashed.listen(path));
    crashed.close();  // removes the file: put a stale one back
    {
        QFile stale(path);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    SingleInstance third([&] { reopened += 10; }, path);
    EXPECT_EQ(third.claim(Launch::handOver, [](std::chrono::milliseconds) { return true; }),
              Claim::primary);
    EXPECT_TRUE(third.isListening());
    ASSERT_TRUE(SingleInstance::notifyRunningInstance(path));
    EXPECT_TRUE(runUntil([&] { return reopened == 12; }));
}

// A copy started by an update waits for the lock, never handing over and never giving up,
// until the old instance has gone; a termination signal ends the wait.
TEST(SingleInstance, ARelaunchedCopyWaitsForTheOldInstanceToEnd) {
    coreApplication();
    QTemporaryDir folder;
    const QString path = folder.filePath("instance");
    int oldReopened = 0;
    auto old = std::make_unique<SingleInstance>([&] { ++oldReopened; }, path);
    ASSERT_TRUE(old->listen());

    SingleInstance relaunched([] {}, path);
    int pauses = 0;
    Claim claim = relaunched.claim(Launch::relaunched, [&](std::chrono::milliseconds) {
        if (++pauses == 400) old.reset();  // long past the time a hand-over would have taken
        return true;
    });
    EXPECT_EQ(claim, Claim::primary);
    EXPECT_EQ(pauses, 400);
    EXPECT_TRUE(relaunched.isListening());
    QCoreApplication::processEvents();
    EXPECT_EQ(oldReopened, 0);  // nothing asked the old instance forward

    SingleInstance another([] {}, path);
    int tries = 0;
    EXPECT_EQ(
        another.claim(Launch::relaunched, [&](std::chrono::milliseconds) { return ++tries < 3; }),
        Claim::interrupted);
    EXPECT_EQ(tries, 3);
}

// An instance whose event loop has ended says so and stops listening; a launch then neither
// hands over to it (its windows are gone) nor calls it unanswered: it waits for it to end and
// becomes the instance. Here the end comes while the launch's "reopen" is still queued, unread,
// on the old socket: its connection is dropped unread, which is no answer.
TEST(SingleInstance, ALaunchWhileTheInstanceIsEndingWaitsAndTakesOver) {
    coreApplication();
    QTemporaryDir folder;
    const QString path = folder.filePath("instance");
    int oldReopened = 0;
    auto old = std::make_unique<SingleInstance>([&] { ++oldReopened; }, path);
    ASSERT_TRUE(old->listen());
    EXPECT_FALSE(SingleInstance::saysEnding(path));

    SingleInstance launch([] {}, path);
    int pauses = 0;
    const Claim claim = launch.claim(Launch::handOver, [&](std::chrono::milliseconds) {
        if (++pauses == 1) {
            old->announceEnding();
            EXPECT_TRUE(SingleInstance::saysEnding(path));
            EXPECT_FALSE(old->isListening());
            EXPECT_EQ(SingleInstance::runningPid(path), ::getpid());  // still named
        }
        if (pauses == 50) old.reset();  // the end's writes are done
        return true;
    });
    EXPECT_EQ(claim, Claim::primary);
    EXPECT_EQ(pauses, 50);
    EXPECT_EQ(oldReopened, 0);
    EXPECT_TRUE(launch.isListening());
    EXPECT_FALSE(SingleInstance::saysEnding(path));
}

struct Launched {
    pid_t pid = -1;
    int status = -1;  // once reaped
};

// Starts the launch helper (the claim as the application makes it).
pid_t launch(const std::string& socket, const std::string& events, const std::string& gate) {
    std::vector<std::string> args = {BV_INSTANCE_LAUNCH, socket, events, gate};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

bool reaped(Launched& launched) {
    if (launched.status >= 0) return true;
    int status = 0;
    if (::waitpid(launched.pid, &status, WNOHANG) != launched.pid) return false;
    launched.status = status;
    return true;
}

// "what pid" lines of the events file.
std::multimap<std::string, pid_t> readEvents(const std::string& file) {
    std::multimap<std::string, pid_t> events;
    std::ifstream in(file);
    std::string what;
    pid_t pid = 0;
    while (in >> what >> pid) events.emplace(what, pid);
    return events;
}

TEST(SingleInstanceProcess, TwoLaunchesAtTheSameInstantLeaveOneInstance) {
    QTemporaryDir folder;
    const std::string socket = folder.filePath("instance").toStdString();
    const std::string gate = folder.filePath("gate").toStdString();
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string events = folder.filePath(QString("events-%1").arg(round)).toStdString();
        Launched a{launch(socket, events, gate)}, b{launch(socket, events, gate)};
        ASSERT_GT(a.pid, 0);
        ASSERT_GT(b.pid, 0);
        struct Reaper {
            Launched &a, &b;
            ~Reaper() {
                for (Launched* l : {&a, &b}) {
                    if (l->status >= 0) continue;
                    ::kill(l->pid, SIGKILL);
                    ::waitpid(l->pid, nullptr, 0);
                }
            }
        } reaper{a, b};
        // Opening the gate for writing lets both readers through at once.
        ASSERT_TRUE(
            test_support::wait_until([&] { return readEvents(events).count("ready") == 2; }));
        const int fd = ::open(gate.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(test_support::wait_until([&] {
            std::multimap<std::string, pid_t> seen = readEvents(events);
            return seen.count("primary") + seen.count("handed-over") == 2;
        }));
        ::close(fd);

        std::multimap<std::string, pid_t> seen = readEvents(events);
        ASSERT_EQ(seen.count("primary"), 1u);
        ASSERT_EQ(seen.count("handed-over"), 1u);
        const pid_t primary = seen.find("primary")->second;
        Launched& stays = primary == a.pid ? a : b;
        Launched& leaves = primary == a.pid ? b : a;
        // The one that handed over ends at once; the other is asked forward and stays.
        ASSERT_TRUE(test_support::wait_until([&] { return reaped(leaves); }));
        EXPECT_TRUE(WIFEXITED(leaves.status) && WEXITSTATUS(leaves.status) == 0);
        ASSERT_TRUE(test_support::wait_until([&] {
            std::multimap<std::string, pid_t> now = readEvents(events);
            auto reopened = now.find("reopened");
            return reopened != now.end() && reopened->second == primary;
        }));
        EXPECT_FALSE(reaped(stays));

        ASSERT_EQ(::kill(stays.pid, SIGTERM), 0);
        ASSERT_TRUE(test_support::wait_until([&] { return reaped(stays); }));
        EXPECT_TRUE(WIFEXITED(stays.status) && WEXITSTATUS(stays.status) == 0);
        EXPECT_EQ(readEvents(events).count("reopened"), 1u);
    }
}

// The session's runtime folder is the user's own but takes no file (read-only here, in a mount
// namespace of each launch's own; a full tmpfs does the same): the lock goes where the journals
// go, the state folder, and of two launches one is the instance and the other hands over.
TEST(SingleInstanceProcess, ARuntimeFolderThatTakesNoLockLeavesOneInstanceAllTheSame) {
    if (::access("/usr/bin/unshare", X_OK) != 0 || ::system("unshare -rm true 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespace can be had here";
    QTemporaryDir folder;
    const std::string base = folder.path().toStdString();
    const std::string runtime = base + "/run", state = base + "/state";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    const std::string gate = base + "/gate", events = base + "/events";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    struct Environment {
        std::map<std::string, std::optional<std::string>> old;
        void set(const char* name, const std::string& value) {
            const char* was = std::getenv(name);
            old.emplace(name, was ? std::optional<std::string>(was) : std::nullopt);
            ::setenv(name, value.c_str(), 1);
        }
        ~Environment() {
            for (auto& [name, value] : old)
                value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    } environment;
    environment.set("XDG_RUNTIME_DIR", runtime);
    environment.set("XDG_STATE_HOME", state);
    environment.set("XDG_DATA_HOME", base + "/data");
    environment.set("HOME", base);
    // Each launch as the application makes it (the default places), with the runtime folder
    // read-only.
    auto launchReadOnly = [&] {
        std::vector<std::string> args = {
            "/usr/bin/unshare",
            ::geteuid() == 0 ? "-m" : "-rm",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$2\" '' "
            "\"$3\" \"$4\"",
            "sh",
            runtime,
            BV_INSTANCE_LAUNCH,
            events,
            gate};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
    };
    Launched a{launchReadOnly()}, b{launchReadOnly()};
    ASSERT_GT(a.pid, 0);
    ASSERT_GT(b.pid, 0);
    struct Reaper {
        Launched &a, &b;
        ~Reaper() {
            for (Launched* l : {&a, &b}) {
                if (l->status >= 0) continue;
                ::kill(l->pid, SIGKILL);
                ::waitpid(l->pid, nullptr, 0);
            }
        }
    } reaper{a, b};
    ASSERT_TRUE(test_support::wait_until([&] { return readEvents(events).count("ready") == 2; }));
    const int fd = ::open(gate.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const bool settled = test_support::wait_until([&] {
        std::multimap<std::string, pid_t> seen = readEvents(events);
        return seen.count("primary") + seen.count("handed-over") == 2 || reaped(a) || reaped(b);
    });
    ::close(fd);
    ASSERT_TRUE(settled);
    std::multimap<std::string, pid_t> seen = readEvents(events);
    ASSERT_EQ(seen.count("primary"), 1u) << "exit statuses " << a.status << " " << b.status;
    ASSERT_EQ(seen.count("handed-over"), 1u);
    const pid_t primary = seen.find("primary")->second;
    std::ifstream lock(state + "/com.morvane.brindlecast.vezare/instance.lock");
    pid_t named = 0;
    EXPECT_TRUE(lock >> named);
    EXPECT_EQ(named, primary);
    EXPECT_EQ(::access((runtime + "/com.morvane.brindlecast.vezare.instance.lock").c_str(), F_OK),
              -1);
    Launched& stays = primary == a.pid ? a : b;
    ASSERT_EQ(::kill(stays.pid, SIGTERM), 0);
    ASSERT_TRUE(test_support::wait_until([&] { return reaped(stays); }));
    EXPECT_TRUE(WIFEXITED(stays.status) && WEXITSTATUS(stays.status) == 0);
}

// A running instance that does not answer (stopped here): a later launch neither hands over in
// silence nor waits for ever; it learns that the instance does not answer, and its process id.
// Once the instance runs again it answers the next launch.
TEST(SingleInstanceProcess, ALaunchLearnsThatAStoppedInstanceDoesNotAnswer) {
    QTemporaryDir folder;
    const std::string socket = folder.filePath("instance").toStdString();
    const std::string gate = folder.filePath("gate").toStdString();
    const std::string events = folder.filePath("events").toStdString();
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    std::vector<Launched> launched;
    struct Reaper {
        std::vector<Launched>& all;
        ~Reaper() {
            for (Launched& l : all) {
                if (l.status >= 0) continue;
                ::kill(l.pid, SIGKILL);
                ::kill(l.pid, SIGCONT);
                ::waitpid(l.pid, nullptr, 0);
            }
        }
    } reaper{launched};
    // Each launch passes the gate on its own.
    auto start = [&] {
        launched.push_back({launch(socket, events, gate)});
        const int fd = ::open(gate.c_str(), O_WRONLY);
        ::close(fd);
        return launched.size() - 1;
    };
    const size_t first = start();
    ASSERT_TRUE(test_support::wait_until([&] { return readEvents(events).count("primary") == 1; }));
    ASSERT_EQ(::kill(launched[first].pid, SIGSTOP), 0);

    const size_t second = start();
    ASSERT_TRUE(test_support::wait_until([&] { return reaped(launched[second]); }, 30s));
    std::multimap<std::string, pid_t> seen = readEvents(events);
    ASSERT_EQ(seen.count("unanswered"), 1u);
    EXPECT_EQ(seen.find("unanswered")->second, launched[first].pid);  // the holder's, named
    EXPECT_EQ(seen.count("handed-over"), 0u);
    EXPECT_TRUE(WIFEXITED(launched[second].status) && WEXITSTATUS(launched[second].status) == 7);

    ASSERT_EQ(::kill(launched[first].pid, SIGCONT), 0);
    const size_t third = start();
    ASSERT_TRUE(test_support::wait_until([&] { return reaped(launched[third]); }));
    EXPECT_TRUE(WIFEXITED(launched[third].status) && WEXITSTATUS(launched[third].status) == 0);
    EXPECT_EQ(readEvents(events).count("handed-over"), 1u);
    ASSERT_EQ(::kill(launched[first].pid, SIGTERM), 0);
    ASSERT_TRUE(test_support::wait_until([&] { return reaped(launched[first]); }));
}

TEST(SingleInstance, TheNotRespondingTextNamesTheProcessAndHowToEndIt) {
    const std::string withPid = SingleInstance::notRespondingText(4242).toStdString();
    EXPECT_NE(withPid.find("already running but not responding (process 4242)"), std::string::npos);
    EXPECT_NE(withPid.find("\u201Ckill 4242\u201D"), std::string::npos);
    EXPECT_NE(withPid.find("\u201Ckill -KILL 4242\u201D"), std::string::npos);
    const std::string without = SingleInstance::notRespondingText(std::nullopt).toStdString();
    EXPECT_NE(without.find("already running but not responding."), std::string::npos);
    EXPECT_NE(without.find("system monitor"), std::string::npos);
}

}  // namespace
