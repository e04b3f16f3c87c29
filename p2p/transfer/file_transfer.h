#pragma once

// libvell's file-transfer service: offers, streams, verifies (SHA-256 per file) and places single
// files and whole directory trees between connected peers. A node Subsystem; its messages are
// frames of MessageType::FileTransfer.
//
// Shape: each transfer is a state machine (OutgoingTransfer or IncomingTransfer, see
// transfer_machine.h) that decides every message, time-out and outcome; this class is the shell
// around them. It owns the tables and the transfers' queues, feeds the machines the events and the
// time of Config::clock, runs their disk jobs (reading, writing, hashing, placing) and carries out
// the steps they return: messages, progress and callbacks, log lines. Reading and sending a
// transfer's data is a FileSender's (file_sender.h).
//
// Threads: the service owns none. The node's network thread handles every message and the
// peer-disconnected event. Reading and sending, writing and placing, and hashing run as slices on
// the service runtime's blocking pool (the node's; used without a node, a one-worker pool of its
// own), in its bulk lane, so that saves and look-ups never wait behind a whole transfer: a
// transfer's sending run is a slice at a time, which gives its worker up when the window is full
// and is queued again when an ACK opens it, and a receiving transfer's writes are drained a
// slice at a time as chunks arrive. A slice ends after kSliceBytes, and the next goes to the back
// of the pool's queue. Each transfer has a hashing stage (hash_stage.h) whose jobs run on the same
// lane: a sender's hashes what is sent, a writer's what is written, and the writer then verifies
// and places each file. Unanswered offers and stalled transfers are ended by a tick every 2 s on
// the runtime's ticker (the node's, on reactor 0; used without a node, a loop thread of its own),
// on the loop's clock. Public operations may be called from any thread. Callbacks may run on the
// pool's workers (or on a caller's thread inside reject/cancel), possibly at once for different
// transfers, always with no lock of the service held, so they may call back into the service. Set
// the callbacks before start(): the workers read them unlocked. Once stop() has returned no
// callback of the instance runs, not even from a slice that was finishing a transfer as stop()
// began, and, stopped from outside the service's slices, none of its slices: stop waits for calls
// and slices under way elsewhere. A stop from inside a callback on a slice waits for the calls
// under way but leaves the slices to end by themselves (none reports); the next stop() from
// outside, or the destructor, waits for them. Transfers dropped by stop never report, and an
// offer arriving after stop() and before the next start() is refused without a callback.
//
// Ids: a transfer is named on both ends by its sender's id, and the control messages (CANCEL,
// PAUSE, RESUME, and RESULT 0) name a transfer of either direction: they act on our outgoing and
// our incoming transfer of that id with that peer. So each instance numbers its transfers from a
// random start (never 0), and the two ends' ids do not meet in practice; ids counted from 1 on
// both ends would let a peer cancelling its own transfer 1 cancel ours as well.
//
// Locks: the transfers mutex guards both tables; each record has its own mutex, held for every
// call into its machine. Only stop() nests (transfers mutex, then each outgoing record). The
// stats mutex is taken alone.
//
// Peer-supplied paths are never trusted: beside the relative-path check, a directory offer with a
// NUL, control character or backslash in a path is refused, and every component beneath the
// destination is opened without following symbolic links. Queued, unwritten data of one
// receiving transfer is capped (Config::max_queued_bytes); a sender passing it fails the transfer.
// Offers waiting for an answer are bounded per peer and in all (Config::max_offers...), with a
// share of the bound in all kept for peers with none waiting; one past a bound, and every offer
// while on_offer is empty, is refused as it arrives: ANSWER no, nothing kept, no callback.
//
// A receiving transfer acknowledges what it has written at every tick when that grew since its
// last ACK: the sender's progress counts what this end has taken, also when the stream stops
// short of the next acknowledgement step.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/buffer_pool.h"
#include "p2p/base/chunk_memory.h"
#include "p2p/base/monotonic_clock.h"
#include "p2p/base/ring_deque.h"
#include "p2p/node/peer_network.h"
#include "p2p/node/service_runtime.h"
#include "p2p/transfer/callback_gate.h"
#include "p2p/transfer/file_sender.h"
#include "p2p/transfer/hash_stage.h"
#include "p2p/transfer/safe_place.h"
#include "p2p/transfer/transfer_machine.h"
#include "p2p/transfer/transfer_wire.h"
#include "vell/vell_crypto.h"

namespace libvell {

class FileTransfer final : public Subsystem {
  public:
    // Chunks a hashing stage may hold behind the reading or writing of one transfer.
    static constexpr size_t kHashAheadChunks = FileSender::kHashAheadChunks;
    static constexpr size_t kSpareChunks = 64 + 2 * kHashAheadChunks;
    // Bytes a slice reads and sends, or writes, before its worker goes back to the pool.
    static constexpr uint64_t kSliceBytes = 2u << 20;

