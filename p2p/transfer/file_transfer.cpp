#include "p2p/transfer/file_transfer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "p2p/base/file_helpers.h"
#include "p2p/base/logger.h"
#include "p2p/crypto/secure_random.h"
#include "p2p/link/conn_state.h"
#include "p2p/transfer/file_transfer_internal.h"
#include "p2p/transfer/safe_place.h"

namespace libvell {

using namespace transfer_detail;

FileTransfer::Incoming::~Incoming() {
    if (fd >= 0) ::close(fd);
    for (const auto& path : machine.leftovers()) delete_file(path);
}

namespace {

// A random start at most 2^53: counting up from it never reaches 0 in any lifetime, and the ids
// stay exact for readers that hold JSON numbers as doubles (the file-drop selection carries one).
// Should the random source fail, the ids only lose their spread, never their uniqueness: fall
// back to the clock.
uint64_t first_transfer_id() {
    uint64_t r = 0;
    if (!crypto::secure_random_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r) || r == 0)
        r = static_cast<uint64_t>(monotonic_ns());
    return (r >> 11) + 1;
}

// The service whose slice the thread runs.
thread_local const void* own_service = nullptr;

}  // namespace

FileTransfer::FileTransfer(std::string staging_dir) : next_id_(first_transfer_id()) {
    config_.staging_dir = std::move(staging_dir);
}

FileTransfer::FileTransfer(Config config)
    : config_(std::move(config)), next_id_(first_transfer_id()) {}

FileTransfer::~FileTransfer() {
    stop();
    // Also when never started: messages may arrive until the node lets go of its handlers.
    gate_.close();
}

