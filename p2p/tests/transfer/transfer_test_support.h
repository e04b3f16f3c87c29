/*
 * Joins two nodes inside one process, each with a subsystem the test supplies, and gathers what
 * reaches that subsystem so the test thread can wait for it. Node threads append to vectors in
 * Recorder and RawWire under a mutex, and the query methods lock the same mutex and hand back
 * copies or totals, so a test never holds a reference into a growing vector. Callbacks and hooks
 * are best set between building a NodePair and its connect(), which starts both nodes.
 */
#pragma once

// Two real nodes on loopback for the file-transfer tests, a recorder of callbacks, and a raw
// wire endpoint that plays a hand-written peer.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/file_helpers.h"
#include "p2p/node/node.h"
#include "p2p/tests/support/test_support.h"
#include "p2p/transfer/file_transfer.h"

namespace libvell::testing {

inline NodeConfig transfer_node_config() {
    NodeConfig c;
    c.bind_address = "127.0.0.1";
    c.network_monitor = false;
    c.preferred_transport = 0;
    c.enable_udp = false;
    return c;
}

// Incompressible bytes from a seed, eight at a time (splitmix64): the suites make tens of
// megabytes per run, in unoptimised and sanitized builds too.
inline std::string random_bytes(size_t n, uint32_t seed) {
    // A call with a smaller n and the same seed gives a prefix of the longer result.
    std::string s(n, '\0');
    uint64_t state = seed;
    for (size_t at = 0; at < n; at += 8) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The last word may be cut: for n = 20 the third round starts at 16 and copies only 4
        // bytes.
        std::memcpy(&s[at], &z, std::min<size_t>(8, n - at));
    }
    return s;
}

inline void write_file(const std::string& path, const std::string& bytes) {
    create_directories(get_parent_directory(path));
    create_file_binary(path, bytes.data(), bytes.size());
}

struct Outcome {
    PeerId peer;
    uint64_t id;
    bool ok;
    std::string path;
};

// Records one FileTransfer's callbacks; `decide` answers offers (a destination, "" to reject,
// or nullopt-like "-" to leave the offer pending).
struct Recorder {
    std::mutex mutex;
    std::vector<Outcome> outcomes;
    std::vector<FileTransfer::Offer> offers;
    std::vector<FileTransfer::Progress> progress;
    // Set while a hold is armed; the report that trips it clears it, so each hold_past() stops one
    // report at most.
    std::optional<uint64_t> hold_after;
    bool holding = false;
    // Serves both directions: wait_holding() waits for holding to turn true, the stopped callback
    // for it to turn false.
    std::condition_variable held;
    // Assigned from the test thread while the network thread may read it: the slot locks.
    struct DecideSlot {
        std::mutex& mutex;
        std::function<std::string(const FileTransfer::Offer&)> f;
        template <typename F>
        DecideSlot& operator=(F&& fn) {
            std::lock_guard l(mutex);
            f = std::forward<F>(fn);
            return *this;
        }
    } decide{mutex, {}};

    // The callbacks keep pointers to this Recorder and to ft, so the Recorder must outlive any
    // callback ft can still make.
    void hook(FileTransfer& ft) {
        ft.on_offer = [this, &ft](const FileTransfer::Offer& o) {
            std::string dest;
            {
                std::lock_guard l(mutex);
                offers.push_back(o);
                // Runs with the mutex held, so a decide function must not call Recorder methods
                // that lock it, nor assign decide.
                dest = decide.f ? decide.f(o) : "-";
            }
            // From here the mutex is free, so a callback made from inside accept or reject can
            // lock it again.
            if (dest == "-") return;
            if (dest.empty())
                ft.reject(o.peer, o.id);
            else
                ft.accept(o.peer, o.id, dest);
        };
        ft.on_progress = [this](const FileTransfer::Progress& p) {
            std::unique_lock l(mutex);
            progress.push_back(p);
            // The comparison is strict: after hold_past(100) a report of 100 bytes passes and one
            // of 101 stops. The report is already stored by then, so bytes_done() includes it.
            if (!hold_after || p.direction != 1 || p.bytes_done <= *hold_after) return;
            hold_after.reset();
            holding = true;
            held.notify_all();
            // Waiting gives the mutex up, so other callbacks and the test's queries go on. There
            // is no time limit here: a test that armed a hold must call release(), or this thread
            // stays blocked.
            held.wait(l, [&] { return !holding; });
        };
        ft.on_complete = [this](const PeerId& peer, uint64_t id, bool ok, const std::string& p) {
            std::lock_guard l(mutex);
            outcomes.push_back(Outcome{peer, id, ok, p});
        };
    }
    // The first receiving report past `after` bytes holds its thread (the transfer's writer)
    // until release(): the receiver has taken those bytes and takes no more meanwhile.
    void hold_past(uint64_t after) {
        std::lock_guard l(mutex);
        hold_after = after;
    }
    bool wait_holding() {
        std::unique_lock l(mutex);
        return held.wait_for(l, std::chrono::seconds(60), [&] { return holding; });
    }
    // Ends only a hold in progress. Called before the report arrives, it leaves hold_after armed
    // and that report still stops.
    void release() {
        std::lock_guard l(mutex);
        holding = false;
        held.notify_all();
    }
    // A number rather than a yes or no, so a test can tell one outcome from a repeated one. Only
    // the id is compared, not the peer.
    size_t count(uint64_t id) {
        std::lock_guard l(mutex);
        size_t n = 0;
        for (auto& o : outcomes) n += o.id == id;
        return n;
    }
    std::optional<Outcome> outcome(uint64_t id) {
        std::lock_guard l(mutex);
        for (auto& o : outcomes)
            if (o.id == id) return o;
        return std::nullopt;
    }
    bool wait_outcome(uint64_t id,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(120000)) {
        return test_support::wait_until([&] { return count(id) > 0; }, limit);
    }
    uint64_t bytes_done(uint64_t id, uint32_t direction) {
        std::lock_guard l(mutex);
        uint64_t b = 0;
        // Takes the largest figure, so the order of reports does not matter; 0 if there were none.
        for (auto& p : progress)
            if (p.id == id && p.direction == direction) b = std::max(b, p.bytes_done);
        return b;
    }
};

