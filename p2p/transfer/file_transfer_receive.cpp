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
    auto rec = std::make_shared<Incoming>();
    rec->id = m.id;
    rec->peer = peer;
    rec->name = m.name;
    rec->is_directory = m.flag;
    rec->state = TransferState::Offered;
    rec->last_activity = now_ns();
    rec->files.reserve(m.files.size());
    for (const auto& f : m.files) {
        IncomingFile file;
        file.path = f.path;
        file.size = f.size;
        rec->files.push_back(std::move(file));
    }
    Offer offer{peer, m.id, m.name, m.value, m.flag, std::move(m.files)};
    {
        std::lock_guard lock(transfers_mutex_);
        auto& inner = incoming_[peer];
        if (inner.count(m.id)) return;
        rec->epoch = gate_.epoch();
        inner[m.id] = rec;
    }
    auto pass = gate_.enter(rec->epoch);
    if (!pass) {
        // Stopped: nobody can answer the offer now, so it is refused without a report.
        erase_incoming(rec);
        send_bytes(peer, encode_answer(m.id, false));
        return;
    }
    if (on_offer)
        on_offer(offer);
    else
        reject(peer, m.id);
}

void FileTransfer::erase_incoming(const IncomingPtr& rec) {
    std::lock_guard lock(transfers_mutex_);
    auto p = incoming_.find(rec->peer);
    if (p == incoming_.end()) return;
    auto it = p->second.find(rec->id);
    if (it != p->second.end() && it->second == rec) p->second.erase(it);
}

void FileTransfer::accept(const PeerId& peer, uint64_t id, const std::string& destination) {
    auto rec = find_incoming(peer, id);
    if (!rec) return;
    bool no_files;
    {
        std::lock_guard l(rec->mutex);
        if (rec->finished || rec->state != TransferState::Offered) return;
        rec->destination = destination;
        const std::string hex = peer.to_hex();
        for (size_t i = 0; i < rec->files.size(); ++i) {
            auto& f = rec->files[i];
            f.final_path = rec->is_directory ? combine_paths(destination, f.path) : destination;
            f.temp_path =
                combine_paths(config_.staging_dir, hex + "." + num(id) + "." + num(i) + ".part");
        }
        rec->state = TransferState::Active;
        rec->last_activity = now_ns();
        no_files = rec->files.empty();
    }
    create_directories(config_.staging_dir);
    if (rec->is_directory) create_directories(destination);
    send_bytes(peer, encode_answer(id, true));
    VELL_LOG(INFO, kTag, "Accepted transfer [" + num(id) + "] -> " + destination);
    if (no_files) finish_incoming(rec, true, "", true);
}

void FileTransfer::reject(const PeerId& peer, uint64_t id) {
    auto rec = find_incoming(peer, id);
    if (rec) {
        bool offered;
        {
            std::lock_guard l(rec->mutex);
            if (rec->finished) {
                offered = false;
                rec = nullptr;
            } else {
                offered = rec->state == TransferState::Offered;
                // A refusal ends the offer once; the finishing step does not run for it.
                if (offered)
                    rec->finished = true;
                else
                    rec->state = TransferState::Cancelled;
            }
        }
        if (rec && !offered) {
            // Already under way: refusing now means cancelling, with that single outcome.
            send_simple(peer, MessageKind::Cancel, id);
            finish_incoming(rec, false, "cancelled");
            return;
        }
    }
    // Only a live offer is refused. An id this end has not been offered yet, or one already
    // finished, gets nothing: a refusal sent for it would end the sender's transfer while this
    // end, once the offer arrives, waits for data that never comes.
    if (!rec) return;
    erase_incoming(rec);
    send_bytes(peer, encode_answer(id, false));
    if (auto pass = gate_.enter(rec->epoch); pass && on_complete) on_complete(peer, id, false, "");
}

