#pragma once

// libvell's file-transfer service: offers, streams, verifies (SHA-256 per file) and places single
// files and whole directory trees between connected peers. A node Subsystem; its messages are
// frames of MessageType::FileTransfer.
//
// Threads: the node's network thread handles every message and the peer-disconnected event;
// sender threads read and send, writer threads write, verify and place, one maintenance thread
// ends unanswered offers and stalled transfers. Public operations may be called from any thread.
// Callbacks may run on any of these threads (or on a caller's thread inside reject/cancel),
// possibly at once for different transfers, always with no lock of the service held, so they may
// call back into the service. Set the callbacks before start(): the threads read them unlocked.
// Once stop() has returned no callback of the instance runs, not even from a thread that was
// finishing a transfer as stop() began: stop waits for calls under way on other threads (a stop
// from inside a callback does not wait for that call). Transfers dropped by stop never report,
// and an offer arriving after stop() and before the next start() is refused without a callback.
//
// Ids: a transfer is named on both ends by its sender's id, and the control messages (CANCEL,
// PAUSE, RESUME, and RESULT 0) name a transfer of either direction: they act on our outgoing and
// our incoming transfer of that id with that peer. So each instance numbers its transfers from a
// random start (never 0), and the two ends' ids do not meet in practice; ids counted from 1 on
// both ends would let a peer cancelling its own transfer 1 cancel ours as well.
//
// Locks: the transfers mutex guards both tables; each record has its own mutex. Only stop()
// nests (transfers mutex, then each outgoing record). The stats mutex is taken alone.
//
// Peer-supplied paths are never trusted: beside the relative-path check, a directory offer with a
// NUL, control character or backslash in a path is refused, and every component beneath the
// destination is opened without following symbolic links. Queued, unwritten data of one
// receiving transfer is capped (Config::max_queued_bytes); a sender passing it fails the transfer.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "p2p/node/peer_network.h"
#include "p2p/transfer/buffer_pool.h"
#include "p2p/transfer/callback_gate.h"
#include "p2p/transfer/hash_stage.h"
#include "p2p/transfer/progress_sampler.h"
#include "p2p/transfer/transfer_wire.h"
#include "vell/vell_crypto.h"

namespace libvell {

enum class TransferState : uint32_t {
    Offered = 0,
    Active = 1,
    Paused = 2,
    Completed = 3,
    Failed = 4,
    Cancelled = 5,
};

class FileTransfer final : public Subsystem {
  public:
    // Chunks a hashing stage may hold behind the reading or writing of one transfer.
    static constexpr size_t kHashAheadChunks = 8;

    struct Config {
        uint32_t chunk_size = 65536;
        uint32_t window_size = 4194304;
        uint32_t ack_step = 262144;
        uint32_t idle_timeout_sec = 60;
        uint32_t answer_timeout_sec = 300;
        uint32_t sender_threads = 4;
        uint32_t writer_threads = 4;
        bool verify_sha256 = true;
        std::string staging_dir = ".";
        // Most received bytes of one transfer waiting for the disk; 0: 64 MiB or twice the
        // window plus two chunks, whichever is more. An honest sender stays within its window.
        uint64_t max_queued_bytes = 0;
    };

    struct Offer {
        PeerId peer;
        uint64_t id = 0;
        std::string name;
        uint64_t total_size = 0;
        bool is_directory = false;
        std::vector<FileEntry> files;
    };

    struct Progress {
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

  private:
    struct Outgoing {
        uint64_t id = 0;
        PeerId peer;
        std::string name;
        std::string root_path;
        bool is_directory = false;
        std::vector<FileEntry> files;
        std::vector<std::string> source_paths;
        uint64_t total_size = 0;
        std::mutex mutex;
        std::condition_variable cv;
        uint64_t next_file = 0;
        uint64_t file_offset = 0;
        uint64_t bytes_sent = 0;
        uint64_t bytes_acked = 0;
        // bytes_sent plus the chunk being handed to the network: the most an ACK can claim,
        // since the ACK for a chunk may arrive before bytes_sent counts it.
        uint64_t bytes_handed = 0;
        uint32_t files_done = 0;
        TransferState state = TransferState::Offered;
        bool sending = false;
        bool finished = false;
        vell_sha256_ctx sha{};
        int64_t last_activity = 0;
        ProgressSampler sampler;
        uint64_t epoch = 0;  // of the callback gate when registered
    };

    struct IncomingFile {
        std::string path;
        uint64_t size = 0;
        std::string final_path;
        std::string temp_path;
        uint64_t bytes_queued = 0;
        uint64_t bytes_written = 0;
        bool temp_opened = false;
        bool placed = false;
    };

