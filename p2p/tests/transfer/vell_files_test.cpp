// vell-test-labels: threaded
// The flat file functions over two nodes on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/tests/support/test_support.h"
#include "p2p/tests/transfer/transfer_test_support.h"
#include "vell/vell.h"

namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::wait_until;

// What one node's callbacks reported. Node threads write it while the test thread reads, so the
// lists are read under the mutex and the progress count is atomic. It is handed over as the
// callbacks' user pointer and has to outlive the running node.
struct Events {
    std::mutex mutex;
    std::vector<std::string> offers;  // "peer id name total dir"
    std::vector<std::pair<uint64_t, int>> completes;
    std::vector<std::string> paths;
    std::atomic<int> progress{0};
    vell_node_t* node = nullptr;
    // Where on_offer accepts to; while it is empty, offers are recorded and left pending.
    std::string accept_into;
};

// Records the offer, then accepts it from inside the callback when a destination is set.
void on_offer(void* user, const char* peer, uint64_t id, const char* name, uint64_t total,
              int dir) {
    auto* e = static_cast<Events*>(user);
    std::string accept_into;
    {
        std::lock_guard l(e->mutex);
        e->offers.push_back(std::string(peer) + " " + std::to_string(id) + " " + name + " " +
                            std::to_string(total) + " " + std::to_string(dir));
        // Copied so that the accept below runs without the lock. The mutex is not recursive, so a
        // completion reported on this thread during that call would otherwise deadlock in
        // on_complete.
        accept_into = e->accept_into;
    }
    if (!accept_into.empty()) vell_accept_file(e->node, peer, id, accept_into.c_str());
}
void on_progress(void* user, uint64_t, const char*, uint64_t, uint64_t, int) {
    ++static_cast<Events*>(user)->progress;
}
// Both lists grow under one lock, so the same index in completes and paths belongs to the same
// transfer.
void on_complete(void* user, uint64_t id, const char*, int ok, const char* path) {
    auto* e = static_cast<Events*>(user);
    std::lock_guard l(e->mutex);
    e->completes.emplace_back(id, ok);
    e->paths.push_back(path);
}

// Walks one node through its states, not enabled, enabled, started and stopped, and checks the
// code each gives. The order of the calls is therefore part of the test.
TEST(VellFiles, ArgumentCodesAndRefusals) {
    vell_node_t* n = vell_create_ex(0, 1, "127.0.0.1", 1);
    ASSERT_NE(n, nullptr);
    // 64 hex digits: a well-formed peer id that belongs to no connected peer.
    const std::string peer(64, 'a');
    EXPECT_EQ(vell_on_file_offer(n, on_offer, nullptr), VELL_ERR_NOT_ENABLED);
    // A null callback is reported as such even before transfers are enabled, so the argument check
    // comes before the state check.
    EXPECT_EQ(vell_on_file_offer(n, nullptr, nullptr), VELL_ERR_INVALID_ARG);
    // The send functions return a transfer id rather than a code, and 0 stands for failure.
    EXPECT_EQ(vell_send_file(n, peer.c_str(), "/etc/hostname"), 0u);
    EXPECT_EQ(vell_cancel_file(n, peer.c_str(), 1), VELL_ERR_NOT_ENABLED);
    EXPECT_EQ(vell_cancel_file(n, nullptr, 1), VELL_ERR_INVALID_ARG);
    EXPECT_EQ(vell_accept_file(n, peer.c_str(), 1, nullptr), VELL_ERR_INVALID_ARG);
    EXPECT_EQ(vell_enable_file_transfer(n, nullptr), VELL_OK);
    // Enabling again, even with another directory, is accepted until the node starts.
    EXPECT_EQ(vell_enable_file_transfer(n, "/elsewhere"), VELL_OK);
    // A malformed id is an argument error, while a well-formed one that is not connected gives
    // NO_SUCH_PEER.
    EXPECT_EQ(vell_cancel_file(n, "xyz", 1), VELL_ERR_INVALID_ARG);
    EXPECT_EQ(vell_cancel_file(n, peer.c_str(), 1), VELL_ERR_NO_SUCH_PEER);
    EXPECT_EQ(vell_pause_file(n, peer.c_str(), 1), VELL_ERR_NO_SUCH_PEER);
    EXPECT_EQ(vell_resume_file(n, peer.c_str(), 1), VELL_ERR_NO_SUCH_PEER);
    // Unlike cancel, pause and resume, rejecting for an unknown peer succeeds.
    EXPECT_EQ(vell_reject_file(n, peer.c_str(), 1), VELL_OK);
    EXPECT_EQ(vell_send_file(n, "bad", "/etc/hostname"), 0u);
    TempDir dir;
    EXPECT_EQ(vell_send_file(n, peer.c_str(), dir.path().c_str()), 0u);  // a directory
    EXPECT_EQ(vell_send_directory(n, peer.c_str(), dir.file("none").c_str()), 0u);
    // The BitTorrent calls answer NOT_ENABLED here although file transfer is already on, the
    // enabling call included.
    EXPECT_EQ(vell_enable_bittorrent(n), VELL_ERR_NOT_ENABLED);
    EXPECT_EQ(vell_bt_set_encryption(n, 1), VELL_ERR_NOT_ENABLED);
    EXPECT_EQ(vell_bt_set_utp(n, 1), VELL_ERR_NOT_ENABLED);
    EXPECT_EQ(vell_bt_add_magnet(n, "m", "/"), VELL_ERR_NOT_ENABLED);
    EXPECT_EQ(vell_bt_add_torrent_file(n, "t", "/"), VELL_ERR_NOT_ENABLED);
    EXPECT_EQ(vell_bt_remove_torrent(n, "h", 0), VELL_ERR_NOT_ENABLED);
    ASSERT_EQ(vell_start(n), VELL_OK);
    EXPECT_EQ(vell_enable_file_transfer(n, nullptr), VELL_ERR_ALREADY_STARTED);
    // Transfer threads call the file callbacks while the node runs: they cannot be replaced then.
    const auto offer = [](void*, const char*, uint64_t, const char*, uint64_t, int) {};
    const auto progress = [](void*, uint64_t, const char*, uint64_t, uint64_t, int) {};
    const auto complete = [](void*, uint64_t, const char*, int, const char*) {};
    EXPECT_EQ(vell_on_file_offer(n, offer, nullptr), VELL_ERR_ALREADY_STARTED);
    EXPECT_EQ(vell_on_file_progress(n, progress, nullptr), VELL_ERR_ALREADY_STARTED);
    EXPECT_EQ(vell_on_file_complete(n, complete, nullptr), VELL_ERR_ALREADY_STARTED);
    vell_stop(n);
    EXPECT_EQ(vell_on_file_offer(n, offer, nullptr), VELL_OK);  // allowed again once stopped
    vell_destroy(n);
}