    struct Config {
        uint32_t chunk_size = 65536;
        uint32_t window_size = 4194304;
        uint32_t ack_step = 262144;
        uint32_t idle_timeout_sec = 60;
        uint32_t answer_timeout_sec = 300;
        bool verify_sha256 = true;
        std::string staging_dir = ".";
        // Most received bytes of one transfer waiting for the disk; 0: 64 MiB or twice the
        // window plus two chunks, whichever is more. An honest sender stays within its window.
        uint64_t max_queued_bytes = 0;
        // Steady-clock nanoseconds for every time-out and progress figure; empty: the clock of the
        // loop the service runs on (a node's reactor 0, virtual in tests that give it one).
        Clock clock;
        // Offers waiting for an answer, from one peer and from all peers, and the memory they
        // hold (about their file lists): an offer past either bound is refused as it arrives.
        // Without these a peer could fill our memory with offers nobody answers for
        // answer_timeout_sec. Room for an honest sender's offers, and a folder of 100,000 files.
        uint32_t max_offers_per_peer = 16;
        uint64_t max_offer_bytes_per_peer = 16ull << 20;
        uint32_t max_offers = 256;
        uint64_t max_offer_bytes = 48ull << 20;
        // Of the bounds in all, a share kept for a peer with no offer waiting: a peer with one
        // waiting is refused once only the share is left. Offers from many fresh keys then
        // cannot keep out the first offer of a peer that has none waiting.
        uint32_t reserved_offers = 64;
        uint64_t reserved_offer_bytes = 16ull << 20;
    };

    struct Offer {
        PeerId peer;
        uint64_t id = 0;
        std::string name;
        uint64_t total_size = 0;
        bool is_directory = false;
        std::vector<FileEntry> files;
    };

    using Progress = TransferProgress;

    struct Stats {
        uint64_t bytes_sent = 0;
        uint64_t bytes_received = 0;
        uint64_t transfers_completed = 0;
        uint64_t transfers_failed = 0;
    };

    explicit FileTransfer(std::string staging_dir);
    explicit FileTransfer(Config config);
    ~FileTransfer() override;
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    void attach(NodeContext& context) override;
    void start() override;
    void stop() override;

    // 0 when refused (not a file or directory, or a name or path longer than 65,535 bytes).
    uint64_t send_file(const PeerId& peer, const std::string& path);
    uint64_t send_directory(const PeerId& peer, const std::string& path);
    void accept(const PeerId& peer, uint64_t id, const std::string& destination);
    // On an offer: answers no. On a transfer already under way: the same as cancel. One outcome
    // per transfer either way. An id with no live offer or transfer here is left alone.
    void reject(const PeerId& peer, uint64_t id);
    bool cancel(const PeerId& peer, uint64_t id);
    bool pause(const PeerId& peer, uint64_t id);
    bool resume(const PeerId& peer, uint64_t id);
    Stats stats() const;

    static bool is_safe_relative_path(const std::string& path);

    std::function<void(const Offer&)> on_offer;
    std::function<void(const Progress&)> on_progress;
    std::function<void(const PeerId&, uint64_t, bool, const std::string&)> on_complete;

    // The message handler, public so tests can feed bytes without a network.
    void on_message(const PeerId& peer, ByteView payload);
    // Ends unanswered offers and stalled transfers as of the clock. The runtime's ticker calls it
    // every kTickEvery; tests without a ticker call it themselves.
    void tick();
    static constexpr Nanos kTickEvery = from_seconds(2);

  private:
    // A transfer's machine with what the shell keeps beside it. The machine is used under the
    // record's mutex only.
    struct Outgoing : SendRecord {
        Outgoing(OutgoingTransfer m, uint64_t e) : SendRecord(std::move(m)), epoch(e) {}
        const uint64_t epoch;  // of the callback gate when registered
        // Under the mutex: whether a slice of the sending run is queued or running (busy), or
        // the run waits for an ACK to open the window (parked).
        enum class Sending { idle, busy, parked } sending = Sending::idle;
        // Used by the slice under way only; made by the first.
        std::unique_ptr<FileSender> sender;
    };
    // Where a sending run's chunks and steps go.
    class RunTarget;

    struct WriteJob {
        uint32_t file_index = 0;
        uint64_t offset = 0;
        ChunkBuffer data;
        bool is_file_end = false;
        std::array<uint8_t, 32> sha256{};
    };

