// The receive path of typed JSON messages: any frame body from a peer, delivered to registered
// handlers of a few type names.
#include <cstddef>
#include <cstdint>

#include "p2p/base/logger.h"
#include "p2p/link/conn_state.h"
#include "p2p/node/message_json.h"

namespace {

// Runs each input through MessageJson as one message body, over a network that delivers nothing
// and discards what is sent. The network, bus, registry and message object are built on the first
// input and kept for later ones, so only the "pick" handler is renewed per input.
class NullNetwork : public libvell::PeerNetwork {
  public:
    const libvell::PeerId& local_id() const override { return id_; }
    uint16_t listen_port() const override { return 0; }
    uint8_t transports() const override { return 0; }
    const std::string& protocol() const override { return protocol_; }
    void connect(const libvell::Address&) override {}
    bool send(const libvell::PeerId&, libvell::MessageType, libvell::ByteView) override {
        return true;
    }
    bool broadcast(libvell::MessageType, libvell::ByteView) override { return true; }
    std::vector<libvell::PeerId> connected_peers() const override { return {}; }
    std::vector<libvell::PeerInfo> peers() const override { return {}; }
    // Drops the handler, so no frame can arrive through this network; the entry point calls
    // on_typed directly instead.
    void on_message(libvell::MessageType,
                    std::function<void(const libvell::Peer&, libvell::ByteView)>) override {}
    void on_peer_connected(std::function<void(const libvell::Peer&)>) override {}
    void on_peer_disconnected(
        std::function<void(const libvell::PeerId&, libvell::CloseReason)>) override {}
    void on_dial_failed(std::function<void(const libvell::Address&)>) override {}
    void on_peer_writable(std::function<void(const libvell::Peer&)>) override {}
    bool peer_writable(const libvell::PeerId&) const override { return false; }

  private:
    libvell::PeerId id_;
    std::string protocol_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NullNetwork network;
    static libvell::EventBus bus;
    static libvell::ServiceRegistry registry;
    // The initialiser runs once, on the first input. The object is never deleted, and its context
    // points only at statics that persist between inputs.
    static libvell::MessageJson* json = [] {
        libvell::Logger::getInstance().set_min_level(libvell::LogLevel::ERROR);
        auto* j = new libvell::MessageJson();
        libvell::NodeContext ctx{&network, &bus, &registry};
        j->attach(ctx);
        for (const char* type : {"manifest", "select", ""})
            j->on(type,
                  [](const libvell::PeerId&, const libvell::Json& body) { (void)body.dump(-1); });
        return j;
    }();
    // An earlier input may have used up the one-shot handler, so it is registered again each time.
    json->once("pick",
               [](const libvell::PeerId&, const libvell::Json& body) { (void)body.size(); });
    json->on_typed(libvell::PeerId{}, libvell::ByteView(data, size));
    // Clears the handler if the input did not trigger it, so the next input starts without a
    // leftover.
    json->off("pick");
    return 0;
}