// A peer speaking the file-transfer messages by hand.
class RawWire final : public Subsystem {
  public:
    void attach(NodeContext& context) override {
        net = context.network;
        net->on_message(MessageType::FileTransfer, [this](const Peer&, ByteView b) {
            std::vector<uint8_t> copy(b.begin(), b.end());
            std::function<void(const std::vector<uint8_t>&)> hook;
            {
                // The hook is copied under the lock and called after it, so it may itself call
                // send(), all() or set_on_receive(). The message is stored first, so a waiting
                // test may see it before the hook has run.
                std::lock_guard l(mutex);
                hook = on_receive;
                received.push_back(copy);
            }
            if (hook) hook(copy);
        });
    }
    void start() override {}
    void stop() override {}

    void send(const PeerId& to, const std::vector<uint8_t>& bytes) {
        net->send(to, MessageType::FileTransfer, bytes);
    }
    // The first received message of `kind` for `id`, waiting up to `limit`.
    std::optional<std::vector<uint8_t>> wait_kind(
        MessageKind kind, uint64_t id,
        std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        // Each poll scans from the oldest message and removes nothing: a message that came before
        // the call counts, and a second call for the same kind and id finds the same one. Empty
        // when the limit passes.
        std::optional<std::vector<uint8_t>> found;
        test_support::wait_until(
            [&] {
                std::lock_guard l(mutex);
                for (auto& m : received) {
                    auto d = decode_message(m);
                    if (d && d->kind == kind && d->id == id) {
                        found = m;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    std::vector<std::vector<uint8_t>> all() {
        std::lock_guard l(mutex);
        return received;
    }

    void set_on_receive(std::function<void(const std::vector<uint8_t>&)> hook) {
        std::lock_guard l(mutex);
        on_receive = std::move(hook);
    }

    // Null until attach(), so send() needs the node to have attached this subsystem.
    PeerNetwork* net = nullptr;
    std::function<void(const std::vector<uint8_t>&)> on_receive;  // guarded by mutex
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> received;
};

// Two started nodes connected over loopback TCP.
template <typename A, typename B>
struct NodePair {
    std::unique_ptr<Node> a, b;
    // Plain pointers into subsystems handed to the nodes; use them only while the pair lives.
    A* sa = nullptr;
    B* sb = nullptr;

    NodePair(std::unique_ptr<A> first, std::unique_ptr<B> second,
             NodeConfig config = transfer_node_config()) {
        a = std::make_unique<Node>(config);
        b = std::make_unique<Node>(config);
        sa = a->add_subsystem(std::move(first));
        sb = b->add_subsystem(std::move(second));
    }
    bool connect() {
        if (!a->start() || !b->start()) return false;
        a->connect("127.0.0.1", b->listen_port());
        // Each side counts its peers for itself, so both must see the other before a test sends in
        // either direction.
        return test_support::wait_until(
            [&] { return a->peer_count() == 1 && b->peer_count() == 1; });
    }
    ~NodePair() {
        // Both nodes stop before either is destroyed, also when connect() failed halfway.
        a->stop();
        b->stop();
    }
};

inline std::vector<std::string> files_under(const std::string& root, const std::string& rel = "") {
    std::vector<std::string> out;
    std::vector<DirectoryEntry> entries;
    list_directory(root + (rel.empty() ? "" : "/" + rel), entries);
    for (auto& e : entries) {
        std::string r = rel.empty() ? e.name : rel + "/" + e.name;
        struct stat st;
        // lstat does not follow links, so a link to a directory is listed as an entry and not
        // entered. Empty directories leave no trace in the result.
        if (::lstat(e.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            auto sub = files_under(root, r);
            out.insert(out.end(), sub.begin(), sub.end());
        } else {
            out.push_back(r);
        }
    }
    // Makes the result independent of directory order, so tests can compare it with a fixed list
    // such as "a/x", "b".
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace libvell::testing
