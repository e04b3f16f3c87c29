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
#include "p2p/transfer/file_transfer_internal.h"
#include "p2p/transfer/hash_stage.h"
#include "p2p/transfer/safe_place.h"

namespace libvell {

using namespace transfer_detail;

// ---------------------------------------------------------------------------------------------
// Receiving side

bool FileTransfer::is_safe_relative_path(const std::string& path) {
    if (path.empty()) return false;
    if (path[0] == '/' || path[0] == '\\') return false;
    if (path.size() >= 2 && path[1] == ':') return false;
    size_t start = 0;
    for (;;) {
        size_t sep = path.find_first_of("/\\", start);
        const size_t end = sep == std::string::npos ? path.size() : sep;
        const std::string_view part(path.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (sep == std::string::npos) return true;
        start = sep + 1;
    }
}

namespace {

// Why an offer is past the receiver's bounds, or empty when it is within them. A path's depth
// counts its components (a file at the top is 1).
std::string offer_past_bounds(const WireMessage& m) {
    if (m.files.size() > kMaxOfferEntries) return "more than " + num(kMaxOfferEntries) + " entries";
    if (!m.flag) return {};
    for (const auto& f : m.files) {
        if (f.path.size() > kMaxOfferPathBytes)
            return "a path longer than " + num(kMaxOfferPathBytes) + " bytes";
        size_t depth = 0, start = 0;
        for (;;) {
            const size_t sep = f.path.find_first_of("/\\", start);
            const size_t end = sep == std::string::npos ? f.path.size() : sep;
            if (end - start > kMaxOfferComponentBytes)
                return "a name longer than " + num(kMaxOfferComponentBytes) + " bytes";
            if (++depth > kMaxOfferDepth) return "more than " + num(kMaxOfferDepth) + " levels";
            if (sep == std::string::npos) break;
            start = sep + 1;
        }
    }
    return {};
}

}  // namespace

void FileTransfer::handle_offer(const PeerId& peer, WireMessage& m) {
    if (find_incoming(peer, m.id)) return;
    if (const std::string why = offer_past_bounds(m); !why.empty()) {
        VELL_LOG(WARN, kTag,
                 "Rejecting offer " + num(m.id) + " from " + peer.short_hex() + ": " + why);
        send_bytes(peer, encode_answer(m.id, false));
        return;
    }
    if (m.flag) {
        for (const auto& f : m.files) {
            if (is_plain_peer_path(f.path) && is_safe_relative_path(f.path)) continue;
            VELL_LOG(WARN, kTag,
                     "Rejecting offer " + num(m.id) + " from " + peer.short_hex() +
                         ": unsafe path in manifest ('" + f.path + "')");
            send_bytes(peer, encode_answer(m.id, false));
            return;
        }
    }
    // Nobody would ever answer it: refused before anything is kept for it.
    if (!on_offer) {
        send_bytes(peer, encode_answer(m.id, false));
        return;
    }
    const uint64_t held = offer_footprint(m);
    IncomingTransfer machine(m.id, peer, m.name, m.flag, m.files, now());
    Offer offer{peer, m.id, m.name, m.value, m.flag, std::move(m.files)};
    IncomingPtr rec;
    bool refused = false, tell = false;
    Waiting from_peer, all;
    {
        std::lock_guard lock(transfers_mutex_);
        auto& inner = incoming_[peer];
        if (inner.count(m.id)) return;
        refused = !hold_offer(peer, held, tell);
        if (refused && tell) {
            if (auto w = waiting_.find(peer); w != waiting_.end()) from_peer = w->second;
            all = waiting_all_;
        }
        if (!refused) {
            rec = std::make_shared<Incoming>(std::move(machine), gate_.epoch());
            rec->waiting = true;
            rec->held = held;
            inner[m.id] = rec;
        }
    }
    if (refused) {
        if (tell)
            VELL_LOG(WARN, kTag,
                     "Refusing offer " + num(m.id) + " from " + peer.short_hex() + " (" +
                         num(held) + " B): " + num(from_peer.offers) + " offer(s) of " +
                         num(from_peer.bytes) + " B from it and " + num(all.offers) + " of " +
                         num(all.bytes) + " B in all wait for an answer");
        send_bytes(peer, encode_answer(m.id, false));
        return;
    }
    auto pass = gate_.enter(rec->epoch);
    if (!pass) {
        // Stopped: nobody can answer the offer now, so it is refused without a report.
        erase_incoming(rec);
        send_bytes(peer, encode_answer(m.id, false));
        return;
    }
    on_offer(offer);
}

uint64_t FileTransfer::offer_footprint(const WireMessage& m) {
    uint64_t bytes = sizeof(Incoming) + kSpareChunks * sizeof(ChunkBuffer) + m.name.size();
    for (const auto& f : m.files) bytes += sizeof(IncomingTransfer::File) + f.path.size();
    return bytes;
}

bool FileTransfer::hold_offer(const PeerId& from, uint64_t held, bool& tell) {
    auto it = waiting_.try_emplace(from).first;
    Waiting& peer = it->second;
    const bool peer_within = peer.offers < config_.max_offers_per_peer &&
                             peer.bytes + held <= config_.max_offer_bytes_per_peer;
    // A peer with none waiting may take the reserved share; one with offers waiting may not.
    const bool fresh = peer.offers == 0;
    const uint32_t offers_cap =
        fresh ? config_.max_offers
              : config_.max_offers - std::min(config_.reserved_offers, config_.max_offers);
    const uint64_t bytes_cap =
        fresh ? config_.max_offer_bytes
              : config_.max_offer_bytes -
                    std::min(config_.reserved_offer_bytes, config_.max_offer_bytes);
    const bool all_within =
        waiting_all_.offers < offers_cap && waiting_all_.bytes + held <= bytes_cap;
    if (!peer_within || !all_within) {
        Waiting& bound = peer_within ? waiting_all_ : peer;
        tell = !bound.told;
        bound.told = true;
        if (peer.offers == 0) waiting_.erase(it);
        return false;
    }
    // A peer with an offer waiting keeps its connection while the table is full.
    if (fresh && network_ != nullptr) network_->hold_peer(from, true);
    for (Waiting* w : {&peer, &waiting_all_}) {
        w->offers += 1;
        w->bytes += held;
    }
    return true;
}

void FileTransfer::release_offer(Incoming& rec) {
    if (!rec.waiting) return;
    rec.waiting = false;
    auto it = waiting_.find(rec.machine.peer());
    for (Waiting* w : {it == waiting_.end() ? nullptr : &it->second, &waiting_all_}) {
        if (w == nullptr) continue;
        w->offers -= std::min<uint32_t>(w->offers, 1);
        w->bytes -= std::min(w->bytes, rec.held);
        w->told = false;
    }
    if (it != waiting_.end() && it->second.offers == 0) {
        if (network_ != nullptr) network_->hold_peer(it->first, false);
        waiting_.erase(it);
    }
}

void FileTransfer::accept(const PeerId& peer, uint64_t id, const std::string& destination) {
    auto rec = find_incoming(peer, id);
    if (!rec) return;
    const Nanos t = now();
    TransferStep s =
        step(rec, [&](auto& x) { return x.accept(destination, config_.staging_dir, t); });
    if (!s.changed) return;
    {
        std::lock_guard lock(transfers_mutex_);
        release_offer(*rec);
    }
    create_directories(config_.staging_dir);
    if (rec->machine.is_directory()) create_directories(destination);
    // ANSWER yes first; a transfer without files ends with it.
    send_bytes(peer, s.messages.front());
    s.messages.erase(s.messages.begin());
    VELL_LOG(INFO, kTag, "Accepted transfer [" + num(id) + "] -> " + destination);
    carry_out(rec, std::move(s));
}

void FileTransfer::reject(const PeerId& peer, uint64_t id) {
    // Only a live offer is refused, and one under way cancelled. An id this end has not been
    // offered yet, or one already finished, gets nothing: a refusal sent for it would end the
    // sender's transfer while this end, once the offer arrives, waits for data that never comes.
    if (auto rec = find_incoming(peer, id))
        carry_out(rec, step(rec, [](auto& x) { return x.reject(); }));
}

void FileTransfer::fail_incoming(const IncomingPtr& rec, const char* error) {
    VELL_LOG(ERROR, kTag, "transfer " + num(rec->machine.id()) + ": " + error);
    finish_incoming(rec, false, error);
}

void FileTransfer::finish_incoming(const IncomingPtr& rec, bool ok, const std::string& error) {
    carry_out(rec, step(rec, [&](auto& x) { return x.finish(ok, error, true); }));
}

template <class Admit>
void FileTransfer::admit_write(const IncomingPtr& rec, WriteJob job, Admit admit) {
    bool schedule = false;
    IncomingTransfer::Check check;
    {
        std::lock_guard l(rec->mutex);
        check = admit(rec->machine);
        if (check.verdict == IncomingTransfer::Verdict::Queue) {
            rec->jobs.push_back(std::move(job));
            schedule = !rec->writer_scheduled;
            rec->writer_scheduled = true;
        }
    }
    if (check.verdict == IncomingTransfer::Verdict::Fail)
        fail_incoming(rec, check.error);
    else if (schedule)
        schedule_writer(rec);
}

void FileTransfer::handle_chunk(const PeerId& peer, uint64_t id, uint32_t index, uint64_t offset,
                                ByteView data) {
    auto rec = find_incoming(peer, id);
    if (!rec) return;
    const Nanos t = now();
    // Copied before locking, into a buffer the hashing stage gave back: no allocation once the
    // transfer streams.
    ChunkBuffer bytes = rec->spare.take(data.size);
    // Each buffer holds a whole chunk from the start: a short last chunk of one file would leave
    // behind a buffer that the next file's first chunk must grow (fresh memory, page faults).
    if (bytes.capacity() < data.size)
        bytes.reserve(std::max<size_t>(data.size, config_.chunk_size));
    bytes.clear();
    append_bytes(bytes, data.data, data.size);
    WriteJob job;
    job.file_index = index;
    job.offset = offset;
    job.data = std::move(bytes);
    const uint64_t cap = queued_cap();
    admit_write(rec, std::move(job), [&](IncomingTransfer& machine) {
        return machine.on_chunk(index, offset, data.size, cap, t);
    });
}

void FileTransfer::handle_file_end(const PeerId& peer, uint64_t id, uint32_t index,
                                   const std::array<uint8_t, 32>& digest) {
    auto rec = find_incoming(peer, id);
    if (!rec) return;
    WriteJob job;
    job.file_index = index;
    job.is_file_end = true;
    job.sha256 = digest;
    admit_write(rec, std::move(job),
                [&](IncomingTransfer& machine) { return machine.on_file_end(index); });
}

void FileTransfer::schedule_writer(const IncomingPtr& rec) {
    if (submit_slice([this, rec] { drain_writes(rec); })) return;
    std::lock_guard l(rec->mutex);
    rec->writer_scheduled = false;
}

void FileTransfer::digests_done(const std::weak_ptr<Incoming>& weak) {
    const IncomingPtr rec = weak.lock();
    if (!rec) return;
    {
        std::lock_guard l(rec->mutex);
        if (rec->writer_scheduled || rec->machine.finished()) return;
        rec->writer_scheduled = true;
    }
    schedule_writer(rec);
}

HashStage& FileTransfer::writer_stage(const IncomingPtr& rec) {
    if (!rec->stage) {
        // Told on a pool worker, maybe after a stop or with the service gone: only while the
        // service's slices run.
        auto done = [this, gate = slices_, weak = std::weak_ptr<Incoming>(rec)] {
            if (auto pass = gate->enter(gate->epoch())) digests_done(weak);
        };
        const size_t bound = kHashAheadChunks * std::max<size_t>(config_.chunk_size, 1);
        rec->stage = std::make_unique<HashStage>(bound, hash_jobs(), std::move(done));
        Incoming* raw = rec.get();
        rec->stage->begin(&current_hash(*rec).sha, false,
                          [raw](ChunkBuffer&& b) { raw->spare.give(std::move(b)); });
    }
    return *rec->stage;
}

// One writing slice of an incoming transfer. Writes beside the hash: each chunk is written, then
// handed to the hashing stage, which gives its buffer back to the record. A file's digest is not
// waited for either: the slice goes on with the next file while the stage finishes the digest,
// and checks and places the file between later jobs, once the digest is there. The stage's jobs,
// the slowest step of a file's path, are left only the hash: placing a file costs a rename. With
// nothing left to write, the slice places what is hashed and lets the record go; should files
// still wait for their digests, the stage's job that finishes one queues a slice to place them.
// After kSliceBytes the slice queues the next one and lets its worker go. A file placed across
// file systems is copied within the same budget, before anything else, and its flush takes a
// slice of its own.
void FileTransfer::drain_writes(const IncomingPtr& rec) {
    HashStage& stage = writer_stage(rec);
    uint64_t budget = kSliceBytes;
    for (;;) {
        if (rec->copy.active() && !carry_on_copy(rec, budget)) {
            // Still writer_scheduled: the next slice carries on.
            if (!submit_slice([this, rec] { drain_writes(rec); })) {
                std::lock_guard l(rec->mutex);
                rec->writer_scheduled = false;
            }
            return;
        }
        WriteJob job;
        bool have = false;
        {
            std::lock_guard l(rec->mutex);
            if (rec->machine.finished()) {
                rec->jobs.clear();
            } else if (!rec->jobs.empty()) {
                if (budget == 0) {
                    // Still writer_scheduled: the next slice carries on.
                    if (!submit_slice([this, rec] { drain_writes(rec); }))
                        rec->writer_scheduled = false;
                    return;
                }
                job = std::move(rec->jobs.front());
                rec->jobs.pop_front();
                have = true;
            }
        }
        if (!have) {
            settle_files(rec, stage, stage.idle());
            if (rec->copy.active()) continue;
            bool pending;
            uint64_t oldest = 0;
            {
                std::lock_guard l(rec->mutex);
                if (!rec->jobs.empty() && !rec->machine.finished()) continue;
                pending = rec->hashing_count > 0;
                if (pending) oldest = rec->hashing[rec->hashing_first].ticket;
                rec->writer_scheduled = false;
            }
            // The digest may have been done while this slice still held the record, its stage's
            // call finding the slice scheduled: come back for it.
            if (pending && stage.done(oldest)) digests_done(rec);
            return;
        }
        budget -= std::min<uint64_t>(budget, std::max<size_t>(job.data.size(), 1));
        if (job.is_file_end)
            process_file_end(rec, job, stage);
        else
            process_data(rec, job, stage);
        settle_files(rec, stage, false);
    }
}

void FileTransfer::process_data(const IncomingPtr& rec, WriteJob& job, HashStage& stage) {
    const uint32_t i = job.file_index;
    const size_t n = job.data.size();
    // The staging path is looked up only to open a file; for the file already open it is enough
    // that the transfer has not finished.
    std::optional<IncomingTransfer::Staging> staging;
    {
        std::lock_guard l(rec->mutex);
        if (rec->machine.finished()) return;
        if (rec->open_file != static_cast<int64_t>(i)) {
            staging = rec->machine.staging(i);
            if (!staging) return;
        }
    }
    if (rec->open_file != static_cast<int64_t>(i)) {
        if (rec->fd >= 0) ::close(rec->fd);
        rec->fd = -1;
        rec->open_file = -1;
        // A leftover file of an earlier run under the same name must not add stale bytes.
        const std::string& temp = *staging->temp_path;
        rec->fd = staging->fresh ? open_temp_file(temp)
                                 : ::open(temp.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (rec->fd < 0) {
            log_open_failure(OpenFor::writing, temp);
            finish_incoming(rec, false, "cannot create temp file");
            return;
        }
        rec->open_file = i;
        std::lock_guard l(rec->mutex);
        rec->machine.staged(i);
    }
    if (rec->hash_file != static_cast<int32_t>(i)) restart_hash(rec, stage, i);
    if (!pwrite_all(rec->fd, job.data.data(), n, job.offset)) {
        VELL_LOG(ERROR, kTag, "transfer " + num(rec->machine.id()) + ": disk write failed");
        finish_incoming(rec, false, "failed to write chunk to disk");
        return;
    }
    stage.update(std::move(job.data), 0, n);
    const Nanos t = now();
    TransferStep s = step(
        rec, [&](auto& x) { return x.written(i, n, config_.window_size, config_.ack_step, t); });
    {
        std::lock_guard l(stats_mutex_);
        stats_.bytes_received += n;
    }
    carry_out(rec, std::move(s));
}

FileTransfer::Hashing& FileTransfer::current_hash(Incoming& rec) {
    return rec.hashing[(rec.hashing_first + rec.hashing_count) % kHashingFiles];
}

// Starts the digest of `file` in the next free slot, first placing the oldest ended file when
// every slot is taken.
void FileTransfer::restart_hash(const IncomingPtr& rec, HashStage& stage, uint32_t file) {
    if (rec->hashing_count + 1 >= kHashingFiles) {
        // A copy under way is carried on before any job, and frees its file's slot as it
        // begins: should every slot be taken behind one all the same, it ends here.
        while (rec->copy.active()) {
            uint64_t whole = UINT64_MAX;
            (void)carry_on_copy(rec, whole);
        }
        stage.wait(rec->hashing[rec->hashing_first].ticket);
        settle_files(rec, stage, false);
    }
    Hashing& h = current_hash(*rec);
    vell_sha256_reset(&h.sha);
    stage.switch_to(&h.sha);
    rec->hash_file = static_cast<int32_t>(file);
}

void FileTransfer::process_file_end(const IncomingPtr& rec, WriteJob& job, HashStage& stage) {
    const uint32_t i = job.file_index;
    {
        std::lock_guard l(rec->mutex);
        if (!rec->machine.placing(i)) return;
    }
    // A file without data still gets its digest (of nothing) checked.
    if (rec->hash_file != static_cast<int32_t>(i)) restart_hash(rec, stage, i);
    Hashing& h = current_hash(*rec);
    h.file = i;
    h.expected = job.sha256;
    h.closed = true;
    if (rec->open_file == static_cast<int64_t>(i)) {
        if (::close(rec->fd) != 0) h.closed = false;
        rec->fd = -1;
        rec->open_file = -1;
    }
    h.ticket = stage.finish_later(h.digest);
    rec->hash_file = -1;
    rec->hashing_count += 1;
}

void FileTransfer::settle_files(const IncomingPtr& rec, HashStage& stage, bool wait) {
    while (rec->hashing_count > 0 && !rec->copy.active()) {
        const uint64_t ticket = rec->hashing[rec->hashing_first].ticket;
        if (!stage.done(ticket)) {
            if (!wait) return;
            stage.wait(ticket);
        }
        place_verified(rec, rec->hashing[rec->hashing_first]);
        rec->hashing_first = (rec->hashing_first + 1) % kHashingFiles;
        rec->hashing_count -= 1;
    }
}

// Nothing is placed before its digest is checked.
void FileTransfer::place_verified(const IncomingPtr& rec, const Hashing& h) {
    const uint32_t i = h.file;
    std::optional<IncomingTransfer::Placing> placing;
    {
        std::lock_guard l(rec->mutex);
        placing = rec->machine.placing(i);
    }
    // Finished meanwhile (a file before it failed, a cancel): left for the record to delete.
    if (!placing) return;
    const bool directory = rec->machine.is_directory();
    const std::string& relative = *placing->relative;
    const std::string& temp = *placing->temp_path;
    if (config_.verify_sha256 && std::memcmp(h.digest, h.expected.data(), 32) != 0) {
        VELL_LOG(ERROR, kTag,
                 "SHA-256 mismatch for " + relative + " on transfer " + num(rec->machine.id()));
        finish_incoming(rec, false, "SHA-256 mismatch");
        return;
    }
    bool ok = h.closed;
    if (ok && !placing->staged) {
        // A file without data still goes through a staging file, so placing stays one rename.
        const int fd = open_temp_file(temp);
        if (fd < 0)
            ok = false;
        else
            ::close(fd);
        std::lock_guard l(rec->mutex);
        rec->machine.staged(i);
    }
    const std::string& root = *placing->root;
    static const std::string whole;
    Placed placed = Placed::failed;
    if (ok)
        placed = place_file(temp, root, directory ? relative : whole, &rec->placed_in, &rec->copy);
    if (placed == Placed::failed) {
        const std::string final_path = directory ? combine_paths(root, relative) : root;
        VELL_LOG(ERROR, kTag, "cannot place file " + final_path);
        finish_incoming(rec, false, "cannot write destination file");
        return;
    }
    if (placed == Placed::copying) {
        rec->copy_file = i;
        return;
    }
    file_placed(rec, i);
}

void FileTransfer::file_placed(const IncomingPtr& rec, uint32_t file) {
    bool all;
    {
        std::lock_guard l(rec->mutex);
        all = rec->machine.placed(file);
    }
    emit_progress(*rec);
    if (all) finish_incoming(rec, true, "");
}

bool FileTransfer::carry_on_copy(const IncomingPtr& rec, uint64_t& budget) {
    bool finished;
    {
        std::lock_guard l(rec->mutex);
        finished = rec->machine.finished();
    }
    if (finished) {
        // Cancelled or failed meanwhile: its copy goes (outside the lock the network thread
        // takes for every chunk), the staging file with the record.
        rec->copy.abandon();
        return true;
    }
    switch (rec->copy.advance(budget)) {
        case PlacingCopy::Step::more:
            return false;
        case PlacingCopy::Step::done:
            file_placed(rec, rec->copy_file);
            return true;
        case PlacingCopy::Step::failed:
            break;
    }
    VELL_LOG(ERROR, kTag, "transfer " + num(rec->machine.id()) + ": cannot copy a file into place");
    finish_incoming(rec, false, "cannot write destination file");
    return true;
}

void FileTransfer::report_incoming(const IncomingPtr& rec, const TransferOutcome& outcome) {
    const PeerId& peer = rec->machine.peer();
    const uint64_t id = rec->machine.id();
    erase_incoming(rec);
    if (outcome.refused) {
        if (auto pass = gate_.enter(rec->epoch); pass && on_complete)
            on_complete(peer, id, false, "");
        return;
    }
    std::string destination;
    {
        std::lock_guard l(rec->mutex);
        destination = rec->machine.destination();
    }
    {
        std::lock_guard l(stats_mutex_);
        (outcome.ok ? stats_.transfers_completed : stats_.transfers_failed) += 1;
    }
    emit_progress(*rec);
    const std::string n = num(id);
    if (outcome.state == TransferState::Cancelled)
        VELL_LOG(INFO, kTag, "Receive [" + n + "] cancelled");
    else if (outcome.ok)
        VELL_LOG(INFO, kTag, "Receive [" + n + "] completed -> " + destination);
    else if (!outcome.error.empty())
        VELL_LOG(WARN, kTag, "Receive [" + n + "] failed: " + outcome.error);
    else
        VELL_LOG(WARN, kTag, "Receive [" + n + "] failed");
    if (auto pass = gate_.enter(rec->epoch); pass && on_complete)
        on_complete(peer, id, outcome.ok, destination);
}

}  // namespace libvell
