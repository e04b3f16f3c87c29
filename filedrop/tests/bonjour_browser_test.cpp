// vell-test-labels: unit
#include "filedrop/bonjour_browser.h"
#include "fake_dns_sd.h"
#include "platform/system/system_log.h"
#include "platform/threads/manual_scheduler.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace filedrop {
namespace {

using namespace std::chrono_literals;
using testing::FakeDnsSd;
using testing::service;

// Runs a browser on a fake DNS-SD backend and a clock moved by hand. A test feeds states, results
// or answers to dnsSd, calls deliver() to run the work waiting on main, and then looks at the
// browser and at the log lines it wrote.
class BonjourBrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::SystemLog::setSinkForTest([this](const platform::SystemLog& channel,
                                                   platform::SystemLog::Level level,
                                                   const std::string& line) {
            // Other categories are dropped, so tests can compare the whole of `lines` with the
            // discovery log. Each level other than error is recorded with the "I " prefix.
            if (channel.category() != "discovery") return;
            EXPECT_EQ(channel.subsystem(), "org.zelphor.filedropkit");
            lines.push_back((level == platform::SystemLog::Level::error ? "E " : "I ") + line);
        });
    }
    // The sink holds `this`, so it must go before the fixture does. `lines` is declared after
    // `browser` and destroyed before it, and a line logged during the browser's destruction must
    // not reach it.
    void TearDown() override { platform::SystemLog::setSinkForTest(nullptr); }

    // Seconds since the test began, on the virtual clock.
    int64_t seconds() const {
        // The cast cuts off fractions: 5.9 s counts as 5.
        return std::chrono::duration_cast<std::chrono::seconds>(main.now() - origin).count();
    }
    void advance(std::chrono::milliseconds by) { main.advance(by); }
    void deliver() { main.runPending(); }
    size_t count(const std::string& line) const {
        return std::count(lines.begin(), lines.end(), line);
    }
    std::vector<std::string> deviceIds() const {
        std::vector<std::string> ids;
        for (auto& d : browser.devices()) ids.push_back(d.id);
        return ids;
    }

    // Declaration order matters: `origin` reads `main`, and `browser` is given `main` and `dnsSd`,
    // so it must be created after them and destroyed before them.
    platform::ManualScheduler main;
    platform::Scheduler::Clock::time_point origin = main.now();
    FakeDnsSd dnsSd;
    BonjourBrowser browser{"_zelphor._tcp", "local.", dnsSd, main};
    std::vector<std::string> lines;
};

TEST_F(BonjourBrowserTest, StartBrowsesTheServiceOnceAndStopForgets) {
    browser.start();
    EXPECT_TRUE(browser.isBrowsing());
    ASSERT_EQ(dnsSd.browsers.size(), 1u);
    EXPECT_EQ(dnsSd.browser().type, "_zelphor._tcp");
    EXPECT_EQ(dnsSd.browser().domain, "local.");
    EXPECT_TRUE(dnsSd.browser().started);
    browser.start();
    EXPECT_EQ(dnsSd.browsers.size(), 1u) << "a second start changes nothing";

    // Listing a device takes two rounds: the first delivery makes the browser begin resolving the
    // instance, and only the second, after the answer, puts it in devices().
    dnsSd.state(PlatformBrowserState::Kind::ready);
    dnsSd.results({service("Phone")});
    deliver();
    ASSERT_TRUE(dnsSd.answer("Phone", "192.168.7.2", 48123));
    deliver();
    EXPECT_EQ(deviceIds(), std::vector<std::string>{"Phone"});

    browser.stop();
    EXPECT_FALSE(browser.isBrowsing());
    EXPECT_TRUE(browser.devices().empty());
    EXPECT_TRUE(dnsSd.browsers[0]->cancelled);
    EXPECT_FALSE(dnsSd.browsers[0]->results) << "handlers removed";
    // A stop without a running browse is harmless but still logged, which is why "I Stopped
    // browsing" appears twice below.
    browser.stop();
    EXPECT_EQ(lines, (std::vector<std::string>{"I Browsing _zelphor._tcp in local.",
                                               "I Browser ready", "I Discovered Phone, resolving",
                                               "I Resolved Phone to 192.168.7.2:48123",
                                               "I Stopped browsing", "I Stopped browsing"}));
}