void FileTransfer::fail_incoming(const IncomingPtr& rec, const char* error) {
    VELL_LOG(ERROR, kTag, "transfer " + num(rec->id) + ": " + error);
    finish_incoming(rec, false, error, true);
}

void FileTransfer::handle_chunk(const PeerId& peer, uint64_t id, uint32_t index, uint64_t offset,
                                ByteView data) {
    auto rec = find_incoming(peer, id);
    if (!rec) return;
    const char* error = nullptr;
    bool schedule = false;
    // Copied before locking, into a buffer the hashing stage gave back: no allocation once the
    // transfer streams.
    std::vector<uint8_t> bytes = rec->spare.take();
    bytes.assign(data.begin(), data.end());
    {
        std::lock_guard l(rec->mutex);
        if (rec->finished ||
            (rec->state != TransferState::Active && rec->state != TransferState::Paused))
            return;
        if (index >= rec->files.size() || index != rec->next_file) {
            error = "out-of-order file index";
        } else if (offset != rec->files[index].bytes_queued) {
            error = "out-of-order chunk offset";
        } else if (data.size > rec->files[index].size - offset) {
            error = "chunk exceeds declared file size";
        } else if (rec->bytes_unwritten + data.size > queued_cap()) {
            // A sender that ignores the window would otherwise fill our memory.
            error = "too much unwritten data";
        } else {
            WriteJob job;
            job.file_index = index;
            job.offset = offset;
            job.data = std::move(bytes);
            rec->jobs.push_back(std::move(job));
            rec->files[index].bytes_queued += data.size;
            rec->bytes_unwritten += data.size;
            rec->last_activity = now_ns();
            if (!rec->writer_scheduled) {
                rec->writer_scheduled = true;
                schedule = true;
            }
        }
    }
    if (error)
        fail_incoming(rec, error);
    else if (schedule)
        schedule_writer(rec);
}

void FileTransfer::handle_file_end(const PeerId& peer, uint64_t id, uint32_t index,
                                   const std::array<uint8_t, 32>& digest) {
    auto rec = find_incoming(peer, id);
    if (!rec) return;
    const char* error = nullptr;
    bool schedule = false;
    {
        std::lock_guard l(rec->mutex);
        if (rec->finished || index >= rec->files.size()) return;
        // Before accept nothing of this transfer may be written.
        if (rec->state != TransferState::Active && rec->state != TransferState::Paused) return;
        if (index != rec->next_file) {
            error = "file-end out of order";
        } else if (rec->files[index].bytes_queued != rec->files[index].size) {
            error = "file-end before all data";
        } else {
            WriteJob job;
            job.file_index = index;
            job.is_file_end = true;
            job.sha256 = digest;
            rec->jobs.push_back(std::move(job));
            rec->next_file += 1;
            if (!rec->writer_scheduled) {
                rec->writer_scheduled = true;
                schedule = true;
            }
        }
    }
    if (error)
        fail_incoming(rec, error);
    else if (schedule)
        schedule_writer(rec);
}

void FileTransfer::schedule_writer(const IncomingPtr& rec) {
    {
        std::lock_guard lock(writer_queue_mutex_);
        writer_queue_.push_back(rec);
    }
    writer_queue_cv_.notify_one();
}

void FileTransfer::disk_worker_loop() {
    // This thread's hashing stage, lent to each record it drains.
    HashStage stage(kHashAheadChunks * std::max<size_t>(config_.chunk_size, 1));
    while (running_.load()) {
        IncomingPtr rec;
        {
            std::unique_lock lock(writer_queue_mutex_);
            writer_queue_cv_.wait(lock, [&] { return !writer_queue_.empty() || !running_.load(); });
            if (!running_.load()) return;
            rec = std::move(writer_queue_.front());
            writer_queue_.pop_front();
        }
        drain_writes(rec, stage);
    }
}

