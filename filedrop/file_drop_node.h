#pragma once

#include "filedrop/callback_bridge.h"
#include "filedrop/file_drop_types.h"
#include "filedrop/manifest.h"
#include "filedrop/peer_name.h"
#include "platform/system/system_log.h"
#include "platform/threads/observable.h"
#include "platform/threads/scheduler.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct vell_node;

namespace filedrop {

class FileDropNode;

// How a connect() that produced no peer ended.
enum class DialFailure {
    nothingAccepted,  // refused, unreachable or unanswered on every transport
    silent,           // something accepted the connection, then never finished the handshake
    notUnderstood,    // something answered, but not with this protocol's handshake
    closed,           // something accepted the connection and closed it
};

// How a connected peer's connection ended.
enum class Disconnection {
    closed,  // the peer closed or reset it
    silent,  // the peer went quiet, or stopped reading what this node sent
    other,   // this node ended it: a stop, a protocol error, a duplicate, a limit
};

// Hears of the node's events. Every call on the main thread, with the node first. The node
// holds its delegate weakly.
class FileDropNodeDelegate {
  public:
    virtual ~FileDropNodeDelegate() = default;
    virtual void peerConnected(FileDropNode& node, const Peer& peer) = 0;
    virtual void peerDisconnected(FileDropNode& node, const std::string& peerId,
                                  const std::string& reason, Disconnection how) = 0;
    virtual void offerReceived(FileDropNode& node, const Offer& offer) = 0;
    virtual void transferProgressed(FileDropNode& node, const Transfer& transfer) = 0;
    virtual void transferFinished(FileDropNode& node, uint64_t transferId,
                                  const std::string& peerId, bool success,
                                  const std::optional<std::string>& message) = 0;
    virtual void selectionReceived(FileDropNode& node, const Selection& selection,
                                   const std::string& from) = 0;
    // A connect() to `host` and `port` (as passed) was given up.
    virtual void dialFailed(FileDropNode&, const std::string& host, uint16_t port,
                            DialFailure failure) {
        (void)host, (void)port, (void)failure;
    }
};

// The application's one owner of a library node, and the published state that the node's
// events build: connected peers, transfers, incoming offers.
//
// Threads: a main-thread model; every member on the main thread, except the library entry
// points below, which run on library threads and touch nothing but the bridge before they
// queue one main-thread job each, in the order raised. A queued job holds the node strongly;
// it runs its handler only if the bridge is still in the generation that admitted it, so no
// event of a stopped library node reaches the lists or the delegate.
// Ownership: always held by a shared_ptr (make with create()).
// Observation: changes() notifies after every change of state, peers, transfers or offers.
class FileDropNode : public std::enable_shared_from_this<FileDropNode> {
  public:
    static std::shared_ptr<FileDropNode> create(platform::Scheduler& mainThread);
    ~FileDropNode();
    FileDropNode(const FileDropNode&) = delete;
    FileDropNode& operator=(const FileDropNode&) = delete;

    const NodeState& state() const { return state_; }
    const std::vector<Peer>& peers() const { return peers_; }
    const std::vector<Transfer>& transfers() const { return transfers_; }
    const std::vector<Offer>& offers() const { return offers_; }
    const std::optional<std::string>& peerId() const { return peerId_; }
    const std::optional<uint16_t>& listenPort() const { return listenPort_; }
    // The host text and port connect() was given for the peer's current connection; nothing for
    // a connection this node did not dial, an unknown peer, or a stopped node.
    std::optional<std::pair<std::string, uint16_t>> dialedAddress(const std::string& peerId) const;
    // Whether the library holds a connection to the peer now: unlike peers(), which follows the
    // events on the main thread, this also knows of a loss whose event is still on its way.
    bool isConnected(const std::string& peerId) const;
    platform::Observable& changes() { return changes_; }

