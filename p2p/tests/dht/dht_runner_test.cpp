// vell-test-labels: unit threaded
#include "p2p/dht/dht_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/dht/udp_transport.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/test_support.h"

namespace libvell::dht {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

// What the loop did, in order, with the time each call was handed.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<Nanos> datagram_times, tick_times;

    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
    size_t count(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(events.begin(), events.end(), e));
    }
    DhtRunner::Entries engine() {
        return {[this](const std::vector<uint8_t>& bytes, const Address&, Nanos t) {
                    std::lock_guard<std::mutex> lock(mutex);
                    events.push_back("datagram " + std::string(bytes.begin(), bytes.end()));
                    datagram_times.push_back(t);
                },
                [this](Nanos t) {
                    std::lock_guard<std::mutex> lock(mutex);
                    tick_times.push_back(t);
                }};
    }
};

// A task that holds the loop until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false, entered = false;
    void hold() {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void wait_entered() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};

TEST(DhtRunner, TasksRunInOrderAfterThePassDatagramAndTheTickSharesItsTime) {
    UdpTransport transport(0, "127.0.0.1", AddressFamily::IPv4);
    ASSERT_GE(transport.fd(), 0);
    Journal journal;
    DhtRunner runner(journal.engine(), transport);
    EXPECT_FALSE(runner.post([&] { journal.add("before start"); }));

    std::atomic<std::thread::id> loop_thread{};
    std::atomic<int> periodic{0}, never{0};
    runner.set_periodic(0, [&] { ++never; });
    runner.set_periodic(from_ms(20), [&] { ++periodic; });
    runner.start([&] { loop_thread = std::this_thread::get_id(); });
    runner.start([&] { journal.add("second on_start"); });

    // The loop is held inside a task while a datagram lands and two more tasks queue up, so the
    // next pass sees all three; holding it past a second makes that pass tick too.
    Gate gate;
    ASSERT_TRUE(runner.post([&] {
        journal.add("hold");
        gate.hold();
    }));
    gate.wait_entered();
    // The loop's tick clock started before this task ran, so a second counted from here is a
    // second of the loop's too.
    const auto started = std::chrono::steady_clock::now();
    UdpTransport sender(0, "127.0.0.1", AddressFamily::IPv4);
    ASSERT_TRUE(sender.send(Address("127.0.0.1", transport.port()), {'x'}));
    ASSERT_TRUE(wait_until([&] { return testing::udp_queued_bytes(transport.port()) > 0; }));
    for (const char* name : {"first", "second"})
        ASSERT_TRUE(runner.post([&journal, name, &loop_thread] {
            journal.add(std::this_thread::get_id() == loop_thread.load() ? name : "off loop");
        }));
    ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() - started > 1100ms; }));
    gate.release();
    ASSERT_TRUE(wait_until([&] { return journal.count("second") == 1; }));
    ASSERT_TRUE(wait_until([&] { return periodic.load() >= 2; }));
    runner.stop();
    runner.stop();

    std::lock_guard<std::mutex> lock(journal.mutex);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"hold", "datagram x", "first", "second"}));
    ASSERT_EQ(journal.datagram_times.size(), 1u);
    ASSERT_FALSE(journal.tick_times.empty());
    EXPECT_EQ(journal.tick_times.front(), journal.datagram_times.front());
    EXPECT_EQ(never.load(), 0);
}

TEST(DhtRunner, StopJoinsRefusesLaterTasksAndTheRunnerStartsAgain) {
    UdpTransport transport(0, "127.0.0.1", AddressFamily::IPv4);
    ASSERT_GE(transport.fd(), 0);
    Journal journal;
    DhtRunner runner(journal.engine(), transport);
    for (int round = 0; round < 2; ++round) {
        std::atomic<bool> loop_ended{false};
        std::atomic<bool> in_loop{false};
        runner.start([&] { in_loop = true; });
        ASSERT_TRUE(wait_until([&] { return in_loop.load(); }));
        // A task still busy when stop is called: it ends only once stop has been asked for, and
        // stop must wait for the pass to end.
        std::atomic<bool> entered{false}, stopping{false};
        ASSERT_TRUE(runner.post([&] {
            entered = true;
            EXPECT_TRUE(wait_until([&] { return stopping.load(); }));
            loop_ended = true;
        }));
        ASSERT_TRUE(wait_until([&] { return entered.load(); }));
        const auto before = std::chrono::steady_clock::now();
        stopping = true;
        runner.stop();
        EXPECT_TRUE(loop_ended.load()) << "stop returned before the loop's pass ended";
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
        EXPECT_FALSE(runner.post([&] { journal.add("never"); }));
    }
    EXPECT_EQ(journal.count("never"), 0u);
}

TEST(DhtRunner, AStopFromItsOwnThreadEndsTheLoopWithoutJoiningItself) {
    UdpTransport transport(0, "127.0.0.1", AddressFamily::IPv4);
    ASSERT_GE(transport.fd(), 0);
    Journal journal;
    testing::LogCapture log(LogLevel::ERROR);
    {
        DhtRunner runner(journal.engine(), transport);
        runner.start();
        ASSERT_TRUE(runner.post([&] { runner.stop(); }));
        ASSERT_TRUE(wait_until([&] { return !runner.running(); }));
        EXPECT_FALSE(runner.post([] {}));
    }  // the destructor joins the ended loop
    EXPECT_TRUE(wait_until([&] { return log.has("runner stopped from its own loop thread"); }));
}

}  // namespace
}  // namespace libvell::dht
