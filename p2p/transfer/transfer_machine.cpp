/*
 * Decides how each end of a transfer reacts to an event and returns the reaction as a TransferStep
 * for the caller to carry out. Both classes keep a state and a finished_ flag; the first event
 * that ends a transfer sets the flag and yields the outcome, and later ones find it set. When
 * sending, next_piece(), handing() and sent() run in that order for each piece, while on_ack()
 * opens the window again. When receiving, accept() names the staging files, on_chunk() and
 * on_file_end() check the order of the data, written() counts what reached the disk, and placed()
 * tells when finish() is due.
 */
#include "p2p/transfer/transfer_machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "p2p/base/file_helpers.h"
#include "vell/vell_crypto.h"

namespace libvell {

namespace {

// The starting step of a request that took effect; callers add their messages to it.
TransferStep applied() {
    TransferStep s;
    s.changed = true;
    return s;
}

// Serves both ends: only files.size() is used, so the two kinds of file list fit. The direction is
// left for the caller to fill in.
template <typename Files>
TransferProgress progress_of(ProgressSampler& sampler, uint64_t id, const PeerId& peer,
                             TransferState state, uint64_t done, uint64_t total,
                             uint32_t files_done, const Files& files, Nanos now) {
    const ProgressFigures f = sample_progress(sampler, now, done, total);
    TransferProgress p;
    p.id = id;
    p.peer = peer;
    p.state = static_cast<uint32_t>(state);
    p.bytes_done = done;
    p.total_bytes = total;
    p.files_done = files_done;
    p.file_count = static_cast<uint32_t>(files.size());
    p.rate_bps = f.rate_bps;
    p.elapsed_ms = f.elapsed_ms;
    p.average_bps = f.average_bps;
    p.eta_ms = f.eta_ms;
    return p;
}

}  // namespace

bool transfer_expired(TransferState state, Nanos last, Nanos now, uint32_t answer_sec,
                      uint32_t idle_sec) {
    if (state == TransferState::Paused) return false;
    const uint32_t limit = state == TransferState::Offered ? answer_sec : idle_sec;
    if (limit == 0) return false;
    // The division drops fractions and the comparison is strict, so a limit of 30 still holds at
    // 30.9 s and is exceeded from 31 s on.
    return (now - last) / 1000000000 > int64_t(limit);
}

// ---------------------------------------------------------------------------------------------
// Sending

OutgoingTransfer::OutgoingTransfer(uint64_t id, const PeerId& peer, std::string name,
                                   std::string root_path, bool is_directory,
                                   std::vector<FileEntry> files, std::vector<std::string> sources,
                                   Nanos now)
    : id_(id),
      peer_(peer),
      name_(std::move(name)),
      root_path_(std::move(root_path)),
      is_directory_(is_directory),
      files_(std::move(files)),
      sources_(std::move(sources)),
      last_activity_(now) {
    // Sums the member, since the parameter has already been moved from.
    for (const auto& f : files_) total_size_ += f.size;
}

std::optional<std::vector<uint8_t>> OutgoingTransfer::offer() const {
    return encode_offer(id_, is_directory_, total_size_, name_, files_);
}

TransferStep OutgoingTransfer::finish(bool ok) {
    TransferStep s;
    if (finished_) return s;
    finished_ = true;
    // A caller that means a cancellation sets Cancelled before calling, and it is kept here;
    // otherwise finish(false) would turn it into Failed.
    if (state_ != TransferState::Cancelled)
        state_ = ok ? TransferState::Completed : TransferState::Failed;
    s.finished = TransferOutcome{ok, false, state_, {}};
    return s;
}

TransferStep OutgoingTransfer::on_answer(bool accepted, Nanos now) {
    if (!accepted) return finish(false);
    TransferStep s;
    // Only the first acceptance starts the transfer. A repeated one still renews the activity and
    // asks for a sending thread, but next_piece() decides whether there is anything to send.
    if (state_ == TransferState::Offered && !finished_) {
        state_ = TransferState::Active;
        s.progress = true;  // under way, nothing confirmed yet
    }
    last_activity_ = now;
    s.send = true;
    return s;
}

TransferStep OutgoingTransfer::on_ack(uint64_t bytes_written, Nanos now) {
    TransferStep s;
    last_activity_ = now;
    // Never more than was sent: a larger value would open the window for nothing, and claim
    // progress that cannot be.
    const uint64_t acked = std::min(bytes_written, bytes_handed_);
    // Acknowledgements are running totals, so an old or repeated one changes no count, though it
    // does renew the activity. With 300 bytes handed over and 100 acknowledged, a claim of 500
    // counts as 300 and a claim of 80 is passed over.
    if (acked <= bytes_acked_) return s;
    bytes_acked_ = acked;
    confirm_files();
    s.progress = true;
    return s;
}

// Walks on from the last confirmed file, so each file is counted once. With sizes 100, 0 and 50,
// an acknowledgement of 100 confirms the first file only; one of 120 also confirms the empty file,
// and the third waits for 150. Empty files at the very end are never reached this way; progress()
// counts them once the transfer is Completed.
void OutgoingTransfer::confirm_files() {
    while (files_confirmed_ < files_.size()) {
        const uint64_t size = files_[files_confirmed_].size;
        const uint64_t end = confirmed_end_ + size;
        // A file without data is covered once bytes after it are: the receiver has passed it.
        if (size == 0 ? bytes_acked_ <= end : bytes_acked_ < end) break;
        confirmed_end_ = end;
        files_confirmed_ += 1;
    }
}

TransferStep OutgoingTransfer::on_result(bool ok) {
    return finish(ok);
}

TransferStep OutgoingTransfer::on_cancel() {
    // Guarded so that a late cancel does not rewrite the state of a transfer that has already
    // ended.
    if (!finished_) state_ = TransferState::Cancelled;
    return finish(false);
}

TransferStep OutgoingTransfer::on_pause() {
    // There is one Paused state, whichever end asked for it, so a resume from either end lifts it.
    // No message answers the peer's request.
    if (!finished_ && state_ == TransferState::Active) state_ = TransferState::Paused;
    return {};
}

TransferStep OutgoingTransfer::on_resume(Nanos now) {
    TransferStep s;
    if (!finished_ && state_ == TransferState::Paused) {
        state_ = TransferState::Active;
        // The pause must not count as idle time: after ten minutes paused with a limit of 60 s,
        // the next check would otherwise expire the transfer at once.
        last_activity_ = now;
        s.send = true;
    }
    return s;
}

TransferStep OutgoingTransfer::cancel() {
    if (finished_) return {};
    // Set before finish(), which keeps Cancelled as the final state.
    state_ = TransferState::Cancelled;
    TransferStep s = finish(false);
    s.changed = true;
    s.messages.push_back(encode_simple(MessageKind::Cancel, id_));
    return s;
}

TransferStep OutgoingTransfer::pause() {
    if (finished_ || state_ != TransferState::Active) return {};
    state_ = TransferState::Paused;
    TransferStep s = applied();
    s.messages.push_back(encode_simple(MessageKind::Pause, id_));
    return s;
}

TransferStep OutgoingTransfer::resume(Nanos now) {
    if (finished_ || state_ != TransferState::Paused) return {};
    state_ = TransferState::Active;
    last_activity_ = now;
    TransferStep s = applied();
    s.messages.push_back(encode_simple(MessageKind::Resume, id_));
    s.send = true;
    return s;
}

TransferStep OutgoingTransfer::lose_peer() {
    return finish(false);
}

void OutgoingTransfer::drop() {
    // Leaving Active is enough to stop the data, because next_piece() hands out nothing in another
    // state.
    if (!finished_) state_ = TransferState::Cancelled;
}

bool OutgoingTransfer::expired(Nanos now, uint32_t answer_sec, uint32_t idle_sec) const {
    return !finished_ && transfer_expired(state_, last_activity_, now, answer_sec, idle_sec);
}

TransferStep OutgoingTransfer::expire() {
    return source_failed();
}

TransferStep OutgoingTransfer::source_failed() {
    TransferStep s = finish(false);
    // The failure is sent only when this call ended the transfer, so one that was already over
    // does not send a RESULT contradicting the first.
    if (s.finished) s.messages.insert(s.messages.begin(), encode_result(id_, false));
    return s;
}

// Moves nothing itself: until sent() is called, the same piece comes back. A file of 2500 bytes
// with a chunk size of 1000 gives lengths 1000, 1000 and 500, the third marked last; an empty file
// gives length 0, marked last at once.
std::optional<OutgoingTransfer::Piece> OutgoingTransfer::next_piece(uint32_t chunk_size) const {
    if (finished_ || state_ != TransferState::Active || next_file_ >= files_.size())
        return std::nullopt;
    Piece p;
    p.file = static_cast<uint32_t>(next_file_);
    p.offset = file_offset_;
    const uint64_t size = files_[next_file_].size;
    // The inner min keeps the subtraction from wrapping. A chunk size of 0 is raised to 1, because
    // a length of 0 stands for an empty file and would not move the offset.
    p.length = static_cast<size_t>(
        std::min<uint64_t>(size - std::min(size, file_offset_), std::max<uint32_t>(chunk_size, 1)));
    p.last = p.offset + p.length >= size;
    return p;
}

void OutgoingTransfer::handing(size_t length) {
    // Assigned rather than added, so announcing the same piece twice does not raise the limit that
    // on_ack() applies.
    bytes_handed_ = bytes_sent_ + length;
}

TransferStep OutgoingTransfer::sent(const Piece& piece, const uint8_t* digest, Nanos now) {
    TransferStep s;
    // Declared outside the branch because digest may point to it until the copy at the end.
    uint8_t empty[32];
    if (piece.length == 0) {
        // A file without data: its FILE_END alone, with the digest of nothing.
        vell_sha256_ctx ctx;
        vell_sha256_reset(&ctx);
        vell_sha256_finish(&ctx, empty);
        digest = empty;
    } else {
        file_offset_ += piece.length;
        bytes_sent_ += piece.length;
        last_activity_ = now;
    }
    // The digest is read only for a last piece; when that piece has data, the caller must pass 32
    // valid bytes.
    if (piece.last) {
        next_file_ += 1;
        file_offset_ = 0;
        s.file_end = TransferStep::FileEnd{piece.file, {}};
        std::memcpy(s.file_end->digest.data(), digest, 32);
    }
    return s;
}

bool OutgoingTransfer::window_full(uint32_t window_size) const {
    // With 300 bytes sent, 100 acknowledged and a window of 200, the window is full. A paused or
    // finished transfer is never reported as full.
    return active() && bytes_sent_ - bytes_acked_ >= window_size;
}

TransferProgress OutgoingTransfer::progress(Nanos now) {
    // The receiver's success confirms every byte, also those its last acknowledgement missed.
    const bool whole = state_ == TransferState::Completed;
    const uint64_t done = whole ? total_size_ : bytes_acked_;
    const uint32_t files = whole ? static_cast<uint32_t>(files_.size()) : files_confirmed_;
    TransferProgress p =
        progress_of(sampler_, id_, peer_, state_, done, total_size_, files, files_, now);
    p.direction = 0;
    return p;
}

// ---------------------------------------------------------------------------------------------
// Receiving

IncomingTransfer::IncomingTransfer(uint64_t id, const PeerId& peer, std::string name,
                                   bool is_directory, const std::vector<FileEntry>& files,
                                   Nanos now)
    : id_(id),
      peer_(peer),
      name_(std::move(name)),
      is_directory_(is_directory),
      last_activity_(now) {
    files_.reserve(files.size());
    for (const auto& f : files) {
        File file;
        file.path = f.path;
        file.size = f.size;
        total_size_ += f.size;
        files_.push_back(std::move(file));
    }
}

TransferStep IncomingTransfer::accept(const std::string& destination,
                                      const std::string& staging_dir, Nanos now) {
    // Accepting works once only, which the loop below relies on: it appends to temp_path and needs
    // it empty.
    if (finished_ || state_ != TransferState::Offered) return {};
    destination_ = destination;
    // <staging>/<peer>.<id>.<index>.part, each built in place.
    std::string prefix =
        combine_paths(staging_dir, peer_.to_hex() + "." + std::to_string(id_) + ".");
    char index[24];
    for (size_t i = 0; i < files_.size(); ++i) {
        const int n = std::snprintf(index, sizeof index, "%zu.part", i);
        // The index rather than the sender's path names the staging file, so "a/x" and "b/x" do
        // not collide.
        std::string& path = files_[i].temp_path;
        path.reserve(prefix.size() + size_t(n));
        path.append(prefix).append(index, size_t(n));
    }
    state_ = TransferState::Active;
    last_activity_ = now;
    TransferStep s;
    // Without files no placement will ever end the transfer, so it completes here.
    if (files_.empty()) s = finish(true, "", true);
    s.changed = true;
    // Put in front, so that for an empty transfer the ANSWER goes out before the RESULT that
    // finish() added.
    s.messages.insert(s.messages.begin(), encode_answer(id_, true));
    return s;
}

TransferStep IncomingTransfer::reject() {
    if (finished_) return {};
    if (state_ != TransferState::Offered) return cancel();
    // A refusal ends the offer once; the finishing steps of a transfer do not run for it.
    finished_ = true;
    TransferStep s = applied();
    s.messages.push_back(encode_answer(id_, false));
    // The state stays Offered; the refused flag is what sets this outcome apart from a failure.
    s.finished = TransferOutcome{false, true, state_, {}};
    return s;
}

TransferStep IncomingTransfer::cancel() {
    if (finished_) return {};
    state_ = TransferState::Cancelled;
    // No RESULT is asked for, as the Cancel message already tells the peer.
    TransferStep s = finish(false, "cancelled", false);
    s.changed = true;
    s.messages.insert(s.messages.begin(), encode_simple(MessageKind::Cancel, id_));
    return s;
}

TransferStep IncomingTransfer::pause() {
    if (finished_ || state_ != TransferState::Active) return {};
    // Chunks are still taken while paused, since receiving() includes Paused: data already on its
    // way when the sender hears of the pause is not lost.
    state_ = TransferState::Paused;
    TransferStep s = applied();
    s.messages.push_back(encode_simple(MessageKind::Pause, id_));
    return s;
}

TransferStep IncomingTransfer::resume(Nanos now) {
    if (finished_ || state_ != TransferState::Paused) return {};
    state_ = TransferState::Active;
    last_activity_ = now;
    TransferStep s = applied();
    s.messages.push_back(encode_simple(MessageKind::Resume, id_));
    return s;
}

IncomingTransfer::Check IncomingTransfer::on_chunk(uint32_t file, uint64_t offset, size_t length,
                                                   uint64_t max_unwritten, Nanos now) {
    // Data before acceptance or after the end is ignored rather than failed, as chunks may still
    // be arriving when a transfer is cancelled.
    if (!receiving()) return {};
    if (file >= files_.size() || file != next_file_)
        return {Verdict::Fail, "out-of-order file index"};
    File& f = files_[file];
    // Each chunk must start exactly where the last one ended, so gaps and repeats both fail.
    if (offset != f.bytes_queued) return {Verdict::Fail, "out-of-order chunk offset"};
    // Written as a subtraction because offset + length could overflow. It cannot wrap: offset
    // equals bytes_queued, which this check keeps within the file's size.
    if (length > f.size - offset) return {Verdict::Fail, "chunk exceeds declared file size"};
    // A sender that ignores the window would otherwise fill our memory.
    if (bytes_unwritten_ + length > max_unwritten)
        return {Verdict::Fail, "too much unwritten data"};
    f.bytes_queued += length;
    // Counted when queued and taken off in written(), so it measures the data that is waiting for
    // the disk.
    bytes_unwritten_ += length;
    last_activity_ = now;
    return {Verdict::Queue, nullptr};
}

IncomingTransfer::Check IncomingTransfer::on_file_end(uint32_t file) {
    // Before accept nothing of this transfer may be written.
    if (!receiving() || file >= files_.size()) return {};
    if (file != next_file_) return {Verdict::Fail, "file-end out of order"};
    // An empty file passes with 0 of 0 bytes, without any chunk before it.
    if (files_[file].bytes_queued != files_[file].size)
        return {Verdict::Fail, "file-end before all data"};
    // From here on only chunks of the next file are accepted; the disk may still be behind with
    // this one.
    next_file_ += 1;
    return {Verdict::Queue, nullptr};
}

TransferStep IncomingTransfer::on_result(bool ok) {
    // A success is the sender's to hear, not to tell: only a failure ends this end.
    if (ok) return {};
    return finish(false, "", false);
}

TransferStep IncomingTransfer::on_cancel() {
    if (!finished_) state_ = TransferState::Cancelled;
    return finish(false, "cancelled by peer", false);
}

TransferStep IncomingTransfer::on_pause() {
    if (!finished_ && state_ == TransferState::Active) state_ = TransferState::Paused;
    return {};
}

TransferStep IncomingTransfer::on_resume(Nanos now) {
    if (!finished_ && state_ == TransferState::Paused) {
        state_ = TransferState::Active;
        last_activity_ = now;
    }
    return {};
}

TransferStep IncomingTransfer::lose_peer() {
    return finish(false, "peer disconnected", false);
}

bool IncomingTransfer::expired(Nanos now, uint32_t answer_sec, uint32_t idle_sec) const {
    return !finished_ && transfer_expired(state_, last_activity_, now, answer_sec, idle_sec);
}

TransferStep IncomingTransfer::expire() {
    if (offered()) return reject();
    return finish(false, "timed out", true);
}

std::optional<IncomingTransfer::Staging> IncomingTransfer::staging(uint32_t file) const {
    // Once the transfer has finished, disk jobs still in the queue get no path, so they have
    // nothing to open.
    if (finished_ || file >= files_.size()) return std::nullopt;
    return Staging{&files_[file].temp_path, !files_[file].temp_opened};
}

void IncomingTransfer::staged(uint32_t file) {
    // From now on the file is no longer fresh, and leftovers() lists it until it is placed.
    if (file < files_.size()) files_[file].temp_opened = true;
}

TransferStep IncomingTransfer::written(uint32_t file, size_t length, uint32_t window_size,
                                       uint32_t ack_step, Nanos now) {
    TransferStep s;
    s.progress = true;
    if (file >= files_.size()) return s;
    // An acknowledgement is due after half a window or ack_step bytes, whichever is less: a window
    // of 100000 with a step of 262144 gives 50000. Staying below the window matters, because a
    // sender with a full window waits for the acknowledgement.
    uint64_t threshold = window_size / 2;
    if (threshold == 0) threshold = 1;
    if (threshold > ack_step) threshold = ack_step;
    File& f = files_[file];
    f.bytes_written += length;
    bytes_written_ += length;
    bytes_unwritten_ -= std::min<uint64_t>(bytes_unwritten_, length);
    last_activity_ = now;
    // The end of a file is acknowledged at once, even below the threshold. The value sent is the
    // total over all files, not the length of this write.
    if (f.bytes_written >= f.size || bytes_written_ - bytes_acked_ >= threshold) {
        bytes_acked_ = bytes_written_;
        s.ack = bytes_written_;
    }
    return s;
}

std::optional<uint64_t> IncomingTransfer::unacknowledged() {
    if (!receiving() || bytes_written_ <= bytes_acked_) return std::nullopt;
    // Marked as acknowledged here, so the caller has to send the returned value; asking again
    // gives nothing until more is written.
    bytes_acked_ = bytes_written_;
    return bytes_written_;
}

std::optional<IncomingTransfer::Placing> IncomingTransfer::placing(uint32_t file) const {
    // A file already placed yields nothing, which keeps it from being placed twice.
    if (finished_ || file >= files_.size() || files_[file].placed) return std::nullopt;
    const File& f = files_[file];
    return Placing{&f.temp_path, &f.path, &destination_, f.temp_opened};
}

bool IncomingTransfer::placed(uint32_t file) {
    if (file >= files_.size()) return false;
    files_[file].placed = true;
    // Must be called once per file: a second call for the same file would count it again and
    // report the transfer complete too early.
    files_done_ += 1;
    return files_done_ == files_.size();
}

TransferStep IncomingTransfer::finish(bool ok, std::string error, bool tell_sender) {
    TransferStep s;
    // If a cancel or a lost peer came first, a finish after the last placement returns an empty
    // step, and its success is neither sent nor reported.
    if (finished_) return s;
    finished_ = true;
    if (state_ != TransferState::Cancelled)
        state_ = ok ? TransferState::Completed : TransferState::Failed;
    // With `tell_sender`, RESULT (ok) goes out only from the event that won the finish, so a
    // cancel racing the last placement can never pair a sent success with a reported failure.
    if (tell_sender) s.messages.push_back(encode_result(id_, ok));
    s.finished = TransferOutcome{ok, false, state_, std::move(error)};
    return s;
}

TransferProgress IncomingTransfer::progress(Nanos now) {
    // Bytes count once written, files only once placed, so all bytes can be done while files_done
    // still lags behind.
    TransferProgress p = progress_of(sampler_, id_, peer_, state_, bytes_written_, total_size_,
                                     files_done_, files_, now);
    p.direction = 1;
    return p;
}

std::vector<std::string> IncomingTransfer::leftovers() const {
    std::vector<std::string> out;
    for (const auto& f : files_)
        if (f.temp_opened && !f.placed) out.push_back(f.temp_path);
    return out;
}

}  // namespace libvell
