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
    for (auto& f : files)
        if (f.temp_opened && !f.placed) delete_file(f.temp_path);
}

namespace {

// A random start at most 2^53: counting up from it never reaches 0 in any lifetime, and the ids
// stay exact for readers that hold JSON numbers as doubles (the file-drop selection carries one).
// Should the random source fail, the ids only lose their spread, never their uniqueness: fall
// back to the clock.
uint64_t first_transfer_id() {
    uint64_t r = 0;
    if (!crypto::secure_random_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r) || r == 0)
        r = static_cast<uint64_t>(now_ns());
    return (r >> 11) + 1;
}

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
    network_ = context.network;
    if (network_ == nullptr) return;
    network_->on_message(MessageType::FileTransfer, [this](const Peer& peer, ByteView payload) {
        on_message(peer.id, payload);
    });
    network_->on_peer_disconnected(
        [this](const PeerId& peer, CloseReason) { handle_peer_disconnected(peer); });
}

void FileTransfer::start() {
    if (running_.exchange(true)) return;
    gate_.open();
    const uint32_t senders = std::max<uint32_t>(config_.sender_threads, 1);
    const uint32_t writers = std::max<uint32_t>(config_.writer_threads, 1);
    for (uint32_t i = 0; i < senders; ++i) threads_.emplace_back([this] { worker_loop(); });
    for (uint32_t i = 0; i < writers; ++i) threads_.emplace_back([this] { disk_worker_loop(); });
    threads_.emplace_back([this] { maintenance_loop(); });
}

