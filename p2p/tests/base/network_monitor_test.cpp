// vell-test-labels: unit threaded
#include "p2p/base/network_monitor.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/base/logger.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using libvell::testing::LogCapture;

using namespace std::chrono_literals;
using Set = std::vector<std::string>;

// The address source the monitor reads: settable, and counting its reads.
class FakeAddresses {
  public:
    explicit FakeAddresses(Set initial) : set_(std::move(initial)) {}
    // The returned function captures this, so the FakeAddresses object must outlive the monitor
    // that reads from it.
    NetworkMonitor::AddressSource source() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counting and copying the set happen under one lock, so a test that has seen read n
            // knows that a later set() cannot affect what that read returned.
            ++reads_;
            cv_.notify_all();
            return set_;
        };
    }
    // Changes only what the next read returns. Nothing tells the monitor, so a test must follow
    // with check_now() or wait for a periodic read.
    void set(Set next) {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = std::move(next);
    }
    int reads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }
    // Waits until the total number of reads since construction reaches n, so the snapshot taken by
    // start() counts as the first. Returns false when the limit passes first.
    bool wait_reads(int n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return reads_ >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    Set set_;
    int reads_ = 0;
};

// Records each set handed to the callback, in order. The lock is needed because the monitor may
// call back on another thread than the one running the test.
class Calls {
  public:
    NetworkMonitor::Callback callback() {
        return [this](const Set& set) {
            std::lock_guard<std::mutex> lock(mutex_);
            sets_.push_back(set);
            cv_.notify_all();
        };
    }
    bool wait_for_count(size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return sets_.size() >= n; });
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    std::vector<Set> sets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sets_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Set> sets_;
};

// Options for tests that steer the monitor by hand. Both periods are 60 s, far beyond the 5 s
// default waits, and the routing socket is off, so after start() a new read comes from check_now()
// alone unless a test shortens a period.
NetworkMonitor::Options fast(FakeAddresses& fake, std::chrono::milliseconds debounce = 100ms) {
    NetworkMonitor::Options o;
    o.debounce = debounce;
    o.event_driven_period = 60s;
    o.polling_period = 60s;
    o.address_source = fake.source();
    o.use_routing_socket = false;
    return o;
}

TEST(NetworkMonitor, SecondStartKeepsModeAndFirstCallback) {
    for (bool routing : {false, true}) {
        SCOPED_TRACE(routing);
        FakeAddresses fake({"10.0.0.1"});
        auto options = fast(fake);
        options.use_routing_socket = routing;
        NetworkMonitor monitor(options);
        Calls first, second;
        const bool mode = monitor.start(first.callback());
        // Without the routing socket start() must report polling, which is false. With it the
        // result depends on the machine, so the test only asks that a second start() gives the
        // same answer.
        if (!routing) {
            EXPECT_FALSE(mode);
        }
        EXPECT_EQ(mode, monitor.start(second.callback()));
        fake.set({"10.0.0.2"});
        monitor.check_now();
        ASSERT_TRUE(first.wait_for_count(1));
        monitor.stop();
        // Checked after stop(), so a call to the second callback at any time during the run would
        // show up here.
        EXPECT_TRUE(second.sets().empty());
    }
}

TEST(NetworkMonitor, StopWithoutStartOrTwiceIsSilent) {
    LogCapture log;
    {
        // Stopping a monitor that never ran must leave no line in the log, however often it is
        // done.
        NetworkMonitor never;
        never.stop();
        never.stop();
    }
    EXPECT_EQ("", log.text());
    FakeAddresses fake({});
    NetworkMonitor monitor(fast(fake));
    (void)monitor.start(nullptr);
    monitor.stop();
    monitor.stop();
    // Of the two stop() calls only the first ends a run, so there is one line and not two.
    EXPECT_EQ(1u, log.count("Network monitor stopped"));
    EXPECT_EQ(1u, log.count("Network monitor started (polling, 0 local address(es))"));
}