TEST_F(BonjourBrowserTest, UnresolvedInstanceIsRetriedOnScheduleAndNeverListed) {
    browser.start();
    dnsSd.results({service("Quiet")});
    deliver();
    std::vector<int64_t> starts;
    size_t seen = 0;
    // Steps through 110 s, checking before each step, so a new attempt is stamped with the second
    // in which it began.
    for (int i = 0; i < 110; ++i) {
        if (dnsSd.resolutionCount("Quiet") != seen) {
            seen = dnsSd.resolutionCount("Quiet");
            starts.push_back(seconds());
            EXPECT_EQ(dnsSd.resolutions.back()->endpoint,
                      (ServiceEndpoint{"Quiet", "_zelphor._tcp", "local."}));
        }
        advance(1s);
    }
    // The gaps are 6, 12, 24, 30 and 30 s: they double and then stay at 30. With 6 s for each
    // attempt, the time-outs fall at 6, 12, 24, 48, 78 and 108 s, so all six fit into the 110 s.
    EXPECT_EQ(starts, (std::vector<int64_t>{0, 6, 18, 42, 72, 102}));
    EXPECT_EQ(count("E Resolve timed out for Quiet"), 6u)
        << "each attempt ends 6 s after its start";
    EXPECT_TRUE(browser.devices().empty());
    EXPECT_FALSE(browser.lastError()) << "a time-out never sets the error";
}

TEST_F(BonjourBrowserTest, ListedDeviceIsEvictedMoreThanThirtySecondsAfterLastSeen) {
    browser.start();
    // The white space around the name and the version must be gone from the listed device.
    dnsSd.results({service(
        "Phone", {{"dn", "  Anna's Phone\n"}, {"pid", "ab12"}, {"v", " 1 "}, {"dt", "iphone"}})});
    deliver();
    dnsSd.answer("Phone", "10.0.0.5", 48123);
    deliver();
    ASSERT_EQ(browser.devices().size(), 1u);
    const DiscoveredDevice& device = browser.devices()[0];
    EXPECT_EQ(device.displayName, "Anna's Phone");
    EXPECT_EQ(device.peerId, "ab12");
    EXPECT_EQ(device.contractVersion, "1");
    EXPECT_EQ(device.deviceType, "iphone");
    EXPECT_EQ(device.addressLabel(), "10.0.0.5:48123");

    advance(5s);  // still in the results: the sweep keeps it fresh
    EXPECT_EQ(browser.devices()[0].lastSeen - origin, 5s);
    dnsSd.results({});  // withdrawn at t = 5
    deliver();
    // Last seen at 5 s, the device is exactly 30 s old at 35 s and stays. At 36 s it is 31 s old
    // and goes.
    advance(30s);
    EXPECT_EQ(browser.devices().size(), 1u) << "30 s unseen is not yet more than 30 s";
    advance(1s);
    EXPECT_TRUE(browser.devices().empty());
    EXPECT_EQ(count("I Evicted Phone after 30s unseen"), 1u);
}

TEST_F(BonjourBrowserTest, FoundNothingFollowsTheList) {
    // Records the flag at each change notice. The end of the test checks only that there was a
    // notice, not which values came.
    std::vector<bool> flags;
    auto subscription =
        browser.changes().subscribe([&] { flags.push_back(browser.foundNothing()); });
    browser.start();
    advance(7s);
    EXPECT_FALSE(browser.foundNothing());
    advance(1s);
    EXPECT_TRUE(browser.foundNothing()) << "8 s after start with nothing listed";

    dnsSd.results({service("Tab")});
    deliver();
    dnsSd.answer("Tab", "10.0.0.6", 1000);
    deliver();
    EXPECT_FALSE(browser.foundNothing());
    dnsSd.results({});
    deliver();
    advance(31s);  // evicted at 39; last sweep that saw it listed at 38
    ASSERT_TRUE(browser.devices().empty());
    // The 8 s count from the sweep at 38 s, not from the eviction at 39 s: 45 s is still too
    // early, and 46 s is the moment.
    advance(6s);
    EXPECT_FALSE(browser.foundNothing());
    advance(1s);
    EXPECT_TRUE(browser.foundNothing()) << "8 s after the list was last seen non-empty";

    // Hidden devices do not count as found.
    dnsSd.results({service("Hidden")});
    deliver();
    // The filter is set before the answer arrives, so the device is resolved while hidden and
    // never shows up in the list until the filter is removed.
    browser.setIgnores([](const DiscoveredDevice& d) { return d.id == "Hidden"; });
    dnsSd.answer("Hidden", "10.0.0.7", 1000);
    deliver();
    EXPECT_TRUE(browser.devices().empty());
    EXPECT_TRUE(browser.foundNothing());
    // No deliver() follows, so the list has to change within setIgnores() itself.
    browser.setIgnores(nullptr);
    EXPECT_EQ(deviceIds(), std::vector<std::string>{"Hidden"})
        << "assigning ignores republishes at once";
    EXPECT_FALSE(browser.foundNothing());

    browser.stop();
    EXPECT_FALSE(browser.foundNothing());
    EXPECT_FALSE(flags.empty());
}