    struct Incoming;
    // A file whose data is all written, waiting for the hashing stage's digest, then checked and
    // placed by the writer; or, as the slot after the last of those, the file being hashed.
    struct Hashing {
        vell_sha256_ctx sha{};
        uint32_t file = 0;
        uint64_t ticket = 0;
        bool closed = true;  // its staging file was closed without error
        std::array<uint8_t, 32> expected{};
        uint8_t digest[32] = {};
    };
    // Files the writer may run ahead of their digests.
    static constexpr size_t kHashingFiles = 16;

    struct Incoming {
        Incoming(IncomingTransfer m, uint64_t e) : machine(std::move(m)), epoch(e) {}
        ~Incoming();
        std::mutex mutex;
        IncomingTransfer machine;
        const uint64_t epoch;           // of the callback gate when registered
        RingDeque<WriteJob> jobs;       // keeps its slots: no allocation per chunk
        bool writer_scheduled = false;  // a writing slice is queued or running
        // Used by the one writing slice under way; no lock.
        int fd = -1;
        int64_t open_file = -1;
        int32_t hash_file = -1;
        // Files ended and not yet placed, oldest first: `hashing_count` slots from
        // `hashing_first`; the slot after them hashes `hash_file`. A writer lets the record go
        // only with none waiting.
        std::array<Hashing, kHashingFiles> hashing;
        size_t hashing_first = 0;
        size_t hashing_count = 0;
        // Chunk buffers back from the hashing stage, for the next chunks to arrive: as many as a
        // default window holds beside the hashing stage, so steady streaming allocates none.
        BasicBufferPool<ChunkBuffer> spare{kSpareChunks};
        // Where the last file was placed; used by whichever thread places the record's files.
        PlacedFolder placed_in;
        // The file being copied into place across file systems, a slice at a time, and its
        // index: the writer carries the copy on before anything else, and places no file after
        // it meanwhile. Given up (its copy removed) with the record, or once the transfer ends.
        PlacingCopy copy;
        uint32_t copy_file = 0;
        // Hashes what is written; made by the first writing slice. Declared after `spare`, so
        // that it stops recycling into it before it goes.
        std::unique_ptr<HashStage> stage;
        // Counted among the offers waiting for an answer, holding `held` bytes of their bound.
        // Under the transfers mutex.
        bool waiting = false;
        uint64_t held = 0;
    };

    using OutgoingPtr = std::shared_ptr<Outgoing>;
    using IncomingPtr = std::shared_ptr<Incoming>;

    int64_t now() const;
    void send_bytes(const PeerId& peer, ByteView bytes);

    // Carry out what a machine asked for: its messages, progress, a sending thread, its outcome.
    void carry_out(const OutgoingPtr& record, TransferStep step);
    void carry_out(const IncomingPtr& record, TransferStep step);
    template <typename Event>
    TransferStep step(const OutgoingPtr& record, Event&& event) {
        std::lock_guard l(record->mutex);
        return event(record->machine);
    }
    template <typename Event>
    TransferStep step(const IncomingPtr& record, Event&& event) {
        std::lock_guard l(record->mutex);
        return event(record->machine);
    }

    OutgoingPtr find_outgoing(const PeerId& peer, uint64_t id);
    OutgoingPtr find_own_outgoing(uint64_t id);
    IncomingPtr find_incoming(const PeerId& peer, uint64_t id);
    void erase_outgoing(const OutgoingPtr& record);
    void erase_incoming(const IncomingPtr& record);

    uint64_t start_send(const PeerId& peer, std::string name, std::string root_path,
                        bool is_directory, std::vector<FileEntry> files,
                        std::vector<std::string> sources);
    void queue_send(const OutgoingPtr& record);
    // Runs one slice of a transfer's sending run and decides what comes after it.
    void send_slice(const OutgoingPtr& record);
    // Queues a parked sending run again once something changed (an ACK, a pause, an outcome).
    void unpark(const OutgoingPtr& record);
    void report_outgoing(const OutgoingPtr& record, const TransferOutcome& outcome);
    void emit_progress(Outgoing& record);