TEST(NetworkMonitor, OnlyEffectiveChangesCallBack) {
    struct Case {
        const char* name;
        Set before;
        Set after;
        bool change;
        Set reported;
    };
    const Case cases[] = {
        {"reordered with duplicate", {"b", "a"}, {"a", "b", "a"}, false, {}},
        {"one replaced",
         {"10.0.0.2", "10.0.0.1"},
         {"10.0.0.3", "10.0.0.1", "10.0.0.3"},
         true,
         {"10.0.0.1", "10.0.0.3"}},
        {"all gone", {"::1"}, {}, true, {}},
        {"first appears", {}, {"fe80::1", "127.0.0.1"}, true, {"127.0.0.1", "fe80::1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FakeAddresses fake(c.before);
        NetworkMonitor monitor(fast(fake, 20ms));
        Calls calls;
        (void)monitor.start(calls.callback());
        fake.set(c.after);
        monitor.check_now();
        // Read one is the snapshot of start(), read two the one caused by check_now().
        ASSERT_TRUE(fake.wait_reads(2));
        if (c.change) {
            ASSERT_TRUE(calls.wait_for_count(1));
            EXPECT_EQ(c.reported, calls.sets()[0]);
        }
        // The counts are taken after stop(), so that a surplus callback from this run would be
        // included.
        monitor.stop();
        EXPECT_EQ(c.change ? 1u : 0u, calls.sets().size());
        // Each event has exactly one outcome: a callback, or the line saying that it was ignored.
        EXPECT_EQ(c.change ? 0u : 1u,
                  log.count("Network event with no effective address change; ignored"));
    }
}

TEST(NetworkMonitor, BurstOfEventsCostsOneReadAfterQuietTime) {
    FakeAddresses fake({"10.0.0.1"});
    NetworkMonitor monitor(fast(fake, 200ms));
    Calls calls;
    (void)monitor.start(calls.callback());
    const int reads_at_start = fake.reads();
    fake.set({"10.0.0.9"});
    // Taken before the first event, so the time measured covers the full quiet time of 200 ms.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) monitor.check_now();
    ASSERT_TRUE(calls.wait_for_count(1));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    monitor.stop();
    // Five events in a row add one read in total, and that read already sees the new address.
    EXPECT_EQ(reads_at_start + 1, fake.reads());
    EXPECT_EQ(1u, calls.sets().size());
}

TEST(NetworkMonitor, PollingRereadsPeriodicallyAndQuietlyWithoutChange) {
    LogCapture log;
    FakeAddresses fake({"10.0.0.1"});
    auto options = fast(fake);
    // Only the polling period is shortened, so the reads in this test come from the timer and not
    // from check_now().
    options.polling_period = 30ms;
    NetworkMonitor monitor(options);
    Calls calls;
    EXPECT_FALSE(monitor.start(calls.callback()));
    ASSERT_TRUE(fake.wait_reads(4));  // a few periods without change
    fake.set({"10.0.0.1", "10.0.0.2"});
    ASSERT_TRUE(calls.wait_for_count(1));
    monitor.stop();
    EXPECT_EQ((Set{"10.0.0.1", "10.0.0.2"}), calls.sets()[0]);
    // A periodic read that finds nothing new stays silent, unlike one asked for by check_now(),
    // which logs that the event was ignored.
    EXPECT_EQ(0u, log.count("no effective address change"));
    EXPECT_EQ(1u, log.count("Local address set changed (1 -> 2)"));
}

TEST(NetworkMonitor, StopEndsQuietTimeAtOnceAndNothingFollows) {
    FakeAddresses fake({"10.0.0.1"});
    NetworkMonitor monitor(fast(fake, 10s));
    Calls calls;
    (void)monitor.start(calls.callback());
    fake.set({"10.0.0.2"});
    monitor.check_now();
    // Waits until the quiet time has really begun. Otherwise stop() might come before the event
    // was picked up, and the test would not cover an interrupted wait.
    ASSERT_TRUE(test_support::wait_until([&] { return monitor.settling(); }));
    const auto t0 = std::chrono::steady_clock::now();
    monitor.stop();
    // The bound lies far below the 10 s quiet time, so passing means that stop() cut the wait
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    const int reads = fake.reads();
    monitor.check_now();  // ignored while stopped: no thread is left to read
    EXPECT_EQ(reads, fake.reads());
    // The pending change is dropped by stop(), not delivered early.
    EXPECT_TRUE(calls.sets().empty());
}

TEST(NetworkMonitor, RestartTakesFreshSnapshot) {
    FakeAddresses fake({"10.0.0.1"});
    NetworkMonitor monitor(fast(fake, 20ms));
    Calls calls;
    (void)monitor.start(calls.callback());
    monitor.stop();
    fake.set({"10.0.0.7"});  // changed while stopped: not a change for the new run
    (void)monitor.start(calls.callback());
    const int reads = fake.reads();
    monitor.check_now();
    ASSERT_TRUE(fake.wait_reads(reads + 1));
    monitor.stop();
    EXPECT_TRUE(calls.sets().empty());
}

// Joins netlink messages of the given type and length into one buffer. The length goes into the
// header as given, even when it is wrong, and the body is all zero.
std::string netlink_messages(std::initializer_list<std::pair<uint16_t, uint32_t>> messages) {
    std::string out;
    for (auto [type, len] : messages) {
        nlmsghdr h{};
        h.nlmsg_type = type;
        h.nlmsg_len = len;
        // The buffer has room for at least one header, so the copy below fits even for a stated
        // length of 4. Padding to the netlink alignment puts the next header where a reader looks
        // for it.
        std::string m(NLMSG_ALIGN(std::max<uint32_t>(len, sizeof(h))), '\0');
        std::memcpy(m.data(), &h, sizeof(h));
        out += m;
    }
    return out;
}

TEST(NetworkMonitor, ChangeMessagesAreRecognised) {
    struct Case {
        const char* name;
        std::string bytes;
        bool change;
    };
    const uint32_t h = sizeof(nlmsghdr);
    // With a 16-byte header, the cut case states 24 bytes but supplies 16; the type is readable,
    // so it counts as a change. A stated length of 4 is shorter than the header itself and is
    // refused even for an address type. NLMSG_DONE does not end the search, so the route message
    // behind it is still found.
    const Case cases[] = {
        {"new address", netlink_messages({{RTM_NEWADDR, h + 8}}), true},
        {"deleted route after done", netlink_messages({{NLMSG_DONE, h}, {RTM_DELROUTE, h}}), true},
        {"link", netlink_messages({{RTM_NEWLINK, h + 1000}}), true},
        {"neighbour only", netlink_messages({{RTM_NEWNEIGH, h + 12}}), false},
        {"too short for a header", std::string(h - 1, '\0'), false},
        {"length below header", netlink_messages({{RTM_NEWADDR, 4}}), false},
        {"cut by the read size", netlink_messages({{RTM_NEWLINK, h + 8}}).substr(0, h), true},
        {"overlong other type", netlink_messages({{RTM_GETLINK, 1u << 20}}), false},
        {"empty", std::string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.change, NetworkMonitor::is_change_message(
                                reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    }
}

// Runs in a child that owns a fresh network namespace. Exit codes: 0 seen, 77 no namespace or
// no virtual link, others name the failed step.
int namespace_child() {
    // Needs the right to create a network namespace. Without it the child reports 77, which the
    // parent turns into a skip.
    if (unshare(CLONE_NEWNET) != 0) return 77;
    std::string out;
    // A dummy link where the kernel has the module, else one end of a veth pair.
    if (test_support::run_program({"ip", "link", "add", "vell0", "type", "dummy"}, "", out) != 0 &&
        test_support::run_program(
            {"ip", "link", "add", "vell0", "type", "veth", "peer", "name", "vell1"}, "", out) != 0)
        return 77;
    if (test_support::run_program({"ip", "link", "set", "vell0", "up"}, "", out) != 0) return 2;

    NetworkMonitor::Options options;
    options.debounce = 200ms;
    options.event_driven_period = 60s;  // only a netlink message can bring the change in time
    NetworkMonitor monitor(options);
    std::mutex mutex;
    std::condition_variable cv;
    bool seen = false;
    // start() returns false when it falls back to polling. That is a failure here, since the next
    // periodic read would come too late.
    if (!monitor.start([&](const Set& set) {
            std::lock_guard<std::mutex> lock(mutex);
            // The flag is only ever set, so a later callback without the address cannot undo it.
            if (std::find(set.begin(), set.end(), "10.213.0.1") != set.end()) seen = true;
            cv.notify_all();
        }))
        return 3;
    // The address is added after start(), so it is missing from the first snapshot and must arrive
    // as a change.
    if (test_support::run_program({"ip", "addr", "add", "10.213.0.1/24", "dev", "vell0"}, "",
                                  out) != 0)
        return 4;
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before the first wait, so a callback that came before this line is
    // not missed.
    if (!cv.wait_for(lock, 15s, [&] { return seen; })) return 5;
    // A callback running now needs this mutex to finish. If stop() waited for it while the mutex
    // was still held, neither could go on.
    lock.unlock();
    monitor.stop();
    return 0;
}

TEST(NetworkMonitor, AddressAddedInOwnNamespaceCallsBack) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child has its own network namespace, so the links and addresses it adds do not touch the
    // host. _exit() leaves without running the exit handlers and the test report inherited from
    // the parent.
    if (pid == 0) _exit(namespace_child());
    int status = 0;
    pid_t done = 0;
    // With WNOHANG waitpid() returns 0 while the child still runs. The 60 s limit leaves room for
    // the child's own 15 s wait and its setup commands.
    test_support::wait_until([&] { return (done = waitpid(pid, &status, WNOHANG)) != 0; }, 60s);
    if (done == 0) {
        kill(pid, SIGKILL);
        // The killed child still has to be collected, or it would remain as a zombie.
        waitpid(pid, &status, 0);
        FAIL() << "namespace child did not finish";
    }
    // The exit code has a meaning only after a normal exit; a child ended by a signal fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace or dummy link here";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace libvell
