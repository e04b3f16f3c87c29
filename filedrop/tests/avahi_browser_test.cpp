// vell-test-labels: threaded
// The browser against a real avahi-daemon, which runs on a private system bus inside network,
// mount and PID namespaces that this test creates (avahi_netns.sh) and removes again.
#include "filedrop/avahi_dns_sd_backend.h"
#include "filedrop/bonjour_browser.h"
#include "filedrop/wire_contract.h"
#include "p2p/tests/support/test_support.h"
#include "platform/manual_scheduler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace filedrop {
namespace {

using namespace std::chrono_literals;

std::string findProgram(const std::string& name) {
    for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string path = folder + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// A child process started with a fixed argument vector; killed and reaped when it goes.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::string& logPath) {
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Child& operator=(Child&& other) noexcept {
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
        return *this;
    }
    ~Child() { stop(); }

    bool running() const { return pid_ > 0; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

bool fileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

TEST(AvahiBrowser, PublishedCompanionsAreResolvedAndAWithdrawnOneIsEvicted) {
    if (geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root";
    std::map<std::string, std::string> tools;
    for (const char* name : {"unshare", "ip", "dbus-daemon", "dbus-send", "avahi-daemon", "avahi-publish-service"}) {
        tools[name] = findProgram(name);
        if (tools[name].empty()) GTEST_SKIP() << name << " is not installed";
    }
    const std::string script = libvell::testing::source_dir() + "/filedrop/tests/avahi_netns.sh";
    if (!fileExists(script)) GTEST_SKIP() << "cannot find " << script;

    libvell::testing::TempDir dir;
    Child namespaces({tools["unshare"], "--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc",
                      "/bin/sh", script, dir.path()},
                     dir.file("namespace.log"));
    ASSERT_TRUE(namespaces.running());
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fileExists(dir.file("ready")) && !fileExists(dir.file("failed")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    if (!fileExists(dir.file("ready"))) {
        std::string reason = libvell::testing::read_whole_file(dir.file("failed"));
        if (reason.empty()) reason = libvell::testing::read_whole_file(dir.file("namespace.log"));
        GTEST_SKIP() << "cannot set up a network namespace with avahi-daemon: " << reason;
    }

    // Our Avahi client, and the publishers, reach the private bus only.
    const std::string bus = "unix:path=" + dir.file("bus");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
    struct RestoreBus {
        ~RestoreBus() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    } restoreBus;

    platform::ManualScheduler main;
    AvahiDnsSd backend;
    BonjourBrowser browser(WireContract::serviceType, WireContract::domain, backend, main);
    // Runs the main thread in step with real time (or faster) until `done` or 20 s real time.
    auto pumpUntil = [&](auto done, std::chrono::milliseconds virtualStep) {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            main.advance(virtualStep);
        }
        return done();
    };
    auto find = [&](const std::string& id) -> const DiscoveredDevice* {
        for (const auto& device : browser.devices())
            if (device.id == id) return &device;
        return nullptr;
    };

    const std::string phoneId(64, 'a');
    browser.start();
    Child phone({tools["avahi-publish-service"], "Test Phone", "_zelphor._tcp", "48123", "pid=" + phoneId, "v=1",
                 "dn=Anna's Phone", "dt=iphone"},
                dir.file("publish-phone.log"));
    Child tablet({tools["avahi-publish-service"], "Test Tablet", "_zelphor._tcp", "48124", "pid=" + std::string(64, 'b'),
                  "v=2", "dn=Tablet", "dt=ipad"},
                 dir.file("publish-tablet.log"));

    ASSERT_TRUE(pumpUntil([&] { return find("Test Phone") && find("Test Tablet"); }, 50ms))
        << "lastError: " << browser.lastError().value_or("none") << "\n"
        << libvell::testing::read_whole_file(dir.file("avahi.log"));
    EXPECT_TRUE(browser.isBrowsing());
    const DiscoveredDevice& device = *find("Test Phone");
    EXPECT_EQ(device.displayName, "Anna's Phone");
    EXPECT_EQ(device.port, 48123);
    EXPECT_TRUE(device.host == "10.231.7.1" || device.host == "10.231.7.2") << device.host;
    EXPECT_EQ(device.peerId, phoneId);
    EXPECT_EQ(device.contractVersion, "1");
    EXPECT_EQ(device.deviceType, "iphone");
    EXPECT_TRUE(find("Test Tablet")->hasUnknownContractVersion());
    EXPECT_EQ(browser.devices().size(), 2u) << "one instance on two interfaces is one device";
    EXPECT_EQ(browser.devices()[0].id, "Test Phone") << "sorted by display name";

    phone.stop();  // withdraws the service
    // Virtual time runs faster now: eviction comes 30 s after the withdrawal was seen.
    ASSERT_TRUE(pumpUntil([&] { return !find("Test Phone"); }, 1000ms));
    EXPECT_TRUE(find("Test Tablet")) << "the other companion stays listed";

    browser.stop();
    EXPECT_TRUE(browser.devices().empty());
}

// Without a daemon on the bus the browse waits, and tells the user how to get discovery back.
TEST(AvahiBrowser, WaitsWhileNoDaemonIsOnTheBus) {
    std::string dbusDaemon = findProgram("dbus-daemon");
    if (dbusDaemon.empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    libvell::testing::TempDir dir;
    {
        std::ofstream config(dir.file("bus.conf"));
        config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>system</type><listen>unix:path="
               << dir.file("bus")
               << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                  "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>"
                  "</busconfig>\n";
    }
    // The bus prints its address once it accepts connections.
    Child bus({dbusDaemon, "--config-file=" + dir.file("bus.conf"), "--nofork", "--nopidfile", "--print-address"},
              dir.file("bus.log"));
    auto listening = [&] {
        return libvell::testing::read_whole_file(dir.file("bus.log")).find("unix:") != std::string::npos;
    };
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!listening() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!listening()) GTEST_SKIP() << "the private bus did not start";
    const std::string address = "unix:path=" + dir.file("bus");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    struct RestoreBus {
        ~RestoreBus() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    } restoreBus;

    platform::ManualScheduler main;
    AvahiDnsSd backend;
    BonjourBrowser browser(WireContract::serviceType, WireContract::domain, backend, main);
    browser.start();
    for (int i = 0; i < 100 && !browser.lastError(); ++i) {
        std::this_thread::sleep_for(20ms);
        main.advance(20ms);
    }
    EXPECT_EQ(browser.lastError(),
              "The Avahi service appears to be unavailable (DNS error -26). Make sure avahi-daemon is running, or "
              "use Connect manually.");
    EXPECT_TRUE(browser.isBrowsing()) << "waiting is still browsing";
    browser.stop();
}

}  // namespace
}  // namespace filedrop