// Writes beside the hash: each chunk is written, then handed to the hashing stage, which gives its
// buffer back to the record. The stage is idle again before the record goes back to the queue,
// so the next writer to drain it (maybe another thread) carries on with a whole context.
void FileTransfer::drain_writes(const IncomingPtr& rec, HashStage& stage) {
    Incoming* raw = rec.get();
    stage.begin(&rec->sha, false,
                [raw](std::vector<uint8_t>&& b) { raw->spare.give(std::move(b)); });
    // The record is let go (writer_scheduled cleared) only with the stage idle: the next writer
    // may hash into the same context at once.
    bool idle = true;
    for (;;) {
        WriteJob job;
        bool have = false;
        {
            std::lock_guard l(rec->mutex);
            if (rec->finished) {
                rec->jobs.clear();
                rec->bytes_unwritten = 0;
            } else if (!rec->jobs.empty()) {
                job = std::move(rec->jobs.front());
                rec->jobs.pop_front();
                have = true;
            }
            if (!have && idle) {
                rec->writer_scheduled = false;
                return;
            }
        }
        if (!have) {
            stage.wait_idle();
            idle = true;
            continue;
        }
        idle = false;
        if (job.is_file_end)
            process_file_end(rec, job, stage);
        else
            process_data(rec, job, stage);
    }
}

