// vell-test-labels: threaded nosan needs-dbus needs-netns
// nosan: ThreadSanitizer flags a lock-order inversion between two of libdbus's own internal locks
// (inside avahi_client_new and the client's teardown); run by hand, these tests are clean under
// AddressSanitizer and, with deadlock detection off, under ThreadSanitizer.
// libdbus reads the bus address once per process, so each private bus has its own test program.
// The browser against a real avahi-daemon, which runs on a private system bus inside network,
// mount and PID namespaces that this test creates (avahi_netns.sh) and removes again.
#include "child_process.h"
#include "filedrop/avahi_dns_sd_backend.h"
#include "filedrop/bonjour_browser.h"
#include "filedrop/wire_contract.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <thread>

namespace filedrop {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::fileExists;
using testing::findProgram;

TEST(AvahiBrowser, PublishedCompanionsAreResolvedAndAWithdrawnOneIsEvicted) {
    if (geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root";
    std::map<std::string, std::string> tools;
    for (const char* name :
         {"unshare", "ip", "dbus-daemon", "dbus-send", "avahi-daemon", "avahi-publish-service"}) {
        tools[name] = findProgram(name);
        if (tools[name].empty()) GTEST_SKIP() << name << " is not installed";
    }
    const std::string script = test_support::source_dir() + "/filedrop/tests/avahi_netns.sh";
    if (!fileExists(script)) GTEST_SKIP() << "cannot find " << script;

    test_support::TempDir dir;
    Child namespaces({tools["unshare"], "--net", "--mount", "--pid", "--fork", "--kill-child",
                      "--mount-proc", "/bin/sh", script, dir.path()},
                     dir.file("namespace.log"));
    ASSERT_TRUE(namespaces.running());
    test_support::wait_until(
        [&] { return fileExists(dir.file("ready")) || fileExists(dir.file("failed")); }, 20s);
    if (!fileExists(dir.file("ready"))) {
        std::string reason = test_support::read_whole_file(dir.file("failed"));
        if (reason.empty()) reason = test_support::read_whole_file(dir.file("namespace.log"));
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
    Child phone({tools["avahi-publish-service"], "Test Phone", "_zelphor._tcp", "48123",
                 "pid=" + phoneId, "v=1", "dn=Anna's Phone", "dt=iphone"},
                dir.file("publish-phone.log"));
    Child tablet({tools["avahi-publish-service"], "Test Tablet", "_zelphor._tcp", "48124",
                  "pid=" + std::string(64, 'b'), "v=2", "dn=Tablet", "dt=ipad"},
                 dir.file("publish-tablet.log"));

    ASSERT_TRUE(pumpUntil([&] { return find("Test Phone") && find("Test Tablet"); }, 50ms))
        << "lastError: " << browser.lastError().value_or("none") << "\n"
        << test_support::read_whole_file(dir.file("avahi.log"));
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

}  // namespace
}  // namespace filedrop