    struct WriteJob {
        uint32_t file_index = 0;
        uint64_t offset = 0;
        std::vector<uint8_t> data;
        bool is_file_end = false;
        std::array<uint8_t, 32> sha256{};
    };

    struct Incoming {
        uint64_t id = 0;
        PeerId peer;
        std::string name;
        bool is_directory = false;
        std::string destination;
        std::vector<IncomingFile> files;
        std::mutex mutex;
        uint64_t next_file = 0;
        uint64_t bytes_written = 0;
        uint64_t bytes_acked = 0;
        uint64_t bytes_unwritten = 0;
        uint32_t files_done = 0;
        TransferState state = TransferState::Offered;
        bool finished = false;
        int64_t last_activity = 0;
        ProgressSampler sampler;
        uint64_t epoch = 0;  // of the callback gate when registered
        std::deque<WriteJob> jobs;
        bool writer_scheduled = false;
        // Used by the one writer draining the record; no lock.
        int fd = -1;
        int64_t open_file = -1;
        int32_t hash_file = -1;
        vell_sha256_ctx sha{};
        // Chunk buffers back from the hashing stage, for the next chunks to arrive.
        BufferPool spare{2 * kHashAheadChunks};
        ~Incoming();
    };

    using OutgoingPtr = std::shared_ptr<Outgoing>;
    using IncomingPtr = std::shared_ptr<Incoming>;

    void send_bytes(const PeerId& peer, ByteView bytes);
    void send_simple(const PeerId& peer, MessageKind kind, uint64_t id);
    void send_complete(const PeerId& peer, uint64_t id, bool ok);

    OutgoingPtr find_outgoing(const PeerId& peer, uint64_t id);
    OutgoingPtr find_own_outgoing(uint64_t id);
    IncomingPtr find_incoming(const PeerId& peer, uint64_t id);
    void erase_incoming(const IncomingPtr& record);

    void walk(const std::string& dir, const std::string& prefix, Outgoing& out);
    uint64_t start_send(std::shared_ptr<Outgoing> record);
    void queue_send(uint64_t id);
    void run_send(const OutgoingPtr& record, HashStage& stage);
    void finish_outgoing(const OutgoingPtr& record, bool ok);
    void emit_progress(Outgoing& record);

    void handle_offer(const PeerId& peer, WireMessage& message);
    void handle_chunk(const PeerId& peer, uint64_t id, uint32_t index, uint64_t offset,
                      ByteView data);
    void handle_file_end(const PeerId& peer, uint64_t id, uint32_t index,
                         const std::array<uint8_t, 32>& digest);
    void fail_incoming(const IncomingPtr& record, const char* error);
    void schedule_writer(const IncomingPtr& record);
    void drain_writes(const IncomingPtr& record, HashStage& stage);
    void restart_hash(const IncomingPtr& record, HashStage& stage);
    void process_data(const IncomingPtr& record, WriteJob& job, HashStage& stage);
    void process_file_end(const IncomingPtr& record, WriteJob& job, HashStage& stage);
    // With `tell_sender`, RESULT (ok) goes out only once this call has won the finish, so a
    // cancel racing the last placement can never pair a sent success with a reported failure.
    void finish_incoming(const IncomingPtr& record, bool ok, const std::string& error,
                         bool tell_sender = false);
    void emit_progress(Incoming& record);
    void handle_peer_disconnected(const PeerId& peer);

    void worker_loop();
    void disk_worker_loop();
    void maintenance_loop();

    uint64_t queued_cap() const;

    Config config_;
    PeerNetwork* network_ = nullptr;
    std::atomic<bool> running_{false};
    CallbackGate gate_;
    std::atomic<uint64_t> next_id_;

    std::mutex transfers_mutex_;
    std::unordered_map<uint64_t, OutgoingPtr> outgoing_;
    std::map<PeerId, std::unordered_map<uint64_t, IncomingPtr>> incoming_;

    std::mutex send_queue_mutex_;
    std::condition_variable send_queue_cv_;
    std::deque<uint64_t> send_queue_;

    std::mutex writer_queue_mutex_;
    std::condition_variable writer_queue_cv_;
    std::deque<IncomingPtr> writer_queue_;

    std::mutex maintenance_mutex_;
    std::condition_variable maintenance_cv_;

    mutable std::mutex stats_mutex_;
    Stats stats_;

    std::vector<std::thread> threads_;
};

}  // namespace libvell
