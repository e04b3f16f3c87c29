#include "p2p/transfer/file_transfer.h"

#include <algorithm>
#include <chrono>

#include "p2p/base/logger.h"
#include "p2p/transfer/file_transfer_internal.h"

namespace libvell {

using namespace transfer_detail;

// ---------------------------------------------------------------------------------------------
// Control

bool FileTransfer::cancel(const PeerId& peer, uint64_t id) {
    bool changed = false;
    if (auto rec = find_outgoing(peer, id)) {
        bool live = false;
        {
            std::lock_guard l(rec->mutex);
            if (!rec->finished) {
                rec->state = TransferState::Cancelled;
                live = true;
            }
        }
        rec->cv.notify_all();
        if (live) {
            send_simple(peer, MessageKind::Cancel, id);
            finish_outgoing(rec, false);
            changed = true;
        }
    }
    if (auto in = find_incoming(peer, id)) {
        bool live = false;
        {
            std::lock_guard l(in->mutex);
            if (!in->finished) {
                in->state = TransferState::Cancelled;
                live = true;
            }
        }
        if (live) {
            send_simple(peer, MessageKind::Cancel, id);
            finish_incoming(in, false, "cancelled");
            changed = true;
        }
    }
    return changed;
}

bool FileTransfer::pause(const PeerId& peer, uint64_t id) {
    if (auto rec = find_outgoing(peer, id)) {
        bool paused = false;
        {
            std::lock_guard l(rec->mutex);
            if (!rec->finished && rec->state == TransferState::Active) {
                rec->state = TransferState::Paused;
                paused = true;
            }
        }
        if (paused) {
            rec->cv.notify_all();
            send_simple(peer, MessageKind::Pause, id);
            return true;
        }
    }
    if (auto in = find_incoming(peer, id)) {
        bool paused = false;
        {
            std::lock_guard l(in->mutex);
            if (!in->finished && in->state == TransferState::Active) {
                in->state = TransferState::Paused;
                paused = true;
            }
        }
        if (paused) {
            send_simple(peer, MessageKind::Pause, id);
            return true;
        }
    }
    return false;
}

bool FileTransfer::resume(const PeerId& peer, uint64_t id) {
    if (auto rec = find_outgoing(peer, id)) {
        bool resumed = false;
        {
            std::lock_guard l(rec->mutex);
            if (!rec->finished && rec->state == TransferState::Paused) {
                rec->state = TransferState::Active;
                rec->last_activity = now_ns();
                resumed = true;
            }
        }
        if (resumed) {
            rec->cv.notify_all();
            send_simple(peer, MessageKind::Resume, id);
            queue_send(id);
            return true;
        }
    }
    if (auto in = find_incoming(peer, id)) {
        bool resumed = false;
        {
            std::lock_guard l(in->mutex);
            if (!in->finished && in->state == TransferState::Paused) {
                in->state = TransferState::Active;
                in->last_activity = now_ns();
                resumed = true;
            }
        }
        if (resumed) {
            send_simple(peer, MessageKind::Resume, id);
            return true;
        }
    }
    return false;
}

void FileTransfer::handle_peer_disconnected(const PeerId& peer) {
    std::vector<OutgoingPtr> out;
    std::vector<IncomingPtr> in;
    {
        std::lock_guard lock(transfers_mutex_);
        for (auto& [id, rec] : outgoing_)
            if (rec->peer == peer) out.push_back(rec);
        auto p = incoming_.find(peer);
        if (p != incoming_.end())
            for (auto& [id, rec] : p->second) in.push_back(rec);
    }
    for (auto& rec : out) finish_outgoing(rec, false);
    for (auto& rec : in) finish_incoming(rec, false, "peer disconnected");
}

void FileTransfer::maintenance_loop() {
    while (running_.load()) {
        {
            std::unique_lock lock(maintenance_mutex_);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (running_.load() && std::chrono::steady_clock::now() < until)
                maintenance_cv_.wait_until(lock, until);
            if (!running_.load()) return;
        }
        const int64_t now = now_ns();
        const uint32_t idle = config_.idle_timeout_sec;
        const uint32_t answer = config_.answer_timeout_sec;
        std::vector<OutgoingPtr> out;
        std::vector<IncomingPtr> in;
        {
            std::lock_guard lock(transfers_mutex_);
            for (auto& [id, rec] : outgoing_) out.push_back(rec);
            for (auto& [peer, inner] : incoming_)
                for (auto& [id, rec] : inner) in.push_back(rec);
        }
        auto timed_out = [&](bool finished, TransferState state, int64_t last) {
            if (finished || state == TransferState::Paused) return false;
            const uint32_t limit = state == TransferState::Offered ? answer : idle;
            if (limit == 0) return false;
            return (now - last) / 1000000000 > int64_t(limit);
        };
        for (auto& rec : out) {
            bool expired;
            {
                std::lock_guard l(rec->mutex);
                expired = timed_out(rec->finished, rec->state, rec->last_activity);
            }
            if (!expired) continue;
            VELL_LOG(WARN, kTag, "outgoing transfer " + num(rec->id) + " timed out");
            send_complete(rec->peer, rec->id, false);
            finish_outgoing(rec, false);
        }
        for (auto& rec : in) {
            bool expired, offered;
            {
                std::lock_guard l(rec->mutex);
                expired = timed_out(rec->finished, rec->state, rec->last_activity);
                offered = rec->state == TransferState::Offered;
            }
            if (!expired) continue;
            if (offered) {
                VELL_LOG(WARN, kTag,
                         "incoming offer " + num(rec->id) + " was never answered; rejecting");
                reject(rec->peer, rec->id);
            } else {
                VELL_LOG(WARN, kTag, "incoming transfer " + num(rec->id) + " timed out");
                finish_incoming(rec, false, "timed out", true);
            }
        }
    }
}

}  // namespace libvell
