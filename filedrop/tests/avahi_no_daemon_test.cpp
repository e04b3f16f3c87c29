// vell-test-labels: threaded nosan needs-dbus
// nosan: ThreadSanitizer flags a lock-order inversion between two of libdbus's own internal locks
// (inside avahi_client_new and the client's teardown); run by hand, these tests are clean under
// AddressSanitizer and, with deadlock detection off, under ThreadSanitizer.
// Browsing through Avahi while the system bus has no Avahi daemon on it (a private bus of the
// test's own). libdbus reads the bus address once per process, hence a program of its own.
#include "child_process.h"
#include "filedrop/avahi_dns_sd_backend.h"
#include "filedrop/bonjour_browser.h"
#include "filedrop/wire_contract.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace filedrop {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::fileExists;
using testing::findProgram;

// Without a daemon on the bus the browse waits, and tells the user how to get discovery back.
TEST(AvahiBrowser, WaitsWhileNoDaemonIsOnTheBus) {
    std::string dbusDaemon = findProgram("dbus-daemon");
    if (dbusDaemon.empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    test_support::TempDir dir;
    {
        std::ofstream config(dir.file("bus.conf"));
        config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                  "1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>system</type><listen>unix:path="
               << dir.file("bus")
               << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                  "<allow own=\"*\"/><allow send_destination=\"*\"/><allow "
                  "receive_sender=\"*\"/></policy>"
                  "</busconfig>\n";
    }
    // The bus prints its address once it accepts connections.
    Child bus({dbusDaemon, "--config-file=" + dir.file("bus.conf"), "--nofork", "--nopidfile",
               "--print-address"},
              dir.file("bus.log"));
    auto listening = [&] {
        return test_support::read_whole_file(dir.file("bus.log")).find("unix:") !=
               std::string::npos;
    };
    if (!test_support::wait_until(listening, 10s)) GTEST_SKIP() << "the private bus did not start";
    const std::string address = "unix:path=" + dir.file("bus");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    struct RestoreBus {
        ~RestoreBus() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    } restoreBus;

    platform::ManualScheduler main;
    AvahiDnsSd backend;
    BonjourBrowser browser(WireContract::serviceType, WireContract::domain, backend, main);
    browser.start();
    for (int i = 0; i < 1000 && !browser.lastError(); ++i) {
        std::this_thread::sleep_for(20ms);
        main.advance(20ms);
    }
    EXPECT_EQ(browser.lastError(), networkErrorText(NetworkError::dnssd(-26)));
    EXPECT_TRUE(browser.isBrowsing()) << "waiting is still browsing";
    browser.stop();
}

}  // namespace
}  // namespace filedrop
