#pragma once

// The two ends of one file transfer as state machines: an OutgoingTransfer offers, reads and
// sends, an IncomingTransfer checks, writes and places. A machine is handed the time and each
// event (a message of its peer, a local request, a finished disk job, a timer check) and answers
// with a TransferStep: the messages to send, whether to report progress, whether a sending thread
// is wanted, and the transfer's one outcome when the event ended it. It does no I/O, reads no
// clock and takes no lock; FileTransfer, the shell around them, serialises the calls to each
// machine, runs the disk jobs and carries the steps out.
//
// Times are steady-clock nanoseconds, so time-outs, pauses and races run on a virtual clock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/monotonic_clock.h"
#include "p2p/link/peer_id.h"
#include "p2p/transfer/progress_sampler.h"
#include "p2p/transfer/transfer_wire.h"

namespace libvell {

enum class TransferState : uint32_t {
    Offered = 0,
    Active = 1,
    Paused = 2,
    Completed = 3,
    Failed = 4,
    Cancelled = 5,
};

struct TransferProgress {
    uint64_t id = 0;
    PeerId peer;
    uint32_t direction = 0;  // 0 sending, 1 receiving
    uint32_t state = 0;      // a TransferState
    uint64_t bytes_done = 0;
    uint64_t total_bytes = 0;
    uint32_t files_done = 0;
    uint32_t file_count = 0;
    double rate_bps = 0;
    double average_bps = 0;
    int64_t elapsed_ms = 0;
    int64_t eta_ms = 0;
};

// How a transfer ended. A refusal ends an offer that was never accepted: reported to the caller,
// but neither counted nor logged as a transfer.
struct TransferOutcome {
    bool ok = false;
    bool refused = false;
    TransferState state = TransferState::Failed;
    std::string error;  // why a receive failed, when known
};

struct TransferStep {
    bool changed = false;                        // the event applied (for pause, resume, cancel)
    std::vector<std::vector<uint8_t>> messages;  // to the transfer's peer, in this order
    bool progress = false;                       // report progress
    bool send = false;                           // a sending thread should (re)start the data
    std::optional<TransferOutcome> finished;     // this event ended the transfer
    // Bytes written, to acknowledge with an ACK after the messages. Kept apart from them so the
    // steady stream of acknowledgements allocates nothing.
    std::optional<uint64_t> ack;
    // A file sent whole: its FILE_END, after the messages, kept apart for the same reason.
    struct FileEnd {
        uint32_t file = 0;
        std::array<uint8_t, 32> digest{};
    };
    std::optional<FileEnd> file_end;
};

// Whether a transfer in `state`, last active at `last`, has outlived its limit at `now`: an offer
// waits `answer_sec`, a transfer under way `idle_sec`; a pause never expires, nor does a limit 0.
bool transfer_expired(TransferState state, Nanos last, Nanos now, uint32_t answer_sec,
                      uint32_t idle_sec);

class OutgoingTransfer {
  public:
    // A piece of a file to read and send: `length` bytes at `offset` of file `file`. An empty
    // file comes as one piece of length 0. `last` ends the file.
    struct Piece {
        uint32_t file = 0;
        uint64_t offset = 0;
        size_t length = 0;
        bool last = false;
    };

    OutgoingTransfer(uint64_t id, const PeerId& peer, std::string name, std::string root_path,
                     bool is_directory, std::vector<FileEntry> files,
                     std::vector<std::string> sources, Nanos now);

    // The OFFER message; empty when a name does not fit the wire.
    std::optional<std::vector<uint8_t>> offer() const;

    // Messages of the peer.
    TransferStep on_answer(bool accepted, Nanos now);
    TransferStep on_ack(uint64_t bytes_written, Nanos now);
    TransferStep on_result(bool ok);
    TransferStep on_cancel();
    TransferStep on_pause();
    TransferStep on_resume(Nanos now);

    // Local requests; `changed` tells whether they applied.
    TransferStep cancel();
    TransferStep pause();
    TransferStep resume(Nanos now);
    // The connection went away.
    TransferStep lose_peer();
    // The service stops: the transfer goes without an outcome; nothing more is sent for it.
    void drop();

    bool expired(Nanos now, uint32_t answer_sec, uint32_t idle_sec) const;
    // Gives up on an expired transfer and tells the peer.
    TransferStep expire();

    // The data, driven by a sending thread: the next piece while the transfer is active (none
    // when paused, finished or every file has gone); `handing` before the piece's CHUNK goes out,
    // `sent` after it with the file's digest when the piece was its last (FILE_END follows).
    std::optional<Piece> next_piece(uint32_t chunk_size) const;
    void handing(size_t length);
    TransferStep sent(const Piece& piece, const uint8_t* digest, Nanos now);
    // A source file could not be opened or read: the transfer fails and the peer is told.
    TransferStep source_failed();
    // Whether the sender must wait for acknowledgements before sending more.
    bool window_full(uint32_t window_size) const;

    // What the receiver has confirmed: the bytes its acknowledgements cover and the files they
    // cover whole (all of them once it reported success). Bytes only handed to the network are
    // not progress: a receiver that stops reading holds them unconfirmed.
    TransferProgress progress(Nanos now);

    uint64_t id() const { return id_; }
    const PeerId& peer() const { return peer_; }
    const std::string& root_path() const { return root_path_; }
    const std::string& name() const { return name_; }
    bool is_directory() const { return is_directory_; }
    size_t file_count() const { return files_.size(); }
    uint64_t total_size() const { return total_size_; }
    const std::string& source(uint32_t file) const { return sources_[file]; }
    uint64_t file_size(uint32_t file) const { return files_[file].size; }
    TransferState state() const { return state_; }
    bool finished() const { return finished_; }
    bool active() const { return !finished_ && state_ == TransferState::Active; }
    uint64_t bytes_sent() const { return bytes_sent_; }
    uint64_t bytes_acked() const { return bytes_acked_; }

