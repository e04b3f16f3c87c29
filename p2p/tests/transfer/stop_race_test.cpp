// vell-test-labels: threaded
// stop() racing transfers that are finishing on other threads: once it has returned nothing of
// that instance reports, and no transfer reports twice.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>

#include "p2p/tests/support/test_support.h"
#include "p2p/tests/transfer/transfer_test_support.h"
#include "p2p/transfer/callback_gate.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::wait_until;
using testing::NodePair;
using testing::write_file;

TEST(CallbackGate, CloseWaitsForCallsUnderWayAndRefusesLaterOnes) {
    CallbackGate gate;
    const uint64_t first = gate.epoch();
    std::atomic<bool> inside{false}, released{false};
    std::thread caller([&] {
        auto pass = gate.enter(first);
        ASSERT_TRUE(pass);
        inside = true;
        std::this_thread::sleep_for(50ms);
        released = true;
    });
    while (!inside) std::this_thread::yield();
    gate.close();
    EXPECT_TRUE(released.load());  // close returned only after the call had left
    caller.join();
    EXPECT_FALSE(gate.enter(first));
    gate.open();
    EXPECT_FALSE(gate.enter(first));  // work from before the stop stays silent after a restart
    EXPECT_TRUE(gate.enter(gate.epoch()));
}

TEST(CallbackGate, CloseFromInsideACallDoesNotWaitForItself) {
    CallbackGate gate;
    auto outer = gate.enter(gate.epoch());
    auto inner = gate.enter(gate.epoch());
    ASSERT_TRUE(outer && inner);
    gate.close();
    EXPECT_FALSE(gate.enter(gate.epoch()));
}

// Counts one side's callbacks and every one that comes too late: while stopped, for a
// transfer of a stopped round, or still running when stop returned. An offer of a stopped round
// that the network delivers only after the restart is a new transfer to the receiver, with
// callbacks of its own.
struct Watch {
    std::atomic<bool> stopped{false};
    std::atomic<uint64_t> closed_below{0};  // ids of rounds that were stopped
    std::atomic<int> late{0};
    std::mutex mutex;
    std::map<uint64_t, int> completions;
    std::set<uint64_t> offered_after_restart;

    void check(uint64_t id) {
        if (stopped.load()) {
            ++late;
            return;
        }
        std::lock_guard l(mutex);
        if (id < closed_below.load() && offered_after_restart.count(id) == 0) ++late;
    }
    void offered(uint64_t id) {
        if (stopped.load()) {
            ++late;
            return;
        }
        std::lock_guard l(mutex);
        if (id < closed_below.load()) offered_after_restart.insert(id);
    }
    void hook(FileTransfer& ft) {
        ft.on_progress = [this](const FileTransfer::Progress& p) { check(p.id); };
        ft.on_complete = [this](const PeerId&, uint64_t id, bool, const std::string&) {
            check(id);
            {
                std::lock_guard l(mutex);
                ++completions[id];
            }
            // A slow callback keeps the finishing thread inside while stop runs.
            std::this_thread::sleep_for(1ms);
            check(id);
        };
    }
    int most_completions() {
        std::lock_guard l(mutex);
        int most = 0;
        for (auto& [id, n] : completions) most = std::max(most, n);
        return most;
    }
};

// Two nodes on loopback, each with a transfer service staging in its own directory.
struct Ends {
    static std::unique_ptr<FileTransfer> service(const std::string& staging) {
        FileTransfer::Config c;
        c.staging_dir = staging;
        return std::make_unique<FileTransfer>(c);
    }
    TempDir dir;
    NodePair<FileTransfer, FileTransfer> pair{service(dir.file("stage-a")),
                                              service(dir.file("stage-b"))};
    FileTransfer& a = *pair.sa;
    FileTransfer& b = *pair.sb;
};

