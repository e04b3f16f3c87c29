#include "p2p/transfer/file_sender.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "p2p/base/buffer_pool.h"
#include "p2p/base/file_helpers.h"
#include "p2p/base/logger.h"
#include "p2p/transfer/file_transfer_internal.h"
#include "p2p/transfer/transfer_wire.h"

namespace libvell {

using namespace transfer_detail;

// Named rather than anonymous: FileSender::Run, a class of the library's own linkage, holds
// these as fields, which a type of an anonymous namespace cannot be in a batched build.
namespace file_sender_detail {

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
    std::array<ChunkBuffer, FileSender::kReadAheadChunks> chunks;
    std::array<size_t, FileSender::kReadAheadChunks> lengths{};
    size_t count = 0;
    size_t next = 0;  // the next chunk to send

    // Whether the piece is the next chunk read ahead here.
    bool holds(const OutgoingTransfer::Piece& piece, uint32_t chunk) const {
        return file == int64_t(piece.file) && next < count &&
               piece.offset == uint64_t(next) * chunk && piece.length == lengths[next];
    }
    void release(BasicBufferPool<ChunkBuffer>& pool) {
        for (size_t k = 0; k < count; ++k) pool.give(std::move(chunks[k]));
        file = -1;
        count = next = 0;
    }
};

}  // namespace file_sender_detail

using namespace file_sender_detail;

// One run of one transfer, kept from one slice to the next. Reads ahead of the hash: each piece the
// machine names is read into a pooled buffer behind its header, sent, and handed to the hashing
// stage, which gives the buffer back once hashed. The digest of a file is taken only when its last
// chunk has gone, so FILE_END still follows all its data; and since the next file's chunks may not
// go before that FILE_END, a small next file is read and hashed while this one's digest is
// finished, so that its own FILE_END has its digest at hand; a few are read ahead, so the stage
// always has the next one to hash while the slice reads and sends.
class FileSender::Run {
  public:
    Run(FileSender& sender, SendRecord& record)
        : chunk_(std::max<uint32_t>(sender.chunk_size_, 1)),
          window_(sender.window_size_),
          buffer_size_(kChunkHeaderSize + chunk_),
          id_(record.machine.id()),
          rec_(record),
          stage_(sender.stage_) {
        stage_.begin(&slots_[cur_].digest.sha, true,
                     [this](ChunkBuffer&& b) { pool_.give(std::move(b)); });
    }

    Slice slice(SendTarget& target, uint64_t budget);

  private:
    using Piece = OutgoingTransfer::Piece;
    // A ring of files: the one being sent hashes into slots_[cur_]; the files read ahead of it
    // fill the `ahead_` slots after it, the last of them file `last_ahead_`.
    struct Slot {
        FileDigest digest;
        ReadAhead read;
    };

    template <typename Event>
    TransferStep step(Event&& event) {
        std::lock_guard l(rec_.mutex);
        return event(rec_.machine);
    }
    void fail() {
        target_->carry_out(step([](auto& x) { return x.source_failed(); }));
    }
    ChunkBuffer take();
    std::optional<Piece> next_piece(const std::string*& path);
    bool send_piece(const Piece& piece, const std::string& path);
    bool read_piece(const Piece& piece, const std::string& path, ChunkBuffer& buffer);
    bool open_source(const Piece& piece, const std::string& path);
    void finish_file(const Piece& piece, bool early, uint8_t* digest);
    int read_ahead(uint32_t next, Slot& slot);
    void drop_ahead();
    bool window_full();
    void keep_for_next_run();

    const uint32_t chunk_;
    const uint32_t window_;
    const size_t buffer_size_;
    const uint64_t id_;
    SendRecord& rec_;
    SendTarget* target_ = nullptr;  // the current slice's
    HashStage& stage_;
    BasicBufferPool<ChunkBuffer> pool_{kHashAheadChunks + kAheadFiles * kReadAheadChunks + 2};
    std::array<Slot, kAheadFiles> slots_;
    size_t cur_ = 0;
    size_t ahead_ = 0;
    int64_t last_ahead_ = -1;
    Source source_;
};

FileSender::FileSender(uint32_t chunk_size, uint32_t window_size, HashStage::Submit hash_on)
    : chunk_size_(chunk_size),
      window_size_(window_size),
      stage_(kHashAheadChunks * std::max<size_t>(chunk_size, 1), std::move(hash_on)) {}

