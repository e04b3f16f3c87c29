#pragma once

#include "app/send/connection_code.h"
#include "app/send/send_types.h"
#include "filedrop/file_drop_node.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bv {

// What sending needs of the file-drop node: the application's FileDropNode behind
// FileDropSendNode, a fake in tests. Main thread only; operations throw FileDropError.
class SendNode {
  public:
    // The node's events that sending follows, on the main thread.
    class Events {
      public:
        virtual ~Events() = default;
        virtual void peerConnected(const std::string& peerId) = 0;
        virtual void peerDisconnected(const std::string& peerId, filedrop::Disconnection how) = 0;
        virtual void transferProgressed(const filedrop::Transfer& transfer) = 0;
        virtual void transferFinished(uint64_t transferId, const std::string& peerId,
                                      bool success) = 0;
        virtual void selectionReceived(const filedrop::Selection& selection,
                                       const std::string& from) = 0;
        // A connect() to `host` and `port` was given up without a peer.
        virtual void dialFailed(const std::string& host, uint16_t port, DialEnd end) = 0;
    };

    virtual ~SendNode() = default;

    virtual filedrop::NodeState state() const = 0;
    virtual void start(const filedrop::FileDropConfig& config) = 0;
    // The connected peers' ids, in the node's order.
    virtual std::vector<std::string> peerIds() const = 0;
    // The host text and port this node dialled for the peer's connection; nothing for a
    // connection it did not dial (or an unknown peer).
    virtual std::optional<HostPort> dialedAddress(const std::string& peerId) const = 0;
    // Whether the peer is connected now, also when the event of its loss is still on its way.
    virtual bool isConnected(const std::string& peerId) const = 0;
    virtual void connect(const std::string& host, uint16_t port) = 0;
    virtual void sendManifest(const std::string& peerId,
                              const std::vector<std::pair<std::string, uint64_t>>& files,
                              const std::optional<std::vector<std::string>>& hashes,
                              const std::string& displayName) = 0;
    virtual uint64_t send(const std::filesystem::path& path, const std::string& peerId) = 0;
    virtual void cancel(uint64_t transferId, const std::string& peerId) = 0;
    // Held weakly.
    virtual void setEvents(std::weak_ptr<Events> events) = 0;
};

// The application's node as a SendNode. Makes itself the node's delegate.
class FileDropSendNode final : public SendNode {
  public:
    explicit FileDropSendNode(std::shared_ptr<filedrop::FileDropNode> node);

    filedrop::FileDropNode& node() { return *node_; }

    filedrop::NodeState state() const override;
    void start(const filedrop::FileDropConfig& config) override;
    std::vector<std::string> peerIds() const override;
    std::optional<HostPort> dialedAddress(const std::string& peerId) const override;
    bool isConnected(const std::string& peerId) const override;
    void connect(const std::string& host, uint16_t port) override;
    void sendManifest(const std::string& peerId,
                      const std::vector<std::pair<std::string, uint64_t>>& files,
                      const std::optional<std::vector<std::string>>& hashes,
                      const std::string& displayName) override;
    uint64_t send(const std::filesystem::path& path, const std::string& peerId) override;
    void cancel(uint64_t transferId, const std::string& peerId) override;
    void setEvents(std::weak_ptr<Events> events) override;

  private:
    class Delegate;
    std::shared_ptr<filedrop::FileDropNode> node_;
    std::shared_ptr<Delegate> delegate_;
};

}  // namespace bv