TEST(StopRace, StopRacingCompletionLeavesNoLateOrRepeatedReport) {
    Ends ends;
    TempDir& dir = ends.dir;
    auto& pair = ends.pair;
    FileTransfer& a = ends.a;
    FileTransfer& b = ends.b;
    Watch wa, wb;
    wa.hook(a);
    wb.hook(b);
    b.on_offer = [&](const FileTransfer::Offer& o) {
        wb.offered(o.id);
        b.accept(o.peer, o.id, dir.file("out/" + std::to_string(o.id)));
    };
    ASSERT_TRUE(pair.connect());
    write_file(dir.file("src.bin"), testing::random_bytes(100 * 1000, 5));

    std::mt19937 gen(7);
    std::uniform_int_distribution<int> pause_us(0, 4000);
    const int rounds = 150;
    for (int round = 0; round < rounds; ++round) {
        const uint64_t id = a.send_file(pair.b->local_id(), dir.file("src.bin"));
        ASSERT_NE(id, 0u);
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(gen)));
        std::thread stop_b([&] {
            b.stop();
            wb.stopped = true;
        });
        a.stop();
        wa.stopped = true;
        stop_b.join();
        std::this_thread::sleep_for(2ms);  // room for a straggler to show itself
        for (Watch* w : {&wa, &wb}) {
            w->closed_below = id + 1;
            w->stopped = false;
        }
        a.start();
        b.start();
    }
    // Once stop has returned nothing more may arrive: whatever was on its way has been counted.
    a.stop();
    b.stop();
    EXPECT_EQ(wa.late.load(), 0);
    EXPECT_EQ(wb.late.load(), 0);
    EXPECT_LE(wa.most_completions(), 1);
    EXPECT_LE(wb.most_completions(), 1);
}

// A callback that stops the service runs on one of the service's own threads: the receiver's
// outcome on the thread that verifies and places the file, a sender's read failure on its
// sending thread. stop() there must return (the threads are joined later), and a start() from
// the same callback must leave a service that works.
TEST(StopRace, StopFromInsideACallbackOnTheServicesOwnThreadReturns) {
    struct Case {
        const char* name;
        bool sender_fails;  // the source is gone when the offer is accepted
        bool restart;       // the callback starts the service again after stopping it
    };
    const Case cases[] = {
        {"receiver's outcome stops", false, false},
        {"receiver's outcome stops and starts again", false, true},
        {"sender's read failure stops", true, false},
        {"sender's read failure stops and starts again", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ends ends;
        TempDir& dir = ends.dir;
        auto& pair = ends.pair;
        FileTransfer& a = ends.a;
        FileTransfer& b = ends.b;
        FileTransfer& stopper = c.sender_fails ? a : b;
        std::atomic<int> stopped{0}, outcomes_a{0}, outcomes_b{0};
        std::atomic<bool> armed{true};
        const auto on_outcome = [&](FileTransfer& self, std::atomic<int>& count) {
            ++count;
            if (&self != &stopper || !armed.exchange(false)) return;
            self.stop();
            if (c.restart) self.start();
            ++stopped;
        };
        a.on_complete = [&](const PeerId&, uint64_t, bool, const std::string&) {
            on_outcome(a, outcomes_a);
        };
        b.on_complete = [&](const PeerId&, uint64_t, bool, const std::string&) {
            on_outcome(b, outcomes_b);
        };
        std::atomic<bool> remove_source{c.sender_fails};
        b.on_offer = [&](const FileTransfer::Offer& o) {
            if (remove_source.exchange(false)) delete_file(dir.file("src.bin"));
            b.accept(o.peer, o.id, dir.file("out/" + std::to_string(o.id)));
        };
        ASSERT_TRUE(pair.connect());
        write_file(dir.file("src.bin"), testing::random_bytes(100 * 1000, 9));
        ASSERT_NE(a.send_file(pair.b->local_id(), dir.file("src.bin")), 0u);
        ASSERT_TRUE(wait_until([&] { return stopped.load() == 1; }, 20s));
        if (c.restart) {
            // The restarted service carries a whole transfer.
            write_file(dir.file("src.bin"), testing::random_bytes(100 * 1000, 10));
            const int before = c.sender_fails ? outcomes_a.load() : outcomes_b.load();
            const uint64_t id = a.send_file(pair.b->local_id(), dir.file("src.bin"));
            ASSERT_NE(id, 0u);
            ASSERT_TRUE(wait_until(
                [&] { return (c.sender_fails ? outcomes_a.load() : outcomes_b.load()) > before; },
                20s));
            if (!c.sender_fails) {
                ASSERT_TRUE(wait_until(
                    [&] { return file_exists(dir.file("out/" + std::to_string(id))); }, 20s));
            }
        }
        // Leaving the scope stops both ends from outside and joins every thread left behind.
    }
}

}  // namespace
}  // namespace libvell