TEST_F(BonjourBrowserTest, FailedBrowserRestartsThenGivesUp) {
    browser.start();
    NetworkError error = NetworkError::dnssd(-3, "boom");
    std::vector<int64_t> restarts;
    for (int failure = 1; failure <= 4; ++failure) {
        // The count before the failure shows when a replacement browser is made, and its last
        // index is the browser that failed.
        size_t browsersBefore = dnsSd.browsers.size();
        dnsSd.state(PlatformBrowserState::Kind::failed, error);
        deliver();
        EXPECT_FALSE(browser.isBrowsing());
        // The fourth failure brings no restart, so there is no delay to measure.
        if (failure == 4) break;
        // The wait below gives up at 100 s, so a restart that never comes fails the test instead
        // of hanging it.
        int64_t failedAt = seconds();
        while (dnsSd.browsers.size() == browsersBefore && seconds() < 100) advance(1s);
        restarts.push_back(seconds() - failedAt);
        EXPECT_TRUE(dnsSd.browsers[browsersBefore - 1]->cancelled);
        EXPECT_TRUE(browser.isBrowsing());
        // A window showing the error must not fall back to "looking" at every restart.
        EXPECT_EQ(browser.lastError(), networkErrorText(error)) << "kept through the restart";
    }
    // The delay grows by 2 s with each failure in a row: 2 s after the first, 4 s after the
    // second, 6 s after the third.
    EXPECT_EQ(restarts, (std::vector<int64_t>{2, 4, 6}));
    // The detail "boom" given with the error does not appear in the text shown to the user.
    const std::string text =
        "Devices can\u2019t be found on this network; use Connect manually instead (DNS-SD error "
        "-3).";
    EXPECT_EQ(browser.lastError(), text) << "giving up adds nothing to the advice";
    advance(60s);
    // Four browsers are the first one and its three restarts.
    EXPECT_EQ(dnsSd.browsers.size(), 4u) << "no restart after giving up";
    browser.start();
    EXPECT_EQ(dnsSd.browsers.size(), 4u) << "start alone does nothing";
    EXPECT_EQ(count("E Browser failed: " + text), 4u);
    EXPECT_EQ(count("E Giving up browsing after 4 failures"), 1u);

    // Refresh is the user's way to try again, for instance once avahi-daemon runs.
    browser.refresh();
    EXPECT_EQ(dnsSd.browsers.size(), 5u);
    EXPECT_TRUE(browser.isBrowsing());
    EXPECT_FALSE(browser.lastError());
}

TEST_F(BonjourBrowserTest, ReadyResetsTheFailureCountAndWaitingShowsTheError) {
    browser.start();
    dnsSd.state(PlatformBrowserState::Kind::failed, NetworkError::dnssd(-3));
    deliver();
    advance(2s);
    dnsSd.state(PlatformBrowserState::Kind::ready);
    deliver();
    // Counting the failure before the ready state, the third one here would be the fourth in a
    // row, at which the browser gives up. It restarts only because ready set the count back. Each
    // 10 s step is longer than the longest delay of 6 s.
    for (int i = 0; i < 3; ++i) {
        dnsSd.state(PlatformBrowserState::Kind::failed, NetworkError::dnssd(-3));
        deliver();
        advance(10s);
    }
    EXPECT_TRUE(browser.isBrowsing()) << "three failures after a ready state still restart";

    // Waiting differs from failed: the error is shown but browsing goes on, and the next ready
    // state clears the error.
    dnsSd.state(PlatformBrowserState::Kind::waiting, NetworkError::dnssd(-26));
    deliver();
    EXPECT_EQ(browser.lastError(), networkErrorText(NetworkError::dnssd(-26)));
    EXPECT_TRUE(browser.isBrowsing());
    dnsSd.state(PlatformBrowserState::Kind::ready);
    deliver();
    EXPECT_FALSE(browser.lastError());
}

