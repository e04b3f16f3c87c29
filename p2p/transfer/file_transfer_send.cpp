#include "p2p/transfer/file_transfer.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "p2p/base/file_helpers.h"
#include "p2p/base/logger.h"
#include "p2p/transfer/buffer_pool.h"
#include "p2p/transfer/file_transfer_internal.h"
#include "p2p/transfer/hash_stage.h"

namespace libvell {

using namespace transfer_detail;

// ---------------------------------------------------------------------------------------------
// Sending side

uint64_t FileTransfer::send_file(const PeerId& peer, const std::string& path) {
    if (!is_file(path)) {
        VELL_LOG(WARN, kTag, "send_file: not a file: " + path);
        return 0;
    }
    const int64_t size = get_file_size(path);
    if (size < 0) {
        VELL_LOG(WARN, kTag, "send_file: cannot stat " + path);
        return 0;
    }
    auto rec = std::make_shared<Outgoing>();
    rec->peer = peer;
    rec->name = get_filename_from_path(path);
    if (rec->name.size() > kMaxWireText) {
        VELL_LOG(WARN, kTag, "send_file: name too long: " + path);
        return 0;
    }
    rec->root_path = path;
    rec->is_directory = false;
    rec->files.push_back(FileEntry{rec->name, static_cast<uint64_t>(size)});
    rec->source_paths.push_back(path);
    rec->total_size = static_cast<uint64_t>(size);
    return start_send(std::move(rec));
}

uint64_t FileTransfer::send_directory(const PeerId& peer, const std::string& path) {
    if (!is_directory(path)) {
        VELL_LOG(WARN, kTag, "send_directory: not a directory: " + path);
        return 0;
    }
    auto rec = std::make_shared<Outgoing>();
    rec->peer = peer;
    rec->name = get_filename_from_path(path);
    rec->root_path = path;
    rec->is_directory = true;
    walk(path, "", *rec);
    bool too_long = rec->name.size() > kMaxWireText || rec->files.size() > UINT32_MAX;
    for (const auto& f : rec->files) {
        too_long = too_long || f.path.size() > kMaxWireText;
        rec->total_size += f.size;
    }
    if (too_long) {
        VELL_LOG(WARN, kTag, "send_directory: name or path too long in " + path);
        return 0;
    }
    return start_send(std::move(rec));
}

void FileTransfer::walk(const std::string& dir, const std::string& prefix, Outgoing& out) {
    std::vector<DirectoryEntry> entries;
    if (!list_directory(dir, entries)) return;
    for (const auto& e : entries) {
        const std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
        struct stat st;
        const bool is_link = ::lstat(e.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        if (e.is_directory) {
            // A link to a folder could lead back into the tree or out of it: not followed.
            if (!is_link) walk(e.path, rel, out);
            continue;
        }
        const int64_t size = get_file_size(e.path);
        out.files.push_back(FileEntry{rel, size < 0 ? 0 : static_cast<uint64_t>(size)});
        out.source_paths.push_back(e.path);
    }
}

uint64_t FileTransfer::start_send(std::shared_ptr<Outgoing> rec) {
    const uint64_t id = next_id_.fetch_add(1);
    rec->id = id;
    rec->last_activity = now_ns();
    rec->state = TransferState::Offered;
    {
        // Stamped under the tables' lock: a stop either drops this record or finds it stamped
        // with the epoch after its own.
        std::lock_guard lock(transfers_mutex_);
        rec->epoch = gate_.epoch();
        outgoing_[id] = rec;
    }
    auto offer = encode_offer(id, rec->is_directory, rec->total_size, rec->name, rec->files);
    if (offer) send_bytes(rec->peer, *offer);
    VELL_LOG(INFO, kTag,
             std::string(rec->is_directory ? "Offering directory '" : "Offering file '") +
                 rec->name + "' (" + num(rec->files.size()) + " file(s), " + num(rec->total_size) +
                 " B) [" + num(id) + "]");
    return id;
}

void FileTransfer::queue_send(uint64_t id) {
    {
        std::lock_guard lock(send_queue_mutex_);
        send_queue_.push_back(id);
    }
    send_queue_cv_.notify_one();
}

void FileTransfer::worker_loop() {
    // This thread's hashing stage, lent to each run in turn.
    HashStage stage(kHashAheadChunks * std::max<size_t>(config_.chunk_size, 1));
    while (running_.load()) {
        uint64_t id;
        {
            std::unique_lock lock(send_queue_mutex_);
            send_queue_cv_.wait(lock, [&] { return !send_queue_.empty() || !running_.load(); });
            if (!running_.load()) return;
            id = send_queue_.front();
            send_queue_.pop_front();
        }
        auto rec = find_own_outgoing(id);
        if (!rec) continue;
        {
            std::lock_guard l(rec->mutex);
            if (rec->sending) continue;
            rec->sending = true;
        }
        run_send(rec, stage);
        std::lock_guard l(rec->mutex);
        rec->sending = false;
    }
}

// Reads ahead of the hash: each chunk is read into a pooled buffer behind its header, sent, and
// handed to the hashing stage, which gives the buffer back once hashed. The digest of a file is
// taken only when its last chunk has gone, so FILE_END still follows all its data.
void FileTransfer::run_send(const OutgoingPtr& rec, HashStage& stage) {
    const uint32_t chunk = std::max<uint32_t>(config_.chunk_size, 1);
    const size_t buffer_size = kChunkHeaderSize + chunk;
    BufferPool pool(kHashAheadChunks + 2);
    auto recycle = [&pool](std::vector<uint8_t>&& b) { pool.give(std::move(b)); };
    FileStream stream;
    int64_t stream_file = -1;
    while (running_.load()) {
        uint64_t i, off, size;
        std::string source;
        {
            std::lock_guard l(rec->mutex);
            if (rec->state != TransferState::Active) break;
            if (rec->next_file >= rec->files.size()) break;
            i = rec->next_file;
            off = rec->file_offset;
            size = rec->files[i].size;
            source = rec->source_paths[i];
        }
        if (size == 0) {
            vell_sha256_ctx empty;
            uint8_t digest[32];
            vell_sha256_reset(&empty);
            vell_sha256_finish(&empty, digest);
            send_bytes(rec->peer, encode_file_end(rec->id, static_cast<uint32_t>(i), digest));
            stream.close();
            stream_file = -1;
            std::lock_guard l(rec->mutex);
            rec->next_file += 1;
            rec->file_offset = 0;
            rec->files_done += 1;
            continue;
        }
        if (stream_file != static_cast<int64_t>(i)) {
            stream.close();
            stream_file = -1;
            if (!stream.open_read(source.c_str()) || !stream.seek(off)) {
                VELL_LOG(ERROR, kTag, "open/seek error on " + source + " at " + num(off));
                send_complete(rec->peer, rec->id, false);
                finish_outgoing(rec, false);
                break;
            }
            stream_file = static_cast<int64_t>(i);
            // A run resumed mid-file carries on with the context of the run before it.
            stage.begin(&rec->sha, off == 0, recycle);
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - off, chunk));
        std::vector<uint8_t> buffer = pool.take();
        // Sized once; every later chunk overwrites it without clearing.
        if (buffer.size() != buffer_size) buffer.resize(buffer_size);
        write_chunk_header(buffer.data(), rec->id, static_cast<uint32_t>(i), off);
        if (stream.read(buffer.data() + kChunkHeaderSize, n) < n) {
            VELL_LOG(ERROR, kTag, "read error on " + source + " at " + num(off));
            send_complete(rec->peer, rec->id, false);
            finish_outgoing(rec, false);
            break;
        }
        {
            std::lock_guard l(rec->mutex);
            rec->bytes_handed = rec->bytes_sent + n;
        }
        send_bytes(rec->peer, ByteView(buffer.data(), kChunkHeaderSize + n));
        stage.update(std::move(buffer), kChunkHeaderSize, n);
        const bool file_done = off + n >= size;
        uint8_t digest[32];
        if (file_done) stage.finish(digest);
        {
            std::lock_guard l(rec->mutex);
            rec->file_offset += n;
            rec->bytes_sent += n;
            rec->last_activity = now_ns();
            if (file_done) {
                rec->next_file += 1;
                rec->file_offset = 0;
                rec->files_done += 1;
            }
        }
        {
            std::lock_guard l(stats_mutex_);
            stats_.bytes_sent += n;
        }
        if (file_done) {
            send_bytes(rec->peer, encode_file_end(rec->id, static_cast<uint32_t>(i), digest));
            stream.close();
            stream_file = -1;
        }
        emit_progress(*rec);
        std::unique_lock l(rec->mutex);
        while (running_.load() && rec->state == TransferState::Active &&
               rec->bytes_sent - rec->bytes_acked >= config_.window_size)
            rec->cv.wait_for(l, std::chrono::milliseconds(200));
    }
    // The record's context is whole again, and every buffer back in the pool, before either goes.
    stage.wait_idle();
    stream.close();
}

void FileTransfer::finish_outgoing(const OutgoingPtr& rec, bool ok) {
    TransferState final_state;
    {
        std::lock_guard l(rec->mutex);
        if (rec->finished) return;
        rec->finished = true;
        if (rec->state != TransferState::Cancelled)
            rec->state = ok ? TransferState::Completed : TransferState::Failed;
        final_state = rec->state;
    }
    rec->cv.notify_all();
    {
        std::lock_guard lock(transfers_mutex_);
        auto it = outgoing_.find(rec->id);
        if (it != outgoing_.end() && it->second == rec) outgoing_.erase(it);
    }
    {
        std::lock_guard l(stats_mutex_);
        (ok ? stats_.transfers_completed : stats_.transfers_failed) += 1;
    }
    emit_progress(*rec);
    if (final_state == TransferState::Cancelled)
        VELL_LOG(INFO, kTag, "Send [" + num(rec->id) + "] cancelled");
    else if (ok)
        VELL_LOG(INFO, kTag, "Send [" + num(rec->id) + "] completed (" + rec->root_path + ")");
    else
        VELL_LOG(WARN, kTag, "Send [" + num(rec->id) + "] failed");
    if (auto pass = gate_.enter(rec->epoch); pass && on_complete)
        on_complete(rec->peer, rec->id, ok, rec->root_path);
}

}  // namespace libvell