// Sends a folder from a to b, which accepts it in its callback, then cancels a second offer that b
// leaves unanswered.
TEST(VellFiles, DirectoryBetweenTwoNodesAndCancel) {
    TempDir dir;
    Events ea, eb;
    vell_node_t* a = vell_create_ex(0, 1, "127.0.0.1", 0);
    vell_node_t* b = vell_create_ex(0, 1, "127.0.0.1", 0);
    ea.node = a;
    eb.node = b;
    // Only b gets a destination, set before it starts, so its on_offer accepts the folder without
    // the test stepping in.
    eb.accept_into = dir.file("received");
    // Enabling and the callbacks come before the start, since a running node refuses both.
    for (auto [n, e] : {std::pair{a, &ea}, std::pair{b, &eb}}) {
        ASSERT_EQ(vell_enable_file_transfer(n, dir.file("stage").c_str()), VELL_OK);
        ASSERT_EQ(vell_on_file_offer(n, on_offer, e), VELL_OK);
        ASSERT_EQ(vell_on_file_progress(n, on_progress, e), VELL_OK);
        ASSERT_EQ(vell_on_file_complete(n, on_complete, e), VELL_OK);
        ASSERT_EQ(vell_start(n), VELL_OK);
    }
    ASSERT_EQ(vell_connect(a, "127.0.0.1", vell_listen_port(b)), VELL_OK);
    // Connecting finishes in the background, and each side counts the other at its own time, so
    // both are awaited before sending.
    ASSERT_TRUE(wait_until([&] { return vell_peer_count(a) == 1 && vell_peer_count(b) == 1; }));
    char* b_id = vell_local_id(b);
    char* a_id = vell_local_id(a);
    libvell::testing::write_file(dir.file("tree/x.txt"), "x");
    libvell::testing::write_file(dir.file("tree/sub/y.txt"), "yy");
    const uint64_t id = vell_send_directory(a, b_id, dir.file("tree").c_str());
    ASSERT_GE(id, 1u);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard l(ea.mutex);
        return !ea.completes.empty();
    }));
    // The two sides complete independently, so the sender's completion alone does not show that
    // b's callback has run.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard l(eb.mutex);
        return !eb.completes.empty();
    }));
    {
        std::lock_guard l(eb.mutex);
        // The name is the folder's last path component, the total is 1 + 2 = 3 bytes, and the
        // final 1 marks a directory.
        EXPECT_EQ(eb.offers.at(0), std::string(a_id) + " " + std::to_string(id) + " tree 3 1");
        EXPECT_EQ(eb.completes.at(0), std::make_pair(id, 1));
        // For a folder the reported path is the destination given at the accept, with the tree's
        // contents directly inside it.
        EXPECT_EQ(eb.paths.at(0), dir.file("received"));
    }
    EXPECT_EQ(test_support::read_whole_file(dir.file("received/sub/y.txt")), "yy");
    EXPECT_GT(eb.progress.load(), 0);

    // An offer left pending is cancelled by its sender; the completion runs before the return.
    eb.accept_into.clear();
    const uint64_t second = vell_send_file(a, b_id, dir.file("tree/x.txt").c_str());
    // Waits until b has seen the second offer, so the cancel meets an offer that is pending there
    // and not one still on its way.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard l(eb.mutex);
        return eb.offers.size() == 2;
    }));
    EXPECT_EQ(vell_cancel_file(a, b_id, second), VELL_OK);
    {
        // There is deliberately no wait here: the completion with ok 0 must already be recorded
        // when the cancel returns.
        std::lock_guard l(ea.mutex);
        EXPECT_EQ(ea.completes.back(), std::make_pair(second, 0));
    }
    // The peer is still connected, so NO_SUCH_PEER also covers a transfer id that is no longer
    // known.
    EXPECT_EQ(vell_cancel_file(a, b_id, second), VELL_ERR_NO_SUCH_PEER);
    // Strings from vell_local_id belong to the caller and go back through vell_string_free.
    vell_string_free(a_id);
    vell_string_free(b_id);
    vell_stop(a);
    vell_stop(b);
    vell_destroy(a);
    vell_destroy(b);
}

