#pragma once

// The plain values that cross the file-drop module's boundary: the node's configuration, the
// connected peers, incoming offers, transfers, the node state and the module's error, plus
// the translations from the library's numeric codes.
//
// All are values: copied, compared by content, no threads of their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace filedrop {

enum class FileDropTransport { tcp, udp, relay };

// The flat interface's transport number by position; anything else (-1 for an unknown peer
// included) is no transport.
std::optional<FileDropTransport> transportFromNumber(int32_t number);
// "tcp", "udp", "relay".
const char* transportName(FileDropTransport transport);

struct FileDropConfig {
    std::string displayName;
    std::string protocol;
    std::filesystem::path dataDir;
    std::filesystem::path downloadDir;
    std::filesystem::path tempDir;
    uint16_t listenPort = 0;
    bool enableListen = false;
    FileDropTransport preferredTransport = FileDropTransport::tcp;
    // Whether the node takes offers of files. A node that takes none has every offer refused
    // by the library as it arrives (nothing is kept, listed or told), and makes neither
    // downloadDir nor tempDir.
    bool receivesFiles = true;

    FileDropConfig() = default;
    FileDropConfig(std::string displayName, std::filesystem::path dataDir,
                   std::filesystem::path downloadDir, std::filesystem::path tempDir,
                   std::string protocol, uint16_t listenPort, bool enableListen,
                   FileDropTransport preferredTransport);

    struct Directories {
        std::filesystem::path dataDir;
        std::filesystem::path downloadDir;
        std::filesystem::path tempDir;
        bool operator==(const Directories&) const = default;
    };
    struct DirectoriesResult {
        Directories directories;
        std::error_code error;  // the first failing step's error; directories are then unset
        bool ok() const { return !error; }
    };
    // The standard folders for `name`:
    //   dataDir     = $XDG_DATA_HOME/<name>            (the user's data folder), made here
    //                 (mode 0700, with its parents);
    //   downloadDir = $XDG_DOWNLOAD_DIR, else ~/Downloads;
    //   tempDir     = $XDG_CACHE_HOME (else ~/.cache)/<name>/incoming. Incoming files are
    //                 staged there, on disk, never under the shared /tmp nor the small
    //                 in-memory runtime folder; what a stopped run left there is removed at start.
    // The last two serve only received files: named here, made (0700) by a node that receives
    // files as it starts, so that an application that never receives makes no folder for them.
    // An existing folder is no error; a failure ends the call.
    static DirectoriesResult defaultDirectories(const std::string& name);

    bool operator==(const FileDropConfig&) const = default;
};

// Wall-clock time of a connection (shown to the user, never used for durations).
using WallTime = std::chrono::system_clock::time_point;

struct Peer {
    std::string id;
    std::optional<FileDropTransport> transport;
    WallTime connectedAt;

    Peer() = default;
    Peer(std::string id, std::optional<FileDropTransport> transport, WallTime connectedAt)
        : id(std::move(id)), transport(transport), connectedAt(connectedAt) {}
    bool operator==(const Peer&) const = default;
};

struct Offer {
    uint64_t id = 0;
    std::string peerId;
    std::string name;
    uint64_t size = 0;
    bool isDirectory = false;
    std::optional<int64_t> fileCount;
    std::optional<std::vector<std::string>> fileNames;
    std::optional<std::vector<uint64_t>> fileSizes;
    std::optional<std::vector<std::string>> fileHashes;
    std::optional<std::string> senderName;

    bool operator==(const Offer&) const = default;
};

enum class Direction { send, receive };

enum class TransferStatus { pending, active, paused, completed, failed, cancelled };

// The library's transfer state number: 0 offered (pending) ... 5 cancelled; anything else active.
TransferStatus transferStatusFromState(int32_t state);
// completed, failed and cancelled: nothing moves a transfer out of these.
bool isFinal(TransferStatus status);

struct Transfer {
    uint64_t id = 0;
    std::string peerId;
    std::string name;
    Direction direction = Direction::send;
    uint64_t bytesTransferred = 0;
    uint64_t totalBytes = 0;
    TransferStatus status = TransferStatus::pending;

    // bytesTransferred / totalBytes capped at 1; with no total, 1 once completed, else 0.
    double fractionCompleted() const;
    bool operator==(const Transfer&) const = default;
};

struct NodeState {
    enum class Kind { stopped, starting, running, failed };
    Kind kind = Kind::stopped;
    std::string message;  // only for failed

    static NodeState stopped() { return {Kind::stopped, {}}; }
    static NodeState starting() { return {Kind::starting, {}}; }
    static NodeState running() { return {Kind::running, {}}; }
    static NodeState failed(std::string message) { return {Kind::failed, std::move(message)}; }
    bool operator==(const NodeState& other) const {
        return kind == other.kind && (kind != Kind::failed || message == other.message);
    }
};

// The module's error. Thrown; what() is the user-facing description.
class FileDropError : public std::exception {
  public:
    enum class Code {
        sendFailed,
        abiMismatch,
        unsupported,
        invalidArgument,
        notStarted,
        alreadyStarted,
        notEnabled,
        noSuchPeer,
        bindFailed,
        internalError,
    };

    static FileDropError sendFailed(std::string detail) {
        return FileDropError(Code::sendFailed, std::move(detail));
    }
    static FileDropError abiMismatch(uint32_t expected, uint32_t actual);
    static FileDropError unsupported(std::string detail) {
        return FileDropError(Code::unsupported, std::move(detail));
    }
    static FileDropError invalidArgument() { return FileDropError(Code::invalidArgument); }
    static FileDropError notStarted() { return FileDropError(Code::notStarted); }
    static FileDropError alreadyStarted() { return FileDropError(Code::alreadyStarted); }
    static FileDropError notEnabled() { return FileDropError(Code::notEnabled); }
    static FileDropError noSuchPeer() { return FileDropError(Code::noSuchPeer); }
    static FileDropError bindFailed() { return FileDropError(Code::bindFailed); }
    static FileDropError internalError() { return FileDropError(Code::internalError); }

    // The translation of a library result code: 0 none; 1 invalidArgument; 2 notStarted;
    // 3 alreadyStarted; 4 notEnabled; 5 noSuchPeer; 6 bindFailed; 7 and above (as unsigned)
    // internalError.
    static std::optional<FileDropError> fromCode(int32_t code);

    Code code() const { return code_; }
    const std::string& detail() const { return detail_; }
    uint32_t expected() const { return expected_; }
    uint32_t actual() const { return actual_; }
    // The case's name, as a failed node state shows it ("bindFailed", "notEnabled", ...).
    const char* caseName() const;
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const FileDropError& other) const {
        return code_ == other.code_ && detail_ == other.detail_ && expected_ == other.expected_ &&
               actual_ == other.actual_;
    }

  private:
    explicit FileDropError(Code code, std::string detail = {}, uint32_t expected = 0,
                           uint32_t actual = 0);

    Code code_;
    std::string detail_;
    uint32_t expected_ = 0;
    uint32_t actual_ = 0;
    std::string description_;
};

// The text shown and logged for a peer's close reason; codes the module does not know give the
// library's own name for them ("VELL_CLOSE_UNKNOWN").
std::string closeReasonText(int32_t code);

}  // namespace filedrop