FileSender::~FileSender() = default;

FileSender::Slice FileSender::run(SendRecord& record, SendTarget& target, uint64_t budget) {
    if (!run_) run_ = std::make_unique<Run>(*this, record);
    const Slice s = run_->slice(target, budget);
    if (s == Slice::ended) run_.reset();
    return s;
}

FileSender::Slice FileSender::Run::slice(SendTarget& target, uint64_t budget) {
    target_ = &target;
    uint64_t sent = 0;
    while (target_->running()) {
        const std::string* path = nullptr;
        const std::optional<Piece> piece = next_piece(path);
        if (!piece) break;
        if (piece->length == 0) {
            source_.close();
            const Nanos t = target_->now();
            target_->carry_out(step([&](auto& x) { return x.sent(*piece, nullptr, t); }));
            continue;
        }
        if (!send_piece(*piece, *path)) break;
        if (window_full()) return Slice::window_full;
        sent += piece->length;
        if (sent >= budget) return Slice::more;
    }
    keep_for_next_run();
    return Slice::ended;
}

ChunkBuffer FileSender::Run::take() {
    ChunkBuffer b = pool_.take();
    // Sized once; every later chunk overwrites it without clearing.
    if (b.size() != buffer_size_) b.resize(buffer_size_);
    return b;
}

std::optional<OutgoingTransfer::Piece> FileSender::Run::next_piece(const std::string*& path) {
    std::lock_guard l(rec_.mutex);
    std::optional<Piece> piece = rec_.machine.next_piece(chunk_);
    if (piece) path = &rec_.machine.source(piece->file);  // fixed at the offer
    return piece;
}

// Sends the piece, read now or ahead, and hands its bytes to the hash; after a file's last piece
// the file's digest goes with the step. False when the source failed (and the transfer with it).
bool FileSender::Run::send_piece(const Piece& piece, const std::string& path) {
    const size_t n = piece.length;
    ReadAhead& mine = slots_[cur_].read;
    const bool early = mine.holds(piece, chunk_);
    ChunkBuffer buffer;
    if (early)
        buffer = std::move(mine.chunks[mine.next]);
    else if (!read_piece(piece, path, buffer))
        return false;
    {
        std::lock_guard l(rec_.mutex);
        rec_.machine.handing(n);
    }
    target_->send(ByteView(buffer.data(), kChunkHeaderSize + n));
    if (early) {
        mine.chunks[mine.next++] = std::move(buffer);
    } else {
        stage_.update(std::move(buffer), kChunkHeaderSize, n);
        slots_[cur_].digest.bytes += n;
    }
    uint8_t digest[32];
    if (piece.last) finish_file(piece, early, digest);
    const Nanos t = target_->now();
    TransferStep done = step([&](auto& x) { return x.sent(piece, digest, t); });
    target_->count_sent(n);
    target_->carry_out(std::move(done));
    return true;
}

bool FileSender::Run::read_piece(const Piece& piece, const std::string& path, ChunkBuffer& buffer) {
    // Not the piece read ahead (cannot happen while the transfer runs): let them go.
    if (slots_[cur_].read.file >= 0 || ahead_ != 0) drop_ahead();
    if (source_.file != int64_t(piece.file) && !open_source(piece, path)) return false;
    buffer = take();
    write_chunk_header(buffer.data(), id_, piece.file, piece.offset);
    if (source_.read(buffer.data() + kChunkHeaderSize, piece.length, piece.offset) < piece.length) {
        VELL_LOG(ERROR, kTag, "read error on " + path + " at " + num(piece.offset));
        fail();
        return false;
    }
    return true;
}

// Opens the piece's file and brings its digest up to the piece: the context a paused run kept,
// or the bytes before the piece hashed again.
bool FileSender::Run::open_source(const Piece& piece, const std::string& path) {
    const uint32_t i = piece.file;
    const uint64_t off = piece.offset;
    if (!source_.open(path, i)) {
        log_open_failure(OpenFor::reading, path);
        VELL_LOG(ERROR, kTag, "open/seek error on " + path + " at " + num(off));
        fail();
        return false;
    }
    FileDigest& d = slots_[cur_].digest;
    stage_.wait_idle();
    d.bytes = 0;
    if (off != 0 && rec_.sha_file == int64_t(i) && rec_.sha_bytes == off) {
        d.sha = rec_.sha;
        d.bytes = off;
    } else {
        vell_sha256_reset(&d.sha);
    }
    stage_.switch_to(&d.sha);
    while (d.bytes < off) {
        const size_t m = static_cast<size_t>(std::min<uint64_t>(chunk_, off - d.bytes));
        ChunkBuffer b = take();
        if (source_.read(b.data(), m, d.bytes) < m) break;
        stage_.update(std::move(b), 0, m);
        d.bytes += m;
    }
    if (d.bytes < off) {
        VELL_LOG(ERROR, kTag, "read error on " + path + " at " + num(d.bytes));
        fail();
        return false;
    }
    return true;
}