void FileTransfer::process_data(const IncomingPtr& rec, WriteJob& job, HashStage& stage) {
    const uint32_t i = job.file_index;
    const size_t n = job.data.size();
    std::string temp;
    bool fresh;
    {
        std::lock_guard l(rec->mutex);
        if (rec->finished || i >= rec->files.size()) return;
        temp = rec->files[i].temp_path;
        fresh = !rec->files[i].temp_opened;
    }
    if (rec->open_file != static_cast<int64_t>(i)) {
        if (rec->fd >= 0) ::close(rec->fd);
        rec->open_file = -1;
        // A leftover file of an earlier run under the same name must not add stale bytes.
        rec->fd =
            fresh ? open_temp_file(temp) : ::open(temp.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (rec->fd < 0) {
            VELL_LOG(ERROR, "FS", "FileStream: cannot open for writing: " + temp);
            finish_incoming(rec, false, "cannot create temp file", true);
            return;
        }
        rec->open_file = i;
        std::lock_guard l(rec->mutex);
        rec->files[i].temp_opened = true;
    }
    if (rec->hash_file != static_cast<int32_t>(i)) {
        restart_hash(rec, stage);
        rec->hash_file = static_cast<int32_t>(i);
    }
    if (!pwrite_all(rec->fd, job.data.data(), n, job.offset)) {
        VELL_LOG(ERROR, kTag, "transfer " + num(rec->id) + ": disk write failed");
        finish_incoming(rec, false, "failed to write chunk to disk", true);
        return;
    }
    stage.update(std::move(job.data), 0, n);
    uint64_t threshold = config_.window_size / 2;
    if (threshold == 0) threshold = 1;
    if (threshold > config_.ack_step) threshold = config_.ack_step;
    bool ack = false;
    uint64_t written;
    {
        std::lock_guard l(rec->mutex);
        auto& f = rec->files[i];
        f.bytes_written += n;
        rec->bytes_written += n;
        rec->bytes_unwritten -= std::min<uint64_t>(rec->bytes_unwritten, n);
        rec->last_activity = now_ns();
        if (f.bytes_written >= f.size || rec->bytes_written - rec->bytes_acked >= threshold) {
            ack = true;
            rec->bytes_acked = rec->bytes_written;
        }
        written = rec->bytes_written;
    }
    {
        std::lock_guard l(stats_mutex_);
        stats_.bytes_received += n;
    }
    if (ack) send_bytes(rec->peer, encode_ack(rec->id, written));
    emit_progress(*rec);
}

void FileTransfer::restart_hash(const IncomingPtr& rec, HashStage& stage) {
    Incoming* raw = rec.get();
    stage.begin(&rec->sha, true,
                [raw](std::vector<uint8_t>&& b) { raw->spare.give(std::move(b)); });
}

void FileTransfer::process_file_end(const IncomingPtr& rec, WriteJob& job, HashStage& stage) {
    const uint32_t i = job.file_index;
    std::string temp, relative;
    std::string root;
    uint64_t size;
    bool opened;
    {
        std::lock_guard l(rec->mutex);
        if (rec->finished || i >= rec->files.size() || rec->files[i].placed) return;
        temp = rec->files[i].temp_path;
        relative = rec->files[i].path;
        size = rec->files[i].size;
        opened = rec->files[i].temp_opened;
        root = rec->destination;
    }
    (void)size;
    if (rec->hash_file != static_cast<int32_t>(i)) {
        restart_hash(rec, stage);
        rec->hash_file = static_cast<int32_t>(i);
    }
    // Waits for the stage to hash the file's last chunks: nothing is placed before the check.
    uint8_t digest[32];
    stage.finish(digest);
    rec->hash_file = -1;
    if (config_.verify_sha256 && std::memcmp(digest, job.sha256.data(), 32) != 0) {
        VELL_LOG(ERROR, kTag, "SHA-256 mismatch for " + relative + " on transfer " + num(rec->id));
        finish_incoming(rec, false, "SHA-256 mismatch", true);
        return;
    }
    bool ok = true;
    if (rec->open_file == static_cast<int64_t>(i)) {
        if (::close(rec->fd) != 0) ok = false;
        rec->fd = -1;
        rec->open_file = -1;
    }
    if (ok && !opened) {
        // A file without data still goes through a staging file, so placing stays one rename.
        const int fd = open_temp_file(temp);
        if (fd < 0)
            ok = false;
        else
            ::close(fd);
        std::lock_guard l(rec->mutex);
        rec->files[i].temp_opened = true;
    }
    const std::string final_path = rec->is_directory ? combine_paths(root, relative) : root;
    if (ok) ok = place_file(temp, root, rec->is_directory ? relative : std::string());
    if (!ok) {
        VELL_LOG(ERROR, kTag, "cannot place file " + final_path);
        finish_incoming(rec, false, "cannot write destination file", true);
        return;
    }
    bool all;
    {
        std::lock_guard l(rec->mutex);
        rec->files[i].placed = true;
        rec->files_done += 1;
        all = rec->files_done == rec->files.size();
    }
    emit_progress(*rec);
    if (all) finish_incoming(rec, true, "", true);
}

void FileTransfer::finish_incoming(const IncomingPtr& rec, bool ok, const std::string& error,
                                   bool tell_sender) {
    TransferState final_state;
    std::string destination;
    {
        std::lock_guard l(rec->mutex);
        if (rec->finished) return;
        rec->finished = true;
        if (rec->state != TransferState::Cancelled)
            rec->state = ok ? TransferState::Completed : TransferState::Failed;
        final_state = rec->state;
        destination = rec->destination;
    }
    if (tell_sender) send_complete(rec->peer, rec->id, ok);
    erase_incoming(rec);
    {
        std::lock_guard l(stats_mutex_);
        (ok ? stats_.transfers_completed : stats_.transfers_failed) += 1;
    }
    emit_progress(*rec);
    const std::string id = num(rec->id);
    if (final_state == TransferState::Cancelled)
        VELL_LOG(INFO, kTag, "Receive [" + id + "] cancelled");
    else if (ok)
        VELL_LOG(INFO, kTag, "Receive [" + id + "] completed -> " + destination);
    else if (!error.empty())
        VELL_LOG(WARN, kTag, "Receive [" + id + "] failed: " + error);
    else
        VELL_LOG(WARN, kTag, "Receive [" + id + "] failed");
    if (auto pass = gate_.enter(rec->epoch); pass && on_complete)
        on_complete(rec->peer, rec->id, ok, destination);
}

}  // namespace libvell
