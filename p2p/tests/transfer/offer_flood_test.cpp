// vell-test-labels: threaded
// Twenty throwaway keys, each an authenticated peer over Noise, leave as many offers waiting as
// a node made through the flat interface lets them; then a good peer, another such node, offers
// one small file. Its offer reaches the callback, is accepted and arrives, while the flood's
// offers still wait.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/tests/support/capi_peers.h"
#include "p2p/tests/transfer/transfer_test_support.h"
#include "p2p/transfer/transfer_wire.h"
#include "vell/vell.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::wait_until;
using testing::RawWire;

// Fills one node's waiting offers from twenty Noise nodes that send hand-encoded messages, then
// checks that a newcomer's transfer still completes. The node's callbacks append to a Heard under
// its mutex, and the test polls those records with wait_until because they fill as the network
// delivers. A flood offer shows up either in the node's Heard or as a refusing Answer at its
// sender, and the two counts together tell when the flood has settled. Each Heard is passed to its
// node as the user pointer, so it must outlive that node.
struct Heard {
    std::mutex m;
    std::vector<std::pair<std::string, uint64_t>> offers;  // peer, id
    std::vector<std::pair<uint64_t, int>> completions;     // id, ok
    static void on_offer(void* user, const char* peer, uint64_t id, const char*, uint64_t, int) {
        auto* h = static_cast<Heard*>(user);
        std::lock_guard lock(h->m);
        h->offers.emplace_back(peer, id);
    }
    static void on_complete(void* user, uint64_t id, const char*, int ok, const char*) {
        auto* h = static_cast<Heard*>(user);
        std::lock_guard lock(h->m);
        h->completions.emplace_back(id, ok);
    }
    // Counts offers, not peers: the set lookup adds 1 for each offer whose sender is in the set,
    // so a key with ten offers counts ten times.
    size_t offers_from(const std::set<std::string>& peers) {
        std::lock_guard lock(m);
        size_t n = 0;
        for (const auto& o : offers) n += peers.count(o.first);
        return n;
    }
    std::optional<uint64_t> offer_of(const std::string& peer) {
        std::lock_guard lock(m);
        for (const auto& o : offers)
            if (o.first == peer) return o.second;
        return std::nullopt;
    }
    // Matches id and result together, so a transfer that ended with ok 0 does not satisfy a wait
    // for ok 1.
    bool completed(uint64_t id, int ok) {
        std::lock_guard lock(m);
        return std::find(completions.begin(), completions.end(), std::make_pair(id, ok)) !=
               completions.end();
    }
};

// Returns null only if creation fails; a failure in a later step is recorded by EXPECT and the
// node is still returned. Callbacks are registered before vell_start so that no offer can arrive
// unheard. The caller must stop and destroy the node.
vell_node_t* make_node(const std::string& staging, Heard& heard) {
    vell_config_t cfg;
    vell_config_default(&cfg);
    cfg.bind_address = "127.0.0.1";
    cfg.enable_udp = 0;
    cfg.prefer_udp = 0;
    vell_node_t* node = vell_create_config(&cfg);
    if (node == nullptr) return nullptr;
    EXPECT_EQ(vell_enable_file_transfer(node, staging.c_str()), VELL_OK);
    EXPECT_EQ(vell_on_file_offer(node, &Heard::on_offer, &heard), VELL_OK);
    EXPECT_EQ(vell_on_file_complete(node, &Heard::on_complete, &heard), VELL_OK);
    EXPECT_EQ(vell_start(node), VELL_OK);
    return node;
}