// The digest of the file whose last piece has just gone, into `digest`; the files after it are
// read ahead while the stage finishes it.
void FileSender::Run::finish_file(const Piece& piece, bool early, uint8_t* digest) {
    source_.close();
    FileDigest& d = slots_[cur_].digest;
    if (!early) d.ticket = stage_.finish_later(d.digest);
    // Keep the stage fed: the files after this one are read while it hashes.
    for (int64_t next = std::max<int64_t>(last_ahead_, piece.file) + 1; ahead_ + 1 < kAheadFiles;
         ++next) {
        const int got = read_ahead(uint32_t(next), slots_[(cur_ + 1 + ahead_) % kAheadFiles]);
        if (got < 0) break;
        if (got > 0) ++ahead_;
        last_ahead_ = next;
    }
    stage_.wait(d.ticket);
    std::memcpy(digest, d.digest, sizeof d.digest);
    slots_[cur_].read.release(pool_);
    cur_ = (cur_ + 1) % kAheadFiles;
    if (ahead_ > 0) --ahead_;
}

// Reads file `next` whole into `slot` and queues its hash, when it is small and readable:
// 1. A file without data is passed over (0); any other is left to its turn, which reports any
// error, and no file after it is read ahead (-1).
int FileSender::Run::read_ahead(uint32_t next, Slot& slot) {
    uint64_t size = 0;
    const std::string* path = nullptr;
    {
        std::lock_guard l(rec_.mutex);
        if (!rec_.machine.active() || next >= rec_.machine.file_count()) return -1;
        size = rec_.machine.file_size(next);
        path = &rec_.machine.source(next);  // fixed at the offer
    }
    if (size == 0) return 0;
    if (size > uint64_t(kReadAheadChunks) * chunk_) return -1;
    Source file;
    if (!file.open(*path, next)) return -1;
    // Each chunk behind its header, the whole file read with one call.
    ReadAhead& a = slot.read;
    std::array<iovec, kReadAheadChunks> parts;
    for (uint64_t off = 0; off < size; off += chunk_) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_, size - off));
        ChunkBuffer b = take();
        write_chunk_header(b.data(), id_, next, off);
        parts[a.count] = iovec{b.data() + kChunkHeaderSize, n};
        a.chunks[a.count] = std::move(b);
        a.lengths[a.count++] = n;
    }
    if (file.read(parts.data(), static_cast<int>(a.count), 0) != size) {
        a.release(pool_);
        return -1;
    }
    a.file = next;
    FileDigest& d = slot.digest;
    vell_sha256_reset(&d.sha);
    stage_.switch_to(&d.sha);
    for (size_t k = 0; k < a.count; ++k)
        stage_.update_view(a.chunks[k].data() + kChunkHeaderSize, a.lengths[k]);
    d.bytes = size;
    d.ticket = stage_.finish_later(d.digest);
    return 1;
}

// Lets every file read ahead go (the stage idle first: it may still read them).
void FileSender::Run::drop_ahead() {
    stage_.wait_idle();
    for (auto& s : slots_) s.read.release(pool_);
    ahead_ = 0;
    last_ahead_ = -1;
}

bool FileSender::Run::window_full() {
    std::lock_guard l(rec_.mutex);
    return rec_.machine.window_full(window_);
}

// Every buffer back, and the contexts whole, before any goes. A file left mid-way keeps its
// context for the next run, unless it was hashed ahead of what was sent.
void FileSender::Run::keep_for_next_run() {
    stage_.wait_idle();
    rec_.sha_file = -1;
    if (slots_[cur_].read.file < 0 && source_.file >= 0) {
        rec_.sha = slots_[cur_].digest.sha;
        rec_.sha_file = source_.file;
        rec_.sha_bytes = slots_[cur_].digest.bytes;
    }
    source_.close();
}

}  // namespace libvell