TEST_F(BonjourBrowserTest, SortingTxtAndDuplicates) {
    browser.start();
    // The instance z0 comes twice with different TXT records, as it would when seen on two
    // interfaces.
    dnsSd.results({service("z1", {{"dn", "beta"}}), service("z0", {{"dn", "Beta"}}),
                   service("a9", {{"dn", "Alpha"}}), service("m", {{"dn", " \t\r\n"}}),
                   service("z0", {{"dn", "BETA"}, {"pid", "later"}})});
    deliver();
    EXPECT_EQ(count("I Discovered z0, resolving"), 1u)
        << "one instance on two interfaces is one entry";
    for (const char* name : {"z1", "z0", "a9", "m"}) EXPECT_TRUE(dnsSd.answer(name, "10.1.1.1", 9));
    deliver();
    // Sorting by id would give a9, m, z0, z1. The expected order follows the display names
    // instead: Alpha, BETA, beta, m.
    EXPECT_EQ(deviceIds(), (std::vector<std::string>{"a9", "z0", "z1", "m"}));
    EXPECT_EQ(browser.devices()[1].displayName, "BETA") << "the later result's TXT wins";
    EXPECT_EQ(browser.devices()[1].peerId, "later");
    EXPECT_EQ(browser.devices()[3].displayName, "m") << "white space only counts as absent";
}

TEST_F(BonjourBrowserTest, DevicesSortByTheUsersCollation) {
    // An English UTF-8 locale made for the test, where accented letters sort with their base.
    test_support::TempDir locales;
    std::string out;
    // Compiles the locale into the temporary directory, so the test doesn't depend on which
    // locales the system has installed. LOCPATH then points the C library there.
    ASSERT_EQ(test_support::run_program(
                  {"/usr/bin/localedef", "-i", "en_US", "-f", "UTF-8", locales.file("en_US.UTF-8")},
                  "", out),
              0)
        << out;
    ::setenv("LOCPATH", locales.path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_COLLATE, "en_US.UTF-8"), nullptr);
    browser.start();
    dnsSd.results({service("z", {{"dn", "Zo\u00eb"}}), service("a", {{"dn", "adam"}}),
                   service("m", {{"dn", "\u00c9mile"}}), service("v", {{"dn", "Eve"}})});
    deliver();
    for (const char* name : {"z", "a", "m", "v"}) EXPECT_TRUE(dnsSd.answer(name, "10.1.1.1", 9));
    deliver();
    // The locale belongs to the whole process, so it is put back for the tests that follow. The
    // order checked below must therefore have been settled when the devices were delivered, not
    // when the list is read.
    std::setlocale(LC_COLLATE, "C");
    ::unsetenv("LOCPATH");
    // The names in order are adam, Émile, Eve, Zoë. Plain byte order would give Eve, Zoë, adam,
    // Émile, because capitals come before small letters and the accented letter's bytes come last.
    EXPECT_EQ(deviceIds(), (std::vector<std::string>{"a", "m", "v", "z"}));
}

TEST_F(BonjourBrowserTest, ResolutionOutcomes) {
    browser.start();
    dnsSd.results({service("A"), service("B")});
    deliver();
    // A failure with nothing listed shows its text and is retried later.
    ASSERT_TRUE(dnsSd.fail("A", NetworkError::posix(ECONNREFUSED)));
    deliver();
    // 111 is the value of ECONNREFUSED on Linux, so this text holds for that platform.
    EXPECT_EQ(browser.lastError(), "Network error: Connection refused (POSIX 111)");
    EXPECT_EQ(count("E Resolve failed for A: Network error: Connection refused (POSIX 111)"), 1u);

    // Port 0 is no answer; an IPv4 scope is removed.
    ResolutionState zero;
    zero.kind = ResolutionState::Kind::ready;
    zero.remote = ResolutionState::Remote{true, {ResolvedHost::Kind::ipv4, "10.0.0.9"}, 0};
    // Goes straight to the handler of the running attempt. Port 0 must not end that attempt, since
    // the next state is sent to the same one.
    dnsSd.running("B").back()->handler(zero);
    deliver();
    EXPECT_TRUE(browser.devices().empty());
    ResolutionState scoped = zero;
    scoped.remote->host.text = "10.0.0.9%eth0";
    scoped.remote->port = 7;
    dnsSd.running("B").back()->handler(scoped);
    deliver();
    ASSERT_EQ(deviceIds(), std::vector<std::string>{"B"});
    EXPECT_EQ(browser.devices()[0].host, "10.0.0.9");
    EXPECT_TRUE(dnsSd.running("B").empty()) << "a resolver cancels itself after its outcome";

    // An outcome that arrives after its instance expired does not bring it back.
    dnsSd.results({});
    deliver();
    // A has left the results but stays known until it is evicted, so its retry still takes place.
    advance(6s);  // A is retried at 6 s
    ASSERT_EQ(dnsSd.running("A").size(), 1u);
    auto late = dnsSd.running("A").back();
    ResolutionState ok = scoped;
    ok.remote->host.text = "10.0.0.10";
    advance(26s);  // both evicted at 31 s
    EXPECT_TRUE(browser.devices().empty());
    // Ending the attempt may already have removed the handler, hence the test. Whether or not the
    // late answer gets through, the list must stay empty.
    if (late->handler) late->handler(ok);
    deliver();
    EXPECT_TRUE(browser.devices().empty());
}