void FileTransfer::stop() {
    if (!running_.exchange(false)) return;
    // First, so that nothing finishing on any thread while the rest of stop runs gets to report.
    gate_.close();
    { std::lock_guard l(send_queue_mutex_); }
    send_queue_cv_.notify_all();
    { std::lock_guard l(maintenance_mutex_); }
    maintenance_cv_.notify_all();
    { std::lock_guard l(writer_queue_mutex_); }
    writer_queue_cv_.notify_all();
    {
        std::lock_guard lock(transfers_mutex_);
        for (auto& [id, rec] : outgoing_) {
            std::lock_guard rl(rec->mutex);
            rec->state = TransferState::Cancelled;
            rec->cv.notify_all();
        }
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::unordered_map<uint64_t, OutgoingPtr> out;
    std::map<PeerId, std::unordered_map<uint64_t, IncomingPtr>> in;
    {
        std::lock_guard lock(transfers_mutex_);
        out.swap(outgoing_);
        in.swap(incoming_);
    }
    // Records the writer queue still holds are released with it on the next start or at
    // destruction; they are finished-less but their temporary files go with the last reference.
    std::lock_guard l(writer_queue_mutex_);
    writer_queue_.clear();
}

FileTransfer::Stats FileTransfer::stats() const {
    std::lock_guard lock(stats_mutex_);
    return stats_;
}

// ---------------------------------------------------------------------------------------------
// Messages

void FileTransfer::send_bytes(const PeerId& peer, ByteView bytes) {
    if (network_ != nullptr) network_->send(peer, MessageType::FileTransfer, bytes);
}

void FileTransfer::send_simple(const PeerId& peer, MessageKind kind, uint64_t id) {
    send_bytes(peer, encode_simple(kind, id));
}

void FileTransfer::send_complete(const PeerId& peer, uint64_t id, bool ok) {
    send_bytes(peer, encode_result(id, ok));
}

FileTransfer::OutgoingPtr FileTransfer::find_outgoing(const PeerId& peer, uint64_t id) {
    std::lock_guard lock(transfers_mutex_);
    auto it = outgoing_.find(id);
    if (it == outgoing_.end() || it->second->peer != peer) return nullptr;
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
    switch (m->kind) {
        case MessageKind::Offer:
            handle_offer(peer, *m);
            break;
        case MessageKind::Answer: {
            auto rec = find_outgoing(peer, m->id);
            if (!rec) break;
            if (m->flag) {
                {
                    std::lock_guard l(rec->mutex);
                    if (rec->state == TransferState::Offered) rec->state = TransferState::Active;
                    rec->last_activity = now_ns();
                }
                queue_send(m->id);
            } else {
                finish_outgoing(rec, false);
            }
            break;
        }
        case MessageKind::Chunk:
            handle_chunk(peer, m->id, m->file_index, m->value, m->data);
            break;
        case MessageKind::FileEnd:
            handle_file_end(peer, m->id, m->file_index, m->digest);
            break;
        case MessageKind::Ack: {
            auto rec = find_outgoing(peer, m->id);
            if (!rec) break;
            {
                std::lock_guard l(rec->mutex);
                // Never more than was sent: a larger value would open the window for nothing.
                rec->bytes_acked = std::min(m->value, rec->bytes_handed);
                rec->last_activity = now_ns();
            }
            rec->cv.notify_all();
            break;
        }
        case MessageKind::Result: {
            if (auto rec = find_outgoing(peer, m->id)) finish_outgoing(rec, m->flag);
            if (!m->flag)
                if (auto in = find_incoming(peer, m->id)) finish_incoming(in, false, "");
            break;
        }
        case MessageKind::Cancel: {
            if (auto rec = find_outgoing(peer, m->id)) {
                {
                    std::lock_guard l(rec->mutex);
                    if (!rec->finished) rec->state = TransferState::Cancelled;
                }
                rec->cv.notify_all();
                finish_outgoing(rec, false);
            }
            if (auto in = find_incoming(peer, m->id)) {
                {
                    std::lock_guard l(in->mutex);
                    if (!in->finished) in->state = TransferState::Cancelled;
                }
                finish_incoming(in, false, "cancelled by peer");
            }
            break;
        }
        case MessageKind::Pause: {
            if (auto rec = find_outgoing(peer, m->id)) {
                {
                    std::lock_guard l(rec->mutex);
                    if (!rec->finished && rec->state == TransferState::Active)
                        rec->state = TransferState::Paused;
                }
                rec->cv.notify_all();
            }
            if (auto in = find_incoming(peer, m->id)) {
                std::lock_guard l(in->mutex);
                if (!in->finished && in->state == TransferState::Active)
                    in->state = TransferState::Paused;
            }
            break;
        }
        case MessageKind::Resume: {
            if (auto rec = find_outgoing(peer, m->id)) {
                bool resumed = false;
                {
                    std::lock_guard l(rec->mutex);
                    if (!rec->finished && rec->state == TransferState::Paused) {
                        rec->state = TransferState::Active;
                        rec->last_activity = now_ns();
                        resumed = true;
                    }
                }
                rec->cv.notify_all();
                if (resumed) queue_send(m->id);
            }
            if (auto in = find_incoming(peer, m->id)) {
                std::lock_guard l(in->mutex);
                if (!in->finished && in->state == TransferState::Paused) {
                    in->state = TransferState::Active;
                    in->last_activity = now_ns();
                }
            }
            break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Progress

namespace {

template <typename Rec>
FileTransfer::Progress fill_progress(Rec& rec, int64_t now, uint64_t b, uint64_t total) {
    const ProgressFigures f = sample_progress(rec.sampler, now, b, total);
    FileTransfer::Progress p;
    p.id = rec.id;
    p.peer = rec.peer;
    p.state = static_cast<uint32_t>(rec.state);
    p.bytes_done = b;
    p.total_bytes = total;
    p.files_done = rec.files_done;
    p.file_count = static_cast<uint32_t>(rec.files.size());
    p.rate_bps = f.rate_bps;
    p.elapsed_ms = f.elapsed_ms;
    p.average_bps = f.average_bps;
    p.eta_ms = f.eta_ms;
    return p;
}

}  // namespace

void FileTransfer::emit_progress(Outgoing& rec) {
    if (!on_progress) return;
    auto pass = gate_.enter(rec.epoch);
    if (!pass) return;
    const int64_t now = now_ns();
    Progress p;
    {
        std::lock_guard l(rec.mutex);
        p = fill_progress(rec, now, rec.bytes_sent, rec.total_size);
    }
    p.direction = 0;
    on_progress(p);
}

void FileTransfer::emit_progress(Incoming& rec) {
    if (!on_progress) return;
    auto pass = gate_.enter(rec.epoch);
    if (!pass) return;
    const int64_t now = now_ns();
    Progress p;
    {
        std::lock_guard l(rec.mutex);
        uint64_t total = 0;
        for (const auto& f : rec.files) total += f.size;
        p = fill_progress(rec, now, rec.bytes_written, total);
    }
    p.direction = 1;
    on_progress(p);
}

}  // namespace libvell