// The process's resident memory, from /proc.
uint64_t resident_bytes() {
    // The line reads like "VmRSS:   2048 kB". Past the 6 characters of the label, stoull skips the
    // blanks and stops at the unit, giving 2048 * 1024 = 2097152 bytes.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    // No such line could be read, for instance where there is no /proc.
    return 0;
}

// A node that never answers offers, as the application is, flooded by one connected peer with a
// fresh Noise key: offers of 190 kB, folders of a thousand files with long names. What the
// node keeps for them is bounded, the rest is refused at once, and a fresh peer is still served.
TEST(VellFiles, OfferFloodFromOnePeerIsBoundedAndAFreshPeerIsServed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool sanitized = true;  // freed memory is held back: resident size tells nothing
    const int flood = 100;        // past the bound all the same, in a sanitizer's time
#else
    const bool sanitized = false;
    const int flood = 3000;
#endif
    TempDir dir;
    Events victim_events;
    vell_node_t* victim = vell_create_ex(0, 1, "127.0.0.1", 0);
    victim_events.node = victim;
    ASSERT_EQ(vell_enable_file_transfer(victim, dir.file("stage").c_str()), VELL_OK);
    ASSERT_EQ(vell_on_file_offer(victim, on_offer, &victim_events), VELL_OK);
    ASSERT_EQ(vell_on_file_complete(victim, on_complete, &victim_events), VELL_OK);
    ASSERT_EQ(vell_start(victim), VELL_OK);
    char* victim_text = vell_local_id(victim);
    const libvell::PeerId victim_id = *libvell::PeerId::from_hex(victim_text);

    // The flooder is a node with a raw wire instead of the transfer service, so it can send any
    // bytes it likes and sees the answers undecoded.
    libvell::Node flooder(libvell::testing::transfer_node_config());
    auto* wire = flooder.add_subsystem(std::make_unique<libvell::testing::RawWire>());
    // Counts the refusals, that is answers whose flag is false. The handler may run on the node's
    // threads, hence the atomic.
    std::atomic<int> refused{0};
    wire->set_on_receive([&](const std::vector<uint8_t>& m) {
        auto d = libvell::decode_message(libvell::ByteView(m.data(), m.size()));
        if (d && d->kind == libvell::MessageKind::Answer && !d->flag) ++refused;
    });
    ASSERT_TRUE(flooder.start());
    flooder.connect("127.0.0.1", vell_listen_port(victim));
    ASSERT_TRUE(wait_until([&] { return vell_peer_count(victim) == 1; }));
    const auto seen = [&] {
        std::lock_guard l(victim_events.mutex);
        return int(victim_events.offers.size());
    };

    // Each path is 6 + 170 + 5 + 4 = 185 characters, as 10000 + i keeps five digits throughout.
    // With 10 bytes of lengths, 1000 entries take 195000 bytes, and the fixed part and the name
    // bring the offer to 195029.
    std::vector<libvell::FileEntry> files(1000);
    for (size_t i = 0; i < files.size(); ++i)
        files[i] = {"calls/" + std::string(170, 'n') + std::to_string(10000 + i) + ".m4a", 1};
    std::vector<uint8_t> offer = *libvell::encode_offer(0, true, files.size(), "calls", files);
    ASSERT_GT(offer.size(), 190000u);
    // Taken once the offer is built and the peers are connected, so that their memory does not
    // count as growth.
    const uint64_t idle = resident_bytes();
    uint64_t peak = idle;
    int sent = 0;
    while (sent < flood) {
        // In steps, each handled before the next: the flood measures what the node keeps, not
        // what the loopback queues.
        for (int i = 0; i < 20; ++i) {
            // The id sits right behind the kind byte. Overwriting it in place makes each message a
            // new offer without encoding a thousand entries again.
            libvell::write_u64_be(offer.data() + 1, uint64_t(++sent));
            wire->send(victim_id, offer);
        }
        // Every offer must either reach the application or be refused. One dropped without an
        // answer would keep the sum below sent and time out.
        ASSERT_TRUE(wait_until([&] { return seen() + refused.load() == sent; }, 60s))
            << seen() << " offers seen, " << refused.load() << " refused of " << sent;
        peak = std::max(peak, resident_bytes());
        // If everything were kept, 3000 offers would take about 558 MiB on the wire alone, so a
        // missing bound ends the loop here. The difference cannot wrap, as peak starts at idle and
        // never falls.
        if (!sanitized && peak - idle > (256u << 20)) break;  // far past the bound already
    }
    std::printf(
        "%d offers of %zu B: %d reached the application, resident %llu MiB idle, "
        "%llu MiB at most during the flood\n",
        sent, offer.size(), seen(), (unsigned long long)(idle >> 20),
        (unsigned long long)(peak >> 20));
    // Both flood sizes are multiples of the step of 20, so the loop ends exactly on them, and only
    // the early break leaves sent short.
    EXPECT_EQ(sent, flood);
    // Sixteen offers are about 3 MiB on the wire, which leaves ample room under the 64 MiB of
    // growth allowed below for their decoded form and other buffers.
    EXPECT_LE(seen(), 16);
    if (!sanitized) {
        EXPECT_LT(peak - idle, 64u << 20);
    }

    // A fresh peer is served: its file arrives.
    vell_node_t* fresh = vell_create_ex(0, 1, "127.0.0.1", 0);
    Events fresh_events;
    ASSERT_EQ(vell_enable_file_transfer(fresh, dir.file("stage-fresh").c_str()), VELL_OK);
    // This node only sends, so it needs no offer callback.
    ASSERT_EQ(vell_on_file_complete(fresh, on_complete, &fresh_events), VELL_OK);
    ASSERT_EQ(vell_start(fresh), VELL_OK);
    {
        // The victim is running and on_offer reads this field under the same lock. From here on it
        // accepts new offers, while those from the flood stay unanswered.
        std::lock_guard l(victim_events.mutex);
        victim_events.accept_into = dir.file("received.txt");
    }
    ASSERT_EQ(vell_connect(fresh, "127.0.0.1", vell_listen_port(victim)), VELL_OK);
    // Two peers, because the flooder is still connected: the fresh one has to be served beside it.
    ASSERT_TRUE(wait_until([&] { return vell_peer_count(victim) == 2; }));
    libvell::testing::write_file(dir.file("hello.txt"), "hello");
    EXPECT_NE(vell_send_file(fresh, victim_text, dir.file("hello.txt").c_str()), 0u);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard l(fresh_events.mutex);
        return !fresh_events.completes.empty();
    }));
    {
        std::lock_guard l(fresh_events.mutex);
        EXPECT_EQ(fresh_events.completes.at(0).second, 1);
    }
    // The victim's own completion is not awaited. The test relies on the file being in place once
    // the sender has been told of success.
    EXPECT_EQ(test_support::read_whole_file(dir.file("received.txt")), "hello");

    // The flooder's receive handler counts into refused, which is declared later and so destroyed
    // earlier; stopping the node first ends those calls.
    flooder.stop();
    vell_string_free(victim_text);
    vell_stop(fresh);
    vell_stop(victim);
    vell_destroy(fresh);
    vell_destroy(victim);
}

}  // namespace