TEST_F(BonjourBrowserTest, DestroyedBrowserIgnoresLateEvents) {
    auto own = std::make_unique<BonjourBrowser>("_zelphor._tcp", "local.", dnsSd, main);
    own->start();
    auto record = dnsSd.browsers.back();
    // Taken before the browser is destroyed, so the test can still deliver results through the
    // handler afterwards, as a backend with an event under way might.
    auto results = record->results;
    own.reset();
    EXPECT_TRUE(record->destroyed);
    if (results) results({service("Late")});
    deliver();
    advance(60s);  // pending timers find no browser
    // Nothing is left to compare: the test passes by getting here without touching the destroyed
    // browser.
    SUCCEED();
}

TEST(DiscoveredDevice, DerivedValuesAndTexts) {
    platform::Scheduler::Clock::time_point t{};
    DiscoveredDevice v4("i", "n", "192.168.1.20", 48123, {}, {}, {}, t);
    EXPECT_EQ(v4.addressLabel(), "192.168.1.20:48123");
    DiscoveredDevice v6("i", "n", "fe80::1", 48123, {}, {}, {}, t);
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    EXPECT_EQ(v6.addressLabel(), "[fe80::1]:48123");
    EXPECT_FALSE(v4.hasUnknownContractVersion());
    // A device without a version, as above, is not unknown. A given version is compared as text,
    // so "1.0" is unknown although it equals 1 as a number.
    for (auto [version, unknown] : {std::pair{"1", false}, {"2", true}, {"1.0", true}}) {
        v4.contractVersion = version;
        EXPECT_EQ(v4.hasUnknownContractVersion(), unknown) << version;
    }
    DiscoveredDevice later = v4;
    later.lastSeen += 1s;
    // lastSeen takes part in the comparison, so two devices that differ only in when they were
    // seen are unequal.
    EXPECT_NE(later, v4);

    // One sentence, one piece of advice, the code last.
    EXPECT_EQ(networkErrorText(NetworkError::dnssd(-26)),
              "Devices can\u2019t be found because the Avahi service (avahi-daemon) isn\u2019t "
              "available; use Connect manually instead (DNS-SD error -26).");
    // These codes share the advice about the Avahi service with -26. Other DNS-SD codes, such as
    // -65537 below, get the general sentence.
    for (int code : {-23, -20}) {
        EXPECT_EQ(networkErrorText(NetworkError::dnssd(code)),
                  "Devices can\u2019t be found because the Avahi service (avahi-daemon) "
                  "isn\u2019t available; use Connect manually instead (DNS-SD error " +
                      std::to_string(code) + ").");
    }
    EXPECT_EQ(networkErrorText(NetworkError::dnssd(-65537)),
              "Devices can\u2019t be found on this network; use Connect manually instead (DNS-SD "
              "error -65537).");
    EXPECT_EQ(networkErrorText({NetworkError::Kind::tls, -9806, {}}), "TLS error -9806");
    EXPECT_EQ(networkErrorText(NetworkError::other("odd")), "odd");
    // The scope after "%" is cut from an IPv4 address but kept for IPv6, where a link-local
    // address such as fe80::1 needs it to tell which interface to use.
    EXPECT_EQ(hostText({ResolvedHost::Kind::ipv4, "10.0.0.1%2"}), "10.0.0.1");
    EXPECT_EQ(hostText({ResolvedHost::Kind::ipv6, "fe80::1%2"}), "fe80::1%2");
    EXPECT_EQ(hostText({ResolvedHost::Kind::name, "phone.local"}), "phone.local");
}

}  // namespace
}  // namespace filedrop
