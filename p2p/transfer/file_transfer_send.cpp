#include "p2p/transfer/file_transfer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "p2p/base/buffer_pool.h"
#include "p2p/base/file_helpers.h"
#include "p2p/base/logger.h"
#include "p2p/base/thread_name.h"
#include "p2p/transfer/file_transfer_internal.h"
#include "p2p/transfer/hash_stage.h"

namespace libvell {

using namespace transfer_detail;

// ---------------------------------------------------------------------------------------------
// Sending side

namespace {

// One lstat per entry, relative to the open folder: a plain file's size is in it, and only a link
// is looked at again, to tell a folder (not followed) from a file.
void walk(const std::string& dir, const std::string& prefix, std::vector<FileEntry>& files,
          std::vector<std::string>& sources) {
    DIR* folder = ::opendir(dir.c_str());
    if (folder == nullptr) return;
    const int dir_fd = ::dirfd(folder);
    while (const dirent* e = ::readdir(folder)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        std::string path = combine_paths(dir, name);
        std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + name;
        struct stat st;
        const bool known = ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (known && S_ISDIR(st.st_mode)) {
            walk(path, rel, files, sources);
            continue;
        }
        // A link to a folder could lead back into the tree or out of it: not followed.
        if (known && S_ISLNK(st.st_mode) && is_directory(path)) continue;
        // Anything but a plain file (a link to one, say) is asked for its size as before.
        const int64_t size =
            known && S_ISREG(st.st_mode) ? int64_t(st.st_size) : get_file_size(path);
        files.push_back(FileEntry{std::move(rel), size < 0 ? 0 : static_cast<uint64_t>(size)});
        sources.push_back(std::move(path));
    }
    ::closedir(folder);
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
    const OwnThread own(this);
    name_this_thread("vell-send");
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
        bool again;
        {
            std::lock_guard l(rec->mutex);
            rec->sending = false;
            // A resume that came while this run was ending found it still sending and was
            // dropped: the transfer is taken up again here instead of stalling.
            again = rec->machine.next_piece(1).has_value();
        }
        if (again) queue_send(id);
    }
}

namespace {

// A source file, read by offset.
struct Source {
    int fd = -1;
    int64_t file = -1;

    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source() { close(); }

    bool open(const std::string& path, int64_t index) {
        close();
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) file = index;
        return fd >= 0;
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        file = -1;
    }
    // Fills the `count` buffers in turn from `offset` with one call where it can; less than
    // their total only at the end of the file or on an error.
    size_t read(iovec* parts, int count, uint64_t offset) const {
        size_t got = 0;
        while (count > 0) {
            const ssize_t r = ::preadv(fd, parts, count, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
            for (size_t left = static_cast<size_t>(r); count > 0 && left > 0;) {
                const size_t used = std::min(left, parts->iov_len);
                parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + used;
                parts->iov_len -= used;
                left -= used;
                if (parts->iov_len == 0) {
                    ++parts;
                    --count;
                }
            }
        }
        return got;
    }
    // Fewer than `n` bytes only at the end of the file or on an error.
    size_t read(uint8_t* p, size_t n, uint64_t offset) const {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        return got;
    }
};

// A file's digest on the hashing stage: its context, the bytes fed to it, and the finish.
struct FileDigest {
    vell_sha256_ctx sha{};
    uint64_t bytes = 0;
    uint64_t ticket = 0;
    uint8_t digest[32] = {};
};

// A small file read whole before its turn, each chunk behind its CHUNK header, and handed to the
// hashing stage as it stands; a chunk is sent from here and given back once the file's digest is
// done.
struct ReadAhead {
    int64_t file = -1;
    std::array<ChunkBuffer, FileTransfer::kReadAheadChunks> chunks;
    std::array<size_t, FileTransfer::kReadAheadChunks> lengths{};
    size_t count = 0;
    size_t next = 0;  // the next chunk to send