uint64_t FileTransfer::queued_cap() const {
    if (config_.max_queued_bytes != 0) return config_.max_queued_bytes;
    uint64_t derived = 2 * uint64_t(config_.window_size) + 2 * uint64_t(config_.chunk_size);
    return std::max<uint64_t>(derived, 64ull << 20);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void FileTransfer::attach(NodeContext& context) {
    runtime_.attach(context.services);
    network_ = context.network;
    if (network_ == nullptr) return;
    network_->on_message(MessageType::FileTransfer, [this](const Peer& peer, ByteView payload) {
        on_message(peer.id, payload);
    });
    network_->on_peer_disconnected(
        [this](const PeerId& peer, CloseReason) { handle_peer_disconnected(peer); });
}

void FileTransfer::start() {
    std::lock_guard life(lifecycle_mutex_);
    if (running_.exchange(true)) return;
    gate_.open();
    slices_->open();
    if (!runtime_.attached()) runtime_.attach(nullptr);  // started without a node's attach
    runtime_.start();
    ticking_ = runtime_.ticker().add("file-transfer", kTickEvery, [this](Nanos) {
        tick();
        return kTickEvery;
    });
}

void FileTransfer::stop() {
    bool stopping;
    {
        std::lock_guard life(lifecycle_mutex_);
        stopping = running_.exchange(false);
    }
    if (stopping) {
        // First, so that nothing finishing on any thread while the rest of stop runs gets to
        // report.
        gate_.close();
        // Waits for a tick under way elsewhere (from inside one it only marks it removed), so
        // no lock the tick takes is held here.
        runtime_.ticker().remove(ticking_.exchange(0));
        std::lock_guard lock(transfers_mutex_);
        for (auto& [id, rec] : outgoing_) {
            std::lock_guard rl(rec->mutex);
            rec->machine.drop();
        }
    }
    // Slices under way finish (their runs end at the next piece); those queued never run. Also
    // when an earlier stop from inside a slice left slices to end by themselves, as a stop from
    // inside one does: waiting there for the others could wait for a slice that waits the same
    // way for this one.
    if (on_own_thread())
        slices_->shut();
    else
        slices_->close();
    // The loop and pool of a runtime of its own end here, unless this is one of their jobs.
    if (runtime_.attached() && !runtime_.loop().on_loop_thread() && !on_own_thread())
        runtime_.stop();
    if (!stopping) return;
    std::unordered_map<uint64_t, OutgoingPtr> out;
    std::map<PeerId, std::unordered_map<uint64_t, IncomingPtr>> in;
    {
        std::lock_guard lock(transfers_mutex_);
        out.swap(outgoing_);
        in.swap(incoming_);
        for (auto& [peer, inner] : in)
            for (auto& [id, rec] : inner) rec->waiting = false;
        if (network_ != nullptr)
            for (const auto& [peer, waiting] : waiting_) network_->hold_peer(peer, false);
        waiting_.clear();
        waiting_all_ = {};
    }
    // Finished-less, the records' temporary files go with their last reference: here, or with a
    // slice that was queued (dropped by the pool's stop, or let go unrun).
}

bool FileTransfer::on_own_thread() const {
    return own_service == this;
}

FileTransfer::OwnSlice::OwnSlice(const FileTransfer* service) : outer_(own_service) {
    own_service = service;
}

FileTransfer::OwnSlice::~OwnSlice() {
    own_service = outer_;
}

HashStage::Submit FileTransfer::hash_jobs() {
    // The stage's jobs reach only the stage: they need no pass.
    BlockingPool* pool = &runtime_.pool();
    return [pool](std::function<void()> job) { return pool->submit_bulk(std::move(job)); };
}

FileTransfer::Stats FileTransfer::stats() const {
    std::lock_guard lock(stats_mutex_);
    return stats_;
}

// ---------------------------------------------------------------------------------------------
// Messages

int64_t FileTransfer::now() const {
    return config_.clock ? config_.clock() : runtime_.now();
}

void FileTransfer::send_bytes(const PeerId& peer, ByteView bytes) {
    if (network_ != nullptr) network_->send(peer, MessageType::FileTransfer, bytes);
}

void FileTransfer::carry_out(const OutgoingPtr& rec, TransferStep step) {
    // A run parked on a full window looks again whatever changed.
    unpark(rec);
    const PeerId& peer = rec->machine.peer();
    for (const auto& m : step.messages) send_bytes(peer, m);
    if (step.file_end) {
        uint8_t end[kFileEndSize];
        write_file_end(end, rec->machine.id(), step.file_end->file, step.file_end->digest.data());
        send_bytes(peer, ByteView(end, sizeof end));
    }
    if (step.send) queue_send(rec);
    if (step.progress) emit_progress(*rec);
    if (step.finished) report_outgoing(rec, *step.finished);
}

void FileTransfer::carry_out(const IncomingPtr& rec, TransferStep step) {
    const PeerId& peer = rec->machine.peer();
    for (const auto& m : step.messages) send_bytes(peer, m);
    if (step.ack) {
        uint8_t ack[kAckSize];
        write_ack(ack, rec->machine.id(), *step.ack);
        send_bytes(peer, ByteView(ack, sizeof ack));
    }
    if (step.progress) emit_progress(*rec);
    if (step.finished) report_incoming(rec, *step.finished);
}

FileTransfer::OutgoingPtr FileTransfer::find_outgoing(const PeerId& peer, uint64_t id) {
    std::lock_guard lock(transfers_mutex_);
    auto it = outgoing_.find(id);
    if (it == outgoing_.end() || it->second->machine.peer() != peer) return nullptr;
    return it->second;
}

FileTransfer::OutgoingPtr FileTransfer::find_own_outgoing(uint64_t id) {
    std::lock_guard lock(transfers_mutex_);
    auto it = outgoing_.find(id);
    return it == outgoing_.end() ? nullptr : it->second;
}

FileTransfer::IncomingPtr FileTransfer::find_incoming(const PeerId& peer, uint64_t id) {
    std::lock_guard lock(transfers_mutex_);
    auto p = incoming_.find(peer);
    if (p == incoming_.end()) return nullptr;
    auto it = p->second.find(id);
    return it == p->second.end() ? nullptr : it->second;
}

void FileTransfer::erase_outgoing(const OutgoingPtr& rec) {
    std::lock_guard lock(transfers_mutex_);
    auto it = outgoing_.find(rec->machine.id());
    if (it != outgoing_.end() && it->second == rec) outgoing_.erase(it);
}

void FileTransfer::erase_incoming(const IncomingPtr& rec) {
    std::lock_guard lock(transfers_mutex_);
    release_offer(*rec);
    auto p = incoming_.find(rec->machine.peer());
    if (p == incoming_.end()) return;
    auto it = p->second.find(rec->machine.id());
    if (it != p->second.end() && it->second == rec) p->second.erase(it);
}

void FileTransfer::on_message(const PeerId& peer, ByteView payload) {
    OfferCountProblem problem;
    auto m = decode_message(payload, &problem);
    if (!m) {
        if (problem.count != 0)
            VELL_LOG(WARN, kTag,
                     "Dropping offer " + num(problem.id) + " from " + peer.short_hex() +
                         ": manifest claims " + num(problem.count) + " file(s) but only " +
                         num(problem.remaining) + " B remain");
        return;
    }
    const Nanos t = now();
    // A control message names a transfer of either direction: it goes to both machines.
    auto both = [&](auto&& to_outgoing, auto&& to_incoming) {
        if (auto rec = find_outgoing(peer, m->id)) carry_out(rec, step(rec, to_outgoing));
        if (auto in = find_incoming(peer, m->id)) carry_out(in, step(in, to_incoming));
    };
    switch (m->kind) {
        case MessageKind::Offer:
            handle_offer(peer, *m);
            break;
        case MessageKind::Answer:
            if (auto rec = find_outgoing(peer, m->id))
                carry_out(rec, step(rec, [&](auto& x) { return x.on_answer(m->flag, t); }));
            break;
        case MessageKind::Chunk:
            handle_chunk(peer, m->id, m->file_index, m->value, m->data);
            break;
        case MessageKind::FileEnd:
            handle_file_end(peer, m->id, m->file_index, m->digest);
            break;
        case MessageKind::Ack:
            if (auto rec = find_outgoing(peer, m->id))
                carry_out(rec, step(rec, [&](auto& x) { return x.on_ack(m->value, t); }));
            break;
        case MessageKind::Result:
            both([&](auto& x) { return x.on_result(m->flag); },
                 [&](auto& x) { return x.on_result(m->flag); });
            break;
        case MessageKind::Cancel:
            both([](auto& x) { return x.on_cancel(); }, [](auto& x) { return x.on_cancel(); });
            break;
        case MessageKind::Pause:
            both([](auto& x) { return x.on_pause(); }, [](auto& x) { return x.on_pause(); });
            break;
        case MessageKind::Resume:
            both([&](auto& x) { return x.on_resume(t); }, [&](auto& x) { return x.on_resume(t); });
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// Progress

template <class Record>
void FileTransfer::emit_progress_of(Record& rec) {
    if (!on_progress) return;
    auto pass = gate_.enter(rec.epoch);
    if (!pass) return;
    const int64_t t = now();
    Progress p;
    {
        std::lock_guard l(rec.mutex);
        p = rec.machine.progress(t);
    }
    on_progress(p);
}

void FileTransfer::emit_progress(Outgoing& rec) {
    emit_progress_of(rec);
}

void FileTransfer::emit_progress(Incoming& rec) {
    emit_progress_of(rec);
}

}  // namespace libvell
