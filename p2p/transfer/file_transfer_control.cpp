/*
 * Turns control requests, a lost peer and the periodic timeout check into state changes of
 * outgoing and incoming transfers. Each path finds its records, moves their state machines one
 * step, and passes the resulting TransferStep to carry_out, which acts on it. The functions that
 * walk many records first copy the pointers under transfers_mutex_ and work on them after
 * releasing it.
 */
#include <algorithm>

#include "p2p/base/logger.h"
#include "p2p/transfer/file_transfer.h"
#include "p2p/transfer/file_transfer_internal.h"

namespace libvell {

using namespace transfer_detail;

// ---------------------------------------------------------------------------------------------
// Control

bool FileTransfer::cancel(const PeerId& peer, uint64_t id) {
    // An id may name a transfer in each direction with the same peer. Both are cancelled, and the
    // result is true if either one changed.
    bool changed = false;
    if (auto rec = find_outgoing(peer, id)) {
        TransferStep s = step(rec, [](auto& x) { return x.cancel(); });
        changed = s.changed;
        carry_out(rec, std::move(s));
    }
    if (auto in = find_incoming(peer, id)) {
        TransferStep s = step(in, [](auto& x) { return x.cancel(); });
        // Read before the step is moved into carry_out on the next line.
        changed = changed || s.changed;
        carry_out(in, std::move(s));
    }
    return changed;
}

// At most one direction is paused per call: the incoming transfer is tried only when there is no
// outgoing one under this id or its step changed nothing.
bool FileTransfer::pause(const PeerId& peer, uint64_t id) {
    if (auto rec = find_outgoing(peer, id)) {
        TransferStep s = step(rec, [](auto& x) { return x.pause(); });
        if (s.changed) {
            carry_out(rec, std::move(s));
            return true;
        }
    }
    if (auto in = find_incoming(peer, id)) {
        TransferStep s = step(in, [](auto& x) { return x.pause(); });
        if (s.changed) {
            carry_out(in, std::move(s));
            return true;
        }
    }
    return false;
}

bool FileTransfer::resume(const PeerId& peer, uint64_t id) {
    const Nanos t = now();
    if (auto rec = find_outgoing(peer, id)) {
        TransferStep s = step(rec, [&](auto& x) { return x.resume(t); });
        if (s.changed) {
            carry_out(rec, std::move(s));
            return true;
        }
    }
    if (auto in = find_incoming(peer, id)) {
        TransferStep s = step(in, [&](auto& x) { return x.resume(t); });
        if (s.changed) {
            carry_out(in, std::move(s));
            return true;
        }
    }
    return false;
}

void FileTransfer::handle_peer_disconnected(const PeerId& peer) {
    std::vector<OutgoingPtr> out;
    std::vector<IncomingPtr> in;
    {
        // The copied pointers keep each record alive even if it is erased from the maps before its
        // turn comes.
        std::lock_guard lock(transfers_mutex_);
        // outgoing_ is keyed by transfer id alone, so every entry's peer is compared; incoming_ is
        // keyed by peer first and needs one lookup.
        for (auto& [id, rec] : outgoing_)
            if (rec->machine.peer() == peer) out.push_back(rec);
        auto p = incoming_.find(peer);
        if (p != incoming_.end())
            for (auto& [id, rec] : p->second) in.push_back(rec);
    }
    for (auto& rec : out) carry_out(rec, step(rec, [](auto& x) { return x.lose_peer(); }));
    for (auto& rec : in) carry_out(rec, step(rec, [](auto& x) { return x.lose_peer(); }));
}

void FileTransfer::tick() {
    // One clock reading serves the whole pass, so all records are judged against the same moment.
    const Nanos t = now();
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
    for (auto& rec : out) {
        TransferStep s;
        {
            std::lock_guard l(rec->mutex);
            if (!rec->machine.expired(t, answer, idle)) continue;
            s = rec->machine.expire();
        }
        VELL_LOG(WARN, kTag, "outgoing transfer " + num(rec->machine.id()) + " timed out");
        carry_out(rec, std::move(s));
    }
    for (auto& rec : in) {
        TransferStep s;
        bool expired, offered = false;
        {
            // Test and expiry share one lock: a chunk admitted by admit_write comes either before
            // the test or after the expiry, not in between.
            std::lock_guard l(rec->mutex);
            expired = rec->machine.expired(t, answer, idle);
            if (expired) {
                // Asked before expire() changes the state; it only selects the warning below.
                offered = rec->machine.offered();
                s = rec->machine.expire();
            } else {
                // Written bytes the acknowledgement step has not told the sender yet: a stream
                // that stopped short of the step would otherwise show the sender nothing taken.
                s.ack = rec->machine.unacknowledged();
            }
        }
        // A live transfer with bytes to acknowledge goes on with a step holding just that ack, and
        // logs no warning.
        if (!expired && !s.ack) continue;
        const std::string id = num(rec->machine.id());
        if (expired && offered)
            VELL_LOG(WARN, kTag, "incoming offer " + id + " was never answered; rejecting");
        else if (expired)
            VELL_LOG(WARN, kTag, "incoming transfer " + id + " timed out");
        carry_out(rec, std::move(s));
    }
}

}  // namespace libvell
