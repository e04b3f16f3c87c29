#pragma once

// The sending half of the file-transfer service: what a sending run does with an outgoing
// transfer whose machine wants its data sent. A run reads each piece the machine names into a
// pooled buffer behind its CHUNK header, sends it and hands it to the hashing stage; a file's
// FILE_END goes out with its digest once its last piece has gone. Small files after the one being
// sent are read whole and hashed ahead, so that their FILE_ENDs do not wait for their digests. A
// run ends when the machine names no piece (done, paused, finished), when a source file fails
// (the transfer with it), or soon after its target stops running.
//
// A run goes in slices, each a short job on a pool worker: a slice ends when the window is full
// (the service runs the next one once an ACK opens it), when it has sent its budget of bytes (the
// next goes to the back of the pool's queue), or with the run. Nothing in a slice waits for the
// network; it waits only for the hashing stage, which it helps (see hash_stage.h), for at most
// a few chunks' worth.
//
// A FileSender belongs to one transfer, whose runs and slices never overlap (the service marks a
// record as being sent); it keeps the run between slices. The record's machine is used under its
// mutex only, and never while a call into the target is under way, so the target may take the
// record's lock and call into the machine (a pause, an ACK).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "p2p/base/byte_view.h"
#include "p2p/transfer/hash_stage.h"
#include "p2p/transfer/transfer_machine.h"
#include "vell/vell_crypto.h"

namespace libvell {

// An outgoing transfer as a sending run sees it.
struct SendRecord {
    explicit SendRecord(OutgoingTransfer m) : machine(std::move(m)) {}
    std::mutex mutex;
    OutgoingTransfer machine;
    // Between two runs of the same file (a pause): the digest of its first `sha_bytes` bytes, so
    // the next run goes on from there without hashing them again. Used by the running sender.
    vell_sha256_ctx sha{};
    int64_t sha_file = -1;
    uint64_t sha_bytes = 0;
};

// Where a run's output goes, and what it asks of the service around it.
class SendTarget {
  public:
    virtual ~SendTarget() = default;
    // False once the service stops: the run ends at the next piece.
    virtual bool running() const = 0;
    virtual Nanos now() const = 0;
    // One CHUNK message (header and data) to the transfer's peer.
    virtual void send(ByteView message) = 0;
    // Bytes of one piece handed to the network, for the service's figures.
    virtual void count_sent(size_t bytes) = 0;
    // Carries out a step of the machine: its messages, the FILE_END, progress, the outcome.
    virtual void carry_out(TransferStep step) = 0;
};

class FileSender {
  public:
    // Chunks a hashing stage may hold behind the reading or writing of one transfer.
    static constexpr size_t kHashAheadChunks = 16;
    // A file of at most this many chunks is read whole, and hashed, while the one before it is
    // still being sent, so that its FILE_END does not wait for its digest.
    static constexpr size_t kReadAheadChunks = 4;
    // Files a run holds at once: the one being sent and those read ahead of it.
    static constexpr size_t kAheadFiles = 3;

    enum class Slice {
        more,         // the budget is spent: the run goes on in the next slice
        window_full,  // `window_size` bytes are unacknowledged
        ended,        // the run is over (see above); a later one starts afresh
    };

    // A chunk size of 0 counts as 1. `hash_on` hands the hashing stage's jobs to workers (see
    // hash_stage.h); empty, the slices hash what they send themselves.
    FileSender(uint32_t chunk_size, uint32_t window_size, HashStage::Submit hash_on = {});
    ~FileSender();
    FileSender(const FileSender&) = delete;
    FileSender& operator=(const FileSender&) = delete;

    // Sends the record's data until `budget` bytes have gone, the window is full or the run ends.
    // Every slice of a run is given the same record.
    Slice run(SendRecord& record, SendTarget& target, uint64_t budget = UINT64_MAX);

  private:
    class Run;

    const uint32_t chunk_size_;
    const uint32_t window_size_;
    // Declared before the stage: the stage, going first, stops recycling into the run's buffers.
    std::unique_ptr<Run> run_;
    HashStage stage_;
};

}  // namespace libvell
