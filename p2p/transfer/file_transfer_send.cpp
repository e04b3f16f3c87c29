#include "p2p/transfer/file_transfer.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "p2p/base/buffer_pool.h"
#include "p2p/base/file_helpers.h"
#include "p2p/base/logger.h"
#include "p2p/transfer/file_transfer_internal.h"
#include "p2p/transfer/hash_stage.h"

namespace libvell {

using namespace transfer_detail;

// ---------------------------------------------------------------------------------------------
// Sending side

namespace {

void walk(const std::string& dir, const std::string& prefix, std::vector<FileEntry>& files,
          std::vector<std::string>& sources) {
    std::vector<DirectoryEntry> entries;
    if (!list_directory(dir, entries)) return;
    for (const auto& e : entries) {
        const std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
        struct stat st;
        const bool is_link = ::lstat(e.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        if (e.is_directory) {
            // A link to a folder could lead back into the tree or out of it: not followed.
            if (!is_link) walk(e.path, rel, files, sources);
            continue;
        }
        const int64_t size = get_file_size(e.path);
        files.push_back(FileEntry{rel, size < 0 ? 0 : static_cast<uint64_t>(size)});
        sources.push_back(e.path);
    }
}

}  // namespace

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
    std::string name = get_filename_from_path(path);
    if (name.size() > kMaxWireText) {
        VELL_LOG(WARN, kTag, "send_file: name too long: " + path);
        return 0;
    }
    std::vector<FileEntry> files{FileEntry{name, static_cast<uint64_t>(size)}};
    return start_send(peer, std::move(name), path, false, std::move(files), {path});
}

uint64_t FileTransfer::send_directory(const PeerId& peer, const std::string& path) {
    if (!is_directory(path)) {
        VELL_LOG(WARN, kTag, "send_directory: not a directory: " + path);
        return 0;
    }
    std::string name = get_filename_from_path(path);
    std::vector<FileEntry> files;
    std::vector<std::string> sources;
    walk(path, "", files, sources);
    bool too_long = name.size() > kMaxWireText || files.size() > UINT32_MAX;
    for (const auto& f : files) too_long = too_long || f.path.size() > kMaxWireText;
    if (too_long) {
        VELL_LOG(WARN, kTag, "send_directory: name or path too long in " + path);
        return 0;
    }
    return start_send(peer, std::move(name), path, true, std::move(files), std::move(sources));
}

uint64_t FileTransfer::start_send(const PeerId& peer, std::string name, std::string root_path,
                                  bool is_directory, std::vector<FileEntry> files,
                                  std::vector<std::string> sources) {
    const uint64_t id = next_id_.fetch_add(1);
    OutgoingTransfer machine(id, peer, std::move(name), std::move(root_path), is_directory,
                             std::move(files), std::move(sources), now());
    auto offer = machine.offer();
    const std::string line =
        std::string(is_directory ? "Offering directory '" : "Offering file '") + machine.name() +
        "' (" + num(machine.file_count()) + " file(s), " + num(machine.total_size()) + " B) [" +
        num(id) + "]";
    {
        // Stamped under the tables' lock: a stop either drops this record or finds it stamped
        // with the epoch after its own.
        std::lock_guard lock(transfers_mutex_);
        outgoing_[id] = std::make_shared<Outgoing>(std::move(machine), gate_.epoch());
    }
    if (offer) send_bytes(peer, *offer);
    VELL_LOG(INFO, kTag, line);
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

// The disk job of an outgoing transfer. Reads ahead of the hash: each piece the machine names is
// read into a pooled buffer behind its header, sent, and handed to the hashing stage, which gives
// the buffer back once hashed. The digest of a file is taken only when its last chunk has gone,
// so FILE_END still follows all its data.
void FileTransfer::run_send(const OutgoingPtr& rec, HashStage& stage) {
    const uint32_t chunk = std::max<uint32_t>(config_.chunk_size, 1);
    const size_t buffer_size = kChunkHeaderSize + chunk;
    const uint64_t id = rec->machine.id();
    const PeerId peer = rec->machine.peer();
    BufferPool pool(kHashAheadChunks + 2);
    auto recycle = [&pool](std::vector<uint8_t>&& b) { pool.give(std::move(b)); };
    FileStream stream;
    int64_t stream_file = -1;
    while (running_.load()) {
        std::optional<OutgoingTransfer::Piece> piece;
        const std::string* source = nullptr;
        {
            std::lock_guard l(rec->mutex);
            piece = rec->machine.next_piece(chunk);
            if (piece) source = &rec->machine.source(piece->file);  // fixed at the offer
        }
        if (!piece) break;
        const uint32_t i = piece->file;
        const uint64_t off = piece->offset;
        const size_t n = piece->length;
        if (n == 0) {
            stream.close();
            stream_file = -1;
            carry_out(rec, step(rec, [&](auto& x) { return x.sent(*piece, nullptr, now()); }));
            continue;
        }
        if (stream_file != static_cast<int64_t>(i)) {
            stream.close();
            stream_file = -1;
            if (!stream.open_read(source->c_str()) || !stream.seek(off)) {
                VELL_LOG(ERROR, kTag, "open/seek error on " + *source + " at " + num(off));
                carry_out(rec, step(rec, [](auto& x) { return x.source_failed(); }));
                break;
            }
            stream_file = static_cast<int64_t>(i);
            // A run resumed mid-file carries on with the context of the run before it.
            stage.begin(&rec->sha, off == 0, recycle);
        }
        std::vector<uint8_t> buffer = pool.take();
        // Sized once; every later chunk overwrites it without clearing.
        if (buffer.size() != buffer_size) buffer.resize(buffer_size);
        write_chunk_header(buffer.data(), id, i, off);
        if (stream.read(buffer.data() + kChunkHeaderSize, n) < n) {
            VELL_LOG(ERROR, kTag, "read error on " + *source + " at " + num(off));
            carry_out(rec, step(rec, [](auto& x) { return x.source_failed(); }));
            break;
        }
        {
            std::lock_guard l(rec->mutex);
            rec->machine.handing(n);
        }
        send_bytes(peer, ByteView(buffer.data(), kChunkHeaderSize + n));
        stage.update(std::move(buffer), kChunkHeaderSize, n);
        uint8_t digest[32];
        if (piece->last) {
            stage.finish(digest);
            stream.close();
            stream_file = -1;
        }
        TransferStep done = step(rec, [&](auto& x) { return x.sent(*piece, digest, now()); });
        {
            std::lock_guard l(stats_mutex_);
            stats_.bytes_sent += n;
        }
        carry_out(rec, std::move(done));
        std::unique_lock l(rec->mutex);
        while (running_.load() && rec->machine.window_full(config_.window_size))
            rec->cv.wait_for(l, std::chrono::milliseconds(200));
    }
    // The record's context is whole again, and every buffer back in the pool, before either goes.
    stage.wait_idle();
    stream.close();
}

void FileTransfer::report_outgoing(const OutgoingPtr& rec, const TransferOutcome& outcome) {
    erase_outgoing(rec);
    {
        std::lock_guard l(stats_mutex_);
        (outcome.ok ? stats_.transfers_completed : stats_.transfers_failed) += 1;
    }
    emit_progress(*rec);
    const uint64_t id = rec->machine.id();
    const std::string& root = rec->machine.root_path();
    if (outcome.state == TransferState::Cancelled)
        VELL_LOG(INFO, kTag, "Send [" + num(id) + "] cancelled");
    else if (outcome.ok)
        VELL_LOG(INFO, kTag, "Send [" + num(id) + "] completed (" + root + ")");
    else
        VELL_LOG(WARN, kTag, "Send [" + num(id) + "] failed");
    if (auto pass = gate_.enter(rec->epoch); pass && on_complete)
        on_complete(rec->machine.peer(), id, outcome.ok, root);
}

}  // namespace libvell