  private:
    TransferStep finish(bool ok);
    // Counts the files that the acknowledged bytes now cover whole.
    void confirm_files();

    uint64_t id_;
    PeerId peer_;
    std::string name_;
    std::string root_path_;
    bool is_directory_;
    std::vector<FileEntry> files_;
    std::vector<std::string> sources_;
    uint64_t total_size_ = 0;
    uint64_t next_file_ = 0;
    uint64_t file_offset_ = 0;
    uint64_t bytes_sent_ = 0;
    uint64_t bytes_acked_ = 0;
    // bytes_sent plus the chunk being handed to the network: the most an ACK can claim, since the
    // ACK for a chunk may arrive before bytes_sent counts it.
    uint64_t bytes_handed_ = 0;
    // Files the acknowledgements cover whole, and where the next file begins in the stream.
    uint32_t files_confirmed_ = 0;
    uint64_t confirmed_end_ = 0;
    TransferState state_ = TransferState::Offered;
    bool finished_ = false;
    Nanos last_activity_;
    ProgressSampler sampler_;
};

class IncomingTransfer {
  public:
    struct File {
        std::string path;
        uint64_t size = 0;
        std::string temp_path;
        uint64_t bytes_queued = 0;
        uint64_t bytes_written = 0;
        bool temp_opened = false;
        bool placed = false;
    };

    // Where a file's bytes are staged; `fresh` until its staging file was first opened. The
    // paths here and in Placing point into the machine: fixed once accepted, they may be read
    // without its lock for as long as it lives.
    struct Staging {
        const std::string* temp_path = nullptr;
        bool fresh = false;
    };

    // What placing a verified file needs.
    struct Placing {
        const std::string* temp_path = nullptr;
        const std::string* relative = nullptr;  // the manifest path
        const std::string* root = nullptr;      // the destination
        bool staged = false;  // a staging file exists (not so for a file without data)
    };

    // Whether a CHUNK or FILE_END goes on to the disk. Ignored: not (or no longer) wanted.
    enum class Verdict { Ignore, Queue, Fail };
    struct Check {
        Verdict verdict = Verdict::Ignore;
        const char* error = nullptr;  // with Fail
    };

    IncomingTransfer(uint64_t id, const PeerId& peer, std::string name, bool is_directory,
                     const std::vector<FileEntry>& files, Nanos now);

    // Local requests.
    TransferStep accept(const std::string& destination, const std::string& staging_dir, Nanos now);
    // Refuses an offer (ANSWER no, a refusal), or cancels a transfer under way.
    TransferStep reject();
    TransferStep cancel();
    TransferStep pause();
    TransferStep resume(Nanos now);

    // Messages of the peer. A CHUNK or FILE_END that passes is counted here; its disk job is the
    // shell's to queue.
    Check on_chunk(uint32_t file, uint64_t offset, size_t length, uint64_t max_unwritten,
                   Nanos now);
    Check on_file_end(uint32_t file);
    TransferStep on_result(bool ok);
    TransferStep on_cancel();
    TransferStep on_pause();
    TransferStep on_resume(Nanos now);
    TransferStep lose_peer();

    bool expired(Nanos now, uint32_t answer_sec, uint32_t idle_sec) const;
    bool offered() const { return !finished_ && state_ == TransferState::Offered; }
    // Gives up on an expired transfer: an unanswered offer is refused, a stalled one failed.
    TransferStep expire();

    // The disk jobs report back. `staging` is empty once the transfer has finished.
    std::optional<Staging> staging(uint32_t file) const;
    void staged(uint32_t file);
    TransferStep written(uint32_t file, size_t length, uint32_t window_size, uint32_t ack_step,
                         Nanos now);
    // What was written since the last ACK, to acknowledge now: the sender's progress counts
    // what this end has taken, also when no more data comes to reach the next acknowledgement
    // step. Empty when nothing is new or the transfer has finished.
    std::optional<uint64_t> unacknowledged();
    std::optional<Placing> placing(uint32_t file) const;
    // True once every file is placed: then the shell finishes the transfer, after reporting the
    // progress of the last file.
    bool placed(uint32_t file);
    // Ends the transfer; with `tell_sender` the peer hears the outcome (RESULT).
    TransferStep finish(bool ok, std::string error, bool tell_sender);

    TransferProgress progress(Nanos now);

    // Staging files made and not placed: what the shell removes when the transfer goes.
    std::vector<std::string> leftovers() const;

    uint64_t id() const { return id_; }
    const PeerId& peer() const { return peer_; }
    bool is_directory() const { return is_directory_; }
    const std::string& destination() const { return destination_; }
    TransferState state() const { return state_; }
    bool finished() const { return finished_; }
    bool has_files() const { return !files_.empty(); }
    uint64_t bytes_written() const { return bytes_written_; }
    uint64_t bytes_unwritten() const { return bytes_unwritten_; }

  private:
    bool receiving() const {
        return !finished_ && (state_ == TransferState::Active || state_ == TransferState::Paused);
    }

    uint64_t id_;
    PeerId peer_;
    std::string name_;
    bool is_directory_;
    std::string destination_;
    std::vector<File> files_;
    uint64_t total_size_ = 0;
    uint64_t next_file_ = 0;
    uint64_t bytes_written_ = 0;
    uint64_t bytes_acked_ = 0;
    uint64_t bytes_unwritten_ = 0;
    uint32_t files_done_ = 0;
    TransferState state_ = TransferState::Offered;
    bool finished_ = false;
    Nanos last_activity_;
    ProgressSampler sampler_;
};

}  // namespace libvell