TEST(OfferFlood, AGoodPeerIsServedWhileManyKeysWaitWithTheirs) {
    // The logger is shared by the whole process, so the level is set to INFO again at the end for
    // tests that run after this one.
    Logger::getInstance().set_min_level(LogLevel::ERROR);
    TempDir dir;
    Heard heard, good_heard;
    vell_node_t* node = make_node(dir.file("stage"), heard);
    ASSERT_NE(node, nullptr);
    const std::string node_hex = testing::node_id(node);
    const PeerId node_id = *PeerId::from_hex(node_hex);

    struct Key {
        std::unique_ptr<Node> node;
        // Borrowed from the node that owns the subsystem, so it is valid only while that node
        // lives.
        RawWire* wire = nullptr;
    };
    std::vector<Key> keys(20);
    std::set<std::string> flood;
    for (Key& k : keys) {
        k.node = std::make_unique<Node>(testing::transfer_node_config());  // Noise
        k.wire = k.node->add_subsystem(std::make_unique<RawWire>());
        ASSERT_TRUE(k.node->start());
        k.node->connect("127.0.0.1", vell_listen_port(node));
        flood.insert(k.node->local_id().to_hex());
    }
    // Waits in a second loop so that the twenty connections are set up side by side, and no key
    // sends offers before it has its peer.
    for (Key& k : keys) ASSERT_TRUE(wait_until([&] { return k.node->peer_count() == 1; }));

    std::vector<FileEntry> files;
    for (int f = 0; f < 10; ++f)
        files.push_back({"calls/take-" + std::to_string(f) + ".m4a", 4096});
    // Sends 20 * 16 = 320 offers. The ids 1 to 16 repeat for every key, so an offer is identified
    // by peer and id together.
    for (Key& k : keys)
        for (uint64_t id = 1; id <= 16; ++id)
            k.wire->send(node_id, *encode_offer(id, true, 10 * 4096, "calls", files));
    // Every offer is either waiting (the callback heard it) or refused at once.
    const auto refused = [&] {
        size_t n = 0;
        for (Key& k : keys)
            for (uint64_t id = 1; id <= 16; ++id) {
                std::lock_guard lock(k.wire->mutex);
                for (const auto& m : k.wire->received) {
                    auto d = decode_message(m);
                    if (d && d->kind == MessageKind::Answer && d->id == id && !d->flag) {
                        ++n;
                        // Stops at the first refusal, so each key and id pair adds at most 1 even
                        // if several answers came.
                        break;
                    }
                }
            }
        return n;
    };
    // Only when both counts add up to 320 is the number waiting final and fit to be compared with
    // the bounds.
    ASSERT_TRUE(wait_until([&] { return heard.offers_from(flood) + refused() == 20u * 16; }));
    const size_t waiting = heard.offers_from(flood);
    // All but the share kept for peers with none waiting, and at most one more offer per key.
    EXPECT_GE(waiting, 192u);
    // The upper bound is 192 + 20 = 212, so at least 108 of the 320 offers were refused.
    EXPECT_LE(waiting, 192u + keys.size());

    vell_node_t* good = make_node(dir.file("good-stage"), good_heard);
    ASSERT_NE(good, nullptr);
    ASSERT_EQ(vell_connect(good, "127.0.0.1", vell_listen_port(node)), VELL_OK);
    ASSERT_TRUE(wait_until([&] { return vell_peer_count(good) == 1; }));
    const std::string good_hex = testing::node_id(good);
    const std::string take = dir.file("take.m4a");
    testing::write_file(take, "a recording of the weekly call");
    const uint64_t sent = vell_send_file(good, node_hex.c_str(), take.c_str());
    ASSERT_NE(sent, 0u);
    // The id as the receiving node reports it, which accepting needs; the sender's own completion
    // is looked up by the id that vell_send_file returned.
    std::optional<uint64_t> offered;
    ASSERT_TRUE(wait_until([&] { return (offered = heard.offer_of(good_hex)).has_value(); }))
        << "the good peer's offer was refused";
    const std::string dest = dir.file("received.m4a");
    ASSERT_EQ(vell_accept_file(node, good_hex.c_str(), *offered, dest.c_str()), VELL_OK);
    EXPECT_TRUE(wait_until([&] { return good_heard.completed(sent, 1); }));
    EXPECT_EQ(test_support::read_whole_file(dest), "a recording of the weekly call");
    // Heard only ever appends, so an equal count shows that no further flood offer reached the
    // callback during the good transfer.
    EXPECT_EQ(heard.offers_from(flood), waiting) << "the flood's offers still wait";

    // Every node is stopped before the function returns, because the callbacks write into the
    // Heard objects on this stack.
    vell_stop(good);
    vell_destroy(good);
    for (Key& k : keys) k.node->stop();
    vell_stop(node);
    vell_destroy(node);
    Logger::getInstance().set_min_level(LogLevel::INFO);
}

}  // namespace
}  // namespace libvell
