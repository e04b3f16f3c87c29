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
#include "p2p/transfer/safe_place.h"

namespace libvell {

namespace {

constexpr const char* kTag = "filexfer";

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string num(uint64_t v) {
    return std::to_string(v);
}

// Peer-supplied text in a log line: control bytes become '?', so a line cannot be forged.
std::string printable(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

bool pwrite_all(int fd, const uint8_t* p, size_t n, uint64_t offset) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return true;
}

}  // namespace

FileTransfer::Incoming::~Incoming() {
    if (fd >= 0) ::close(fd);
    for (auto& f : files)
        if (f.temp_opened && !f.placed) delete_file(f.temp_path);
}

FileTransfer::FileTransfer(std::string staging_dir) {
    config_.staging_dir = std::move(staging_dir);
}

FileTransfer::FileTransfer(Config config) : config_(std::move(config)) {}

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
        run_send(rec);
        std::lock_guard l(rec->mutex);
        rec->sending = false;
    }
}

void FileTransfer::run_send(const OutgoingPtr& rec) {
    std::vector<uint8_t> buffer(kChunkHeaderSize + config_.chunk_size);
    FileStream stream;
    int64_t stream_file = -1;
    const uint32_t chunk = std::max<uint32_t>(config_.chunk_size, 1);
    if (buffer.size() < kChunkHeaderSize + chunk) buffer.resize(kChunkHeaderSize + chunk);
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
            if (off == 0) vell_sha256_reset(&rec->sha);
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
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - off, chunk));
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
        bool file_done = false;
        uint8_t digest[32];
        {
            std::lock_guard l(rec->mutex);
            vell_sha256_update(&rec->sha, buffer.data() + kChunkHeaderSize, n);
            rec->file_offset += n;
            rec->bytes_sent += n;
            rec->last_activity = now_ns();
            if (rec->file_offset >= size) {
                vell_sha256_finish(&rec->sha, digest);
                rec->next_file += 1;
                rec->file_offset = 0;
                rec->files_done += 1;
                file_done = true;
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

void FileTransfer::handle_offer(const PeerId& peer, WireMessage& m) {
    if (find_incoming(peer, m.id)) return;
    if (m.flag) {
        for (const auto& f : m.files) {
            if (is_plain_peer_path(f.path) && is_safe_relative_path(f.path)) continue;
            VELL_LOG(WARN, kTag,
                     "Rejecting offer " + num(m.id) + " from " + peer.short_hex() +
                         ": unsafe path in manifest ('" + printable(f.path) + "')");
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
    if (rec) erase_incoming(rec);
    send_bytes(peer, encode_answer(id, false));
    if (!rec) return;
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
            job.data.assign(data.begin(), data.end());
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
    while (running_.load()) {
        IncomingPtr rec;
        {
            std::unique_lock lock(writer_queue_mutex_);
            writer_queue_cv_.wait(lock, [&] { return !writer_queue_.empty() || !running_.load(); });
            if (!running_.load()) return;
            rec = std::move(writer_queue_.front());
            writer_queue_.pop_front();
        }
        drain_writes(rec);
    }
}

void FileTransfer::drain_writes(const IncomingPtr& rec) {
    for (;;) {
        WriteJob job;
        {
            std::lock_guard l(rec->mutex);
            if (rec->finished) {
                rec->jobs.clear();
                rec->bytes_unwritten = 0;
                rec->writer_scheduled = false;
                return;
            }
            if (rec->jobs.empty()) {
                rec->writer_scheduled = false;
                return;
            }
            job = std::move(rec->jobs.front());
            rec->jobs.pop_front();
        }
        if (job.is_file_end)
            process_file_end(rec, job);
        else
            process_data(rec, job);
    }
}

void FileTransfer::process_data(const IncomingPtr& rec, WriteJob& job) {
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
        vell_sha256_reset(&rec->sha);
        rec->hash_file = static_cast<int32_t>(i);
    }
    if (!pwrite_all(rec->fd, job.data.data(), n, job.offset)) {
        VELL_LOG(ERROR, kTag, "transfer " + num(rec->id) + ": disk write failed");
        finish_incoming(rec, false, "failed to write chunk to disk", true);
        return;
    }
    vell_sha256_update(&rec->sha, job.data.data(), n);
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

void FileTransfer::process_file_end(const IncomingPtr& rec, WriteJob& job) {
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
        vell_sha256_reset(&rec->sha);
        rec->hash_file = static_cast<int32_t>(i);
    }
    uint8_t digest[32];
    vell_sha256_finish(&rec->sha, digest);
    rec->hash_file = -1;
    if (config_.verify_sha256 && std::memcmp(digest, job.sha256.data(), 32) != 0) {
        VELL_LOG(ERROR, kTag,
                 "SHA-256 mismatch for " + printable(relative) + " on transfer " + num(rec->id));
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
        VELL_LOG(ERROR, kTag, "cannot place file " + printable(final_path));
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