    void setDelegate(std::weak_ptr<FileDropNodeDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

    static constexpr uint32_t expectedABIMajor = 2;
    // The library's version text, read each time.
    static std::string libraryVersion();

    // Starts a new library node from `config` (dials only when enableListen is false). Throws
    // FileDropError: alreadyStarted while running; abiMismatch when the library's ABI major is
    // not 2 (state failed, nothing else touched); internalError when no node could be made;
    // the mapped code when enabling, registering or starting fails (state failed with the
    // error's case name, the library node destroyed).
    void start(const FileDropConfig& config);
    // Closes the bridge, then stops and destroys the library node; empties the lists without
    // telling the delegate. Nothing when not running.
    void stop();

    // Operations; each throws notStarted without a library node and the mapped code of a
    // refused call. connect only starts a dial: success shows later in peers().
    void connect(const std::string& host, uint16_t port);
    // Always throws unsupported: the library has no per-peer disconnect.
    void disconnect(const std::string& peerId);
    // Builds and writes the manifest first (its encoding error comes before notStarted).
    void sendManifest(const std::string& peerId,
                      const std::vector<std::pair<std::string, uint64_t>>& files,
                      const std::optional<std::vector<std::string>>& hashes,
                      const std::optional<std::string>& displayName);
    void sendManifest(const std::string& peerId, const std::string& jsonText);
    void sendSelection(const std::string& peerId, uint64_t transferId,
                       const std::vector<std::string>& names);
    // Offers a file, or a whole folder, to a connected peer and lists it as a pending send.
    // Throws sendFailed when nothing is at `path` or the library refuses the offer.
    uint64_t send(const std::filesystem::path& path, const std::string& peerId);
    // Accepts an incoming offer into `destination` (the file's own path, or the folder that
    // receives a folder offer). Throws invalidArgument for an offer whose name is not a safe
    // relative name: callers build destinations from it.
    void accept(const Offer& offer, const std::filesystem::path& destination);
    void reject(const Offer& offer);
    // The outcome arrives as a completion event, after this returns.
    void cancel(uint64_t transferId, const std::string& peerId);
    // The library sends no progress report for a pause or a resume unless a chunk happens to
    // move at that moment (a sender waiting for acknowledgements moves none), so a successful
    // call sets the listed transfer's status itself; later reports and the completion follow.
    void pause(uint64_t transferId, const std::string& peerId);
    void resume(uint64_t transferId, const std::string& peerId);

    // Test seam: where start() reads the library's ABI number (vell_abi when null).
    static void setAbiSourceForTest(uint32_t (*source)());
    // Test seam: what start() calls in place of vell_start (vell_start when null).
    static void setLibraryStartForTest(int32_t (*startNode)(vell_node*));
    CallbackBridge& bridge() { return bridge_; }

    // Library entry points (C calling convention of the flat interface's callbacks; `user` is
    // the node). Any thread.
    static void onPeerConnected(void* user, const char* peerId);
    static void onPeerDisconnected(void* user, const char* peerId, int reason);
    static void onDialFailed(void* user, const char* host, uint16_t port, int reason);
    static void onFileOffer(void* user, const char* peerId, uint64_t transferId, const char* name,
                            uint64_t size, int isDirectory);
    static void onFileProgress(void* user, uint64_t transferId, const char* peerId, uint64_t done,
                               uint64_t total, int state);
    static void onFileComplete(void* user, uint64_t transferId, const char* peerId, int ok,
                               const char* message);
    static void onManifestJson(void* user, const char* peerId, const char* json);
    static void onSelectJson(void* user, const char* peerId, const char* json);

    // Main-thread handlers: what each library event does to the published state.
    void handlePeerConnected(const std::string& peerId);
    void handlePeerDisconnected(const std::string& peerId, int32_t reason);
    void handleDialFailed(const std::string& host, uint16_t port, int32_t reason);
    void handleManifest(const std::string& peerId, const std::string& text);
    // An offer whose name is not a safe relative name (isSafePeerName) is refused through the
    // library and never listed; its peer's pending manifest goes with it.
    void handleOffer(const std::string& peerId, uint64_t id, const std::string& name, uint64_t size,
                     bool isDirectory);
    // A report for a transfer already completed, failed or cancelled changes nothing: late
    // reports from the library's other threads must not turn a finished transfer back.
    void handleProgress(uint64_t id, const std::string& peerId, uint64_t done, uint64_t total,
                        TransferStatus status);
    void handleCompletion(uint64_t id, const std::string& peerId, bool success,
                          const std::optional<std::string>& message);
    void handleSelection(const std::string& peerId, const std::string& text);
    // Updates the first transfer with this id and peer (a total of 0 keeps the known total), or
    // appends one named from transferMeta. Returns the stored value.
    Transfer upsertTransfer(uint64_t id, const std::string& peerId, uint64_t done, uint64_t total,
                            TransferStatus status);

    // The node's log channel: info lines of fixed formats.
    static const platform::SystemLog& log();

  private:
    struct TransferMeta {
        std::string peerId;
        std::string name;
        Direction direction = Direction::receive;
    };

    explicit FileDropNode(platform::Scheduler& mainThread);
    // Queues `work` for the main thread in the given bridge generation.
    void queue(uint64_t generation, std::function<void(FileDropNode&)> work);
    // Publishes the progress report that the bridge held back, after the throttle's interval.
    void flushHeldProgress(uint64_t generation, uint64_t transferId, const char* peerId);
    std::shared_ptr<FileDropNodeDelegate> delegate() const { return delegate_.lock(); }
    // The seven library registrations, in the order start() makes them (five for a node that
    // receives no files: no offer callback and no manifest handler); throws the mapped code.
    void registerCallbacks(vell_node* handle, bool receivesFiles);
    // An offer whose name could lead a path out of its destination is answered no at once.
    void refuseOffer(const std::string& peerId, uint64_t id);
    // Sets the status of a listed transfer that has not ended.
    void markTransfer(uint64_t id, const std::string& peerId, TransferStatus status);
    void setState(NodeState state);
    [[noreturn]] void failStart(vell_node* handle, const FileDropError& error);

    platform::Scheduler& mainThread_;
    platform::Observable changes_;

    NodeState state_ = NodeState::stopped();
    std::vector<Peer> peers_;
    std::vector<Transfer> transfers_;
    std::vector<Offer> offers_;
    std::optional<std::string> peerId_;
    std::optional<uint16_t> listenPort_;
    std::weak_ptr<FileDropNodeDelegate> delegate_;
    vell_node* handle_ = nullptr;
    CallbackBridge bridge_;
    std::map<uint64_t, TransferMeta> transferMeta_;
    std::map<std::string, Manifest> pendingManifests_;
};

}  // namespace filedrop