    void release(BasicBufferPool<ChunkBuffer>& pool) {
        for (size_t k = 0; k < count; ++k) pool.give(std::move(chunks[k]));
        file = -1;
        count = next = 0;
    }
};

}  // namespace

// The disk job of an outgoing transfer. Reads ahead of the hash: each piece the machine names is
// read into a pooled buffer behind its header, sent, and handed to the hashing stage, which gives
// the buffer back once hashed. The digest of a file is taken only when its last chunk has gone,
// so FILE_END still follows all its data; and since the next file's chunks may not go before
// that FILE_END, a small next file is read and hashed while this one's digest is finished, so
// that its own FILE_END has its digest at hand; a few are read ahead, so the stage always has
// the next one to hash while this thread reads and sends.
void FileTransfer::run_send(const OutgoingPtr& rec, HashStage& stage) {
    const uint32_t chunk = std::max<uint32_t>(config_.chunk_size, 1);
    const size_t buffer_size = kChunkHeaderSize + chunk;
    const uint64_t id = rec->machine.id();
    const PeerId peer = rec->machine.peer();
    BasicBufferPool<ChunkBuffer> pool(kHashAheadChunks + kAheadFiles * kReadAheadChunks + 2);
    auto recycle = [&pool](ChunkBuffer&& b) { pool.give(std::move(b)); };
    auto take = [&pool, buffer_size] {
        ChunkBuffer b = pool.take();
        // Sized once; every later chunk overwrites it without clearing.
        if (b.size() != buffer_size) b.resize(buffer_size);
        return b;
    };
    // A ring of files: the one being sent hashes into slots[cur]; the files read ahead of it
    // fill the `ahead` slots after it, the last of them file `last_ahead`.
    struct Slot {
        FileDigest digest;
        ReadAhead read;
    };
    std::array<Slot, kAheadFiles> slots;
    size_t cur = 0, ahead = 0;
    int64_t last_ahead = -1;
    Source source;
    stage.begin(&slots[cur].digest.sha, true, recycle);

    // Reads file `next` whole into `slot` and queues its hash, when it is small and readable:
    // 1. A file without data is passed over (0); any other is left to its turn, which reports
    // any error, and no file after it is read ahead (-1).
    auto read_ahead = [&](uint32_t next, Slot& slot) -> int {
        uint64_t size = 0;
        const std::string* path = nullptr;
        {
            std::lock_guard l(rec->mutex);
            if (!rec->machine.active() || next >= rec->machine.file_count()) return -1;
            size = rec->machine.file_size(next);
            path = &rec->machine.source(next);  // fixed at the offer
        }
        if (size == 0) return 0;
        if (size > uint64_t(kReadAheadChunks) * chunk) return -1;
        Source file;
        if (!file.open(*path, next)) return -1;
        // Each chunk behind its header, the whole file read with one call.
        ReadAhead& a = slot.read;
        std::array<iovec, kReadAheadChunks> parts;
        for (uint64_t off = 0; off < size; off += chunk) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, size - off));
            ChunkBuffer b = take();
            write_chunk_header(b.data(), id, next, off);
            parts[a.count] = iovec{b.data() + kChunkHeaderSize, n};
            a.chunks[a.count] = std::move(b);
            a.lengths[a.count++] = n;
        }
        if (file.read(parts.data(), static_cast<int>(a.count), 0) != size) {
            a.release(pool);
            return -1;
        }
        a.file = next;
        FileDigest& d = slot.digest;
        vell_sha256_reset(&d.sha);
        stage.switch_to(&d.sha);
        for (size_t k = 0; k < a.count; ++k)
            stage.update_view(a.chunks[k].data() + kChunkHeaderSize, a.lengths[k]);
        d.bytes = size;
        d.ticket = stage.finish_later(d.digest);
        return 1;
    };
    // Lets every file read ahead go (the stage idle first: it may still read them).
    auto drop_ahead = [&] {
        stage.wait_idle();
        for (auto& s : slots) s.read.release(pool);
        ahead = 0;
        last_ahead = -1;
    };

    while (running_.load()) {
        std::optional<OutgoingTransfer::Piece> piece;
        const std::string* path = nullptr;
        {
            std::lock_guard l(rec->mutex);
            piece = rec->machine.next_piece(chunk);
            if (piece) path = &rec->machine.source(piece->file);  // fixed at the offer
        }
        if (!piece) break;
        const uint32_t i = piece->file;
        const uint64_t off = piece->offset;
        const size_t n = piece->length;
        if (n == 0) {
            source.close();
            carry_out(rec, step(rec, [&](auto& x) { return x.sent(*piece, nullptr, now()); }));
            continue;
        }
        ReadAhead& mine = slots[cur].read;
        const bool early = mine.file == int64_t(i) && mine.next < mine.count &&
                           off == uint64_t(mine.next) * chunk && n == mine.lengths[mine.next];
        ChunkBuffer buffer;
        if (early) {
            buffer = std::move(mine.chunks[mine.next]);
        } else {
            // Not the piece read ahead (cannot happen while the transfer runs): let them go.
            if (mine.file >= 0 || ahead != 0) drop_ahead();
            if (source.file != int64_t(i)) {
                if (!source.open(*path, i)) {
                    log_open_failure(OpenFor::reading, *path);
                    VELL_LOG(ERROR, kTag, "open/seek error on " + *path + " at " + num(off));
                    carry_out(rec, step(rec, [](auto& x) { return x.source_failed(); }));
                    break;
                }
                FileDigest& d = slots[cur].digest;
                stage.wait_idle();
                d.bytes = 0;
                if (off != 0 && rec->sha_file == int64_t(i) && rec->sha_bytes == off) {
                    // Resumed where the run before left it.
                    d.sha = rec->sha;
                    d.bytes = off;
                } else {
                    vell_sha256_reset(&d.sha);
                }
                stage.switch_to(&d.sha);
                // Resumed past bytes this context does not hold: hash them again.
                while (d.bytes < off) {
                    const size_t m = static_cast<size_t>(std::min<uint64_t>(chunk, off - d.bytes));
                    ChunkBuffer b = take();
                    if (source.read(b.data(), m, d.bytes) < m) break;
                    stage.update(std::move(b), 0, m);
                    d.bytes += m;
                }
                if (d.bytes < off) {
                    VELL_LOG(ERROR, kTag, "read error on " + *path + " at " + num(d.bytes));
                    carry_out(rec, step(rec, [](auto& x) { return x.source_failed(); }));
                    break;
                }
            }
            buffer = take();
            write_chunk_header(buffer.data(), id, i, off);
            if (source.read(buffer.data() + kChunkHeaderSize, n, off) < n) {
                VELL_LOG(ERROR, kTag, "read error on " + *path + " at " + num(off));
                carry_out(rec, step(rec, [](auto& x) { return x.source_failed(); }));
                break;
            }
        }
        {
            std::lock_guard l(rec->mutex);
            rec->machine.handing(n);
        }
        send_bytes(peer, ByteView(buffer.data(), kChunkHeaderSize + n));
        if (early) {
            mine.chunks[mine.next++] = std::move(buffer);
        } else {
            stage.update(std::move(buffer), kChunkHeaderSize, n);
            slots[cur].digest.bytes += n;
        }
        uint8_t digest[32];
        if (piece->last) {
            source.close();
            FileDigest& d = slots[cur].digest;
            if (!early) d.ticket = stage.finish_later(d.digest);
            // Keep the stage fed: the files after this one are read while it hashes.
            for (int64_t next = std::max<int64_t>(last_ahead, i) + 1; ahead + 1 < kAheadFiles;
                 ++next) {
                const int got = read_ahead(uint32_t(next), slots[(cur + 1 + ahead) % kAheadFiles]);
                if (got < 0) break;
                if (got > 0) ++ahead;
                last_ahead = next;
            }
            stage.wait(d.ticket);
            std::memcpy(digest, d.digest, sizeof digest);
            mine.release(pool);
            cur = (cur + 1) % kAheadFiles;
            if (ahead > 0) --ahead;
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
    // Every buffer back, and the contexts whole, before any goes. A file left mid-way keeps its
    // context for the next run, unless it was hashed ahead of what was sent.
    stage.wait_idle();
    rec->sha_file = -1;
    if (slots[cur].read.file < 0 && source.file >= 0) {
        rec->sha = slots[cur].digest.sha;
        rec->sha_file = source.file;
        rec->sha_bytes = slots[cur].digest.bytes;
    }
    source.close();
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
