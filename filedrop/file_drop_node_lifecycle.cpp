#include "filedrop/file_drop_node.h"

#include "filedrop/wire_contract.h"
#include "platform/files/app_folders.h"
#include "vell/vell.h"

#include <atomic>
#include <filesystem>

namespace filedrop {

namespace {

std::atomic<uint32_t (*)()> abiSource{nullptr};
std::atomic<int32_t (*)(vell_node*)> startSource{nullptr};

uint32_t libraryAbi() {
    auto source = abiSource.load();
    return source ? source() : vell_abi();
}

// A returned library text, copied and released.
std::optional<std::string> takeText(char* text) {
    if (!text) return std::nullopt;
    std::string copy(text);
    vell_string_free(text);
    return copy;
}

void throwIfFailed(int32_t code) {
    if (auto error = FileDropError::fromCode(code)) throw *error;
}

// Incoming files are staged as "*.part" files; those a stopped run left behind belong to no
// transfer now, and are plain copies of recordings, so they go. Nothing else is touched.
void removeStagedParts(const std::filesystem::path& staging) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(staging, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0 &&
            entry.is_regular_file(ec) && !entry.is_symlink(ec))
            std::filesystem::remove(entry.path(), ec);
    }
}

}  // namespace

void FileDropNode::setAbiSourceForTest(uint32_t (*source)()) {
    abiSource.store(source);
}

void FileDropNode::setLibraryStartForTest(int32_t (*startNode)(vell_node*)) {
    startSource.store(startNode);
}

std::string FileDropNode::libraryVersion() {
    return vell_version_string();
}

void FileDropNode::setState(NodeState state) {
    state_ = std::move(state);
    changes_.notify();
}

void FileDropNode::failStart(vell_node* handle, const FileDropError& error) {
    bridge_.close();
    vell_destroy(handle);
    setState(NodeState::failed(error.caseName()));
    throw error;
}

void FileDropNode::registerCallbacks(vell_node* handle, bool receivesFiles) {
    throwIfFailed(vell_on_peer_connected(handle, &FileDropNode::onPeerConnected, this));
    throwIfFailed(vell_on_peer_disconnected(handle, &FileDropNode::onPeerDisconnected, this));
    throwIfFailed(vell_on_dial_failed(handle, &FileDropNode::onDialFailed, this));
    // Without an offer callback the library refuses each offer as it arrives and keeps nothing
    // of it: a peer's offers cannot pile up waiting for an answer that never comes.
    if (receivesFiles) throwIfFailed(vell_on_file_offer(handle, &FileDropNode::onFileOffer, this));
    throwIfFailed(vell_on_file_progress(handle, &FileDropNode::onFileProgress, this));
    throwIfFailed(vell_on_file_complete(handle, &FileDropNode::onFileComplete, this));
    // A manifest describes the files of an offer to come: a node that takes no offers has no
    // use for one, and without a handler the library drops it unread.
    if (receivesFiles)
        throwIfFailed(vell_on_json(handle, WireContract::manifestMessageType,
                                   &FileDropNode::onManifestJson, this));
    throwIfFailed(
        vell_on_json(handle, WireContract::selectMessageType, &FileDropNode::onSelectJson, this));
}

void FileDropNode::start(const FileDropConfig& config) {
    if (handle_) throw FileDropError::alreadyStarted();
    uint32_t major = (libraryAbi() >> 16) & 0xFF;
    if (major != expectedABIMajor) {
        setState(NodeState::failed("libvell ABI major " + std::to_string(major) + ", expected 2"));
        throw FileDropError::abiMismatch(expectedABIMajor, major);
    }
    setState(NodeState::starting());
    bridge_.open();

    // A folder that cannot be made is left to the library to report. The folders of received
    // files only where files are received.
    (void)platform::createPrivateDirectories(config.dataDir);
    if (config.receivesFiles) (void)platform::createPrivateDirectories(config.tempDir);
    removeStagedParts(config.tempDir);
    if (config.receivesFiles) (void)platform::createPrivateDirectories(config.downloadDir);

    const std::string dataDir = config.dataDir.string();
    vell_config_t settings;
    vell_config_default(&settings);
    settings.port = config.listenPort;
    settings.enable_listen = config.enableListen ? 1 : 0;
    settings.prefer_udp = config.preferredTransport == FileDropTransport::udp ? 1 : 0;
    settings.data_dir = dataDir.c_str();
    settings.protocol = config.protocol.c_str();
    vell_node_t* handle = vell_create_config(&settings);
    if (!handle) {
        setState(NodeState::failed("vell_create_config returned NULL"));
        throw FileDropError::internalError();
    }

    // Incoming files are staged in the private staging folder; every registration comes before
    // vell_start, which the library requires of peer and file callbacks.
    const std::string staging = config.tempDir.string();
    try {
        throwIfFailed(vell_enable_file_transfer(handle, staging.c_str()));
        throwIfFailed(vell_enable_json(handle));
        registerCallbacks(handle, config.receivesFiles);
        auto startNode = startSource.load();
        throwIfFailed(startNode ? startNode(handle) : vell_start(handle));
    } catch (const FileDropError& error) {
        failStart(handle, error);
    }

    handle_ = handle;
    listenPort_ = vell_listen_port(handle);
    peerId_ = takeText(vell_local_id(handle));
    std::string protocol = takeText(vell_protocol(handle)).value_or("?");
    setState(NodeState::running());
    std::string version = libraryVersion();
    log().info("started: peer %s on port %u, protocol %s, libvell %s",
               peerId_ ? peerId_->c_str() : "?", static_cast<unsigned>(listenPort_.value_or(0)),
               protocol.c_str(), version.c_str());
}

void FileDropNode::stop() {
    if (!handle_) return;
    vell_node_t* handle = handle_;
    handle_ = nullptr;
    bridge_.close();
    vell_stop(handle);
    vell_destroy(handle);
    peers_.clear();
    changes_.notify();
    offers_.clear();
    changes_.notify();
    transfers_.clear();
    changes_.notify();
    transferMeta_.clear();
    pendingManifests_.clear();
    peerId_.reset();
    listenPort_.reset();
    setState(NodeState::stopped());
    log().info("stopped");
}

}  // namespace filedrop