    void handle_offer(const PeerId& peer, WireMessage& message);
    void handle_chunk(const PeerId& peer, uint64_t id, uint32_t index, uint64_t offset,
                      ByteView data);
    void handle_file_end(const PeerId& peer, uint64_t id, uint32_t index,
                         const std::array<uint8_t, 32>& digest);
    void fail_incoming(const IncomingPtr& record, const char* error);
    void finish_incoming(const IncomingPtr& record, bool ok, const std::string& error);
    void schedule_writer(const IncomingPtr& record);
    // The stage's digests are done while no slice writes: a slice comes back to place the files.
    void digests_done(const std::weak_ptr<Incoming>& record);
    HashStage& writer_stage(const IncomingPtr& record);
    // One writing slice: drains the record's jobs up to kSliceBytes.
    void drain_writes(const IncomingPtr& record);
    Hashing& current_hash(Incoming& record);
    void restart_hash(const IncomingPtr& record, HashStage& stage, uint32_t file);
    void process_data(const IncomingPtr& record, WriteJob& job, HashStage& stage);
    void process_file_end(const IncomingPtr& record, WriteJob& job, HashStage& stage);
    // Checks and places the files whose digests are done, in order, and frees their slots; with
    // `wait`, waits for every digest and places all of them. Stops at a file whose copy across
    // file systems it begins, or while one is under way.
    void settle_files(const IncomingPtr& record, HashStage& stage, bool wait);
    void place_verified(const IncomingPtr& record, const Hashing& file);
    // Carries the record's copy on within `budget`; false while it is still under way.
    bool carry_on_copy(const IncomingPtr& record, uint64_t& budget);
    // A file is in place: counted, told, and the transfer finished with the last.
    void file_placed(const IncomingPtr& record, uint32_t file);
    void report_incoming(const IncomingPtr& record, const TransferOutcome& outcome);
    void emit_progress(Incoming& record);
    // Both directions' progress, told through the callback gate.
    template <class Record>
    void emit_progress_of(Record& record);
    // The receive paths' one step: what `admit` (the machine's verdict, taken under the record's
    // lock) queues goes to the writer, which is scheduled if idle; a failed verdict fails the
    // transfer.
    template <class Admit>
    void admit_write(const IncomingPtr& record, WriteJob job, Admit admit);
    void handle_peer_disconnected(const PeerId& peer);

    // Queues a slice on the pool's bulk lane, run only while the service runs, marked as its
    // own; false when the pool takes no work (stopped).
    template <typename Slice>
    bool submit_slice(Slice slice) {
        std::shared_ptr<CallbackGate> gate = slices_;
        const uint64_t epoch = gate->epoch();
        return runtime_.pool().submit_bulk(
            [this, gate = std::move(gate), epoch, slice = std::move(slice)] {
                auto pass = gate->enter(epoch);
                if (!pass) return;
                const OwnSlice own(this);
                slice();
            });
    }
    // Hands a hashing stage's jobs to the same lane.
    HashStage::Submit hash_jobs();

    uint64_t queued_cap() const;

    // What an offer holds while it waits for an answer: its record and its file list.
    static uint64_t offer_footprint(const WireMessage& m);
    // Counts an offer among those waiting, unless that passes a bound: then false, and
    // `tell` says whether to log the refusal (the first past the bound since a release). Under
    // the transfers mutex.
    bool hold_offer(const PeerId& peer, uint64_t held, bool& tell);
    // The offer is answered or gone: its share of the bounds comes back. Under the transfers
    // mutex; once per record.
    void release_offer(Incoming& rec);

    Config config_;
    PeerNetwork* network_ = nullptr;
    std::atomic<bool> running_{false};
    CallbackGate gate_;
    std::atomic<uint64_t> next_id_;

    std::mutex transfers_mutex_;
    std::unordered_map<uint64_t, OutgoingPtr> outgoing_;
    std::map<PeerId, std::unordered_map<uint64_t, IncomingPtr>> incoming_;
    // Offers waiting for an answer, per peer (only peers with one) and in all; under the
    // transfers mutex. `told`: a refusal past the bound was logged since the last release.
    struct Waiting {
        uint32_t offers = 0;
        uint64_t bytes = 0;
        bool told = false;
    };
    std::map<PeerId, Waiting> waiting_;
    Waiting waiting_all_;

    // Lets the service's slices run; closed by stop, which waits for those under way. Shared
    // with the slices queued, which may outlive the service.
    std::shared_ptr<CallbackGate> slices_ = std::make_shared<CallbackGate>();

    // The loop, ticker and pool of the node, or of the service's own when used without one.
    ServiceRuntime runtime_{"vell-transfer"};
    std::atomic<ServiceTicker::Handle> ticking_{0};

    mutable std::mutex stats_mutex_;
    Stats stats_;

    // Marks the calling thread as running one of the service's slices while it lives.
    class OwnSlice {
      public:
        explicit OwnSlice(const FileTransfer* service);
        ~OwnSlice();
        OwnSlice(const OwnSlice&) = delete;
        OwnSlice& operator=(const OwnSlice&) = delete;

      private:
        const void* outer_;
    };
    // True inside one of the service's slices.
    bool on_own_thread() const;

    std::mutex lifecycle_mutex_;  // start and stop: the running flag
};

}  // namespace libvell
