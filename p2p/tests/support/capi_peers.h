#pragma once

// Small helpers for tests that drive nodes through the flat interface.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "p2p/base/byte_order.h"
#include "vell/vell.h"

namespace libvell::testing {

// A JSON message's payload as a peer sends it: the type's length (16 bits, big-endian), the
// type, then the body.
inline std::vector<uint8_t> json_frame(const std::string& type, const std::string& body) {
    std::vector<uint8_t> out;
    append_u16_be(out, static_cast<uint16_t>(type.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The node's own id as text.
inline std::string node_id(vell_node_t* node) {
    char* text = vell_local_id(node);
    std::string id = text;
    vell_string_free(text);
    return id;
}

// Counts peer-connected callbacks for one peer; pass `&PeerConnectedCounter::on` and the
// counter to vell_on_peer_connected.
struct PeerConnectedCounter {
    std::mutex m;
    std::string peer;
    int count = 0;
    static void on(void* user, const char* peer_id) {
        auto* c = static_cast<PeerConnectedCounter*>(user);
        std::lock_guard lock(c->m);
        if (c->peer == peer_id) ++c->count;
    }
    // The peer to count; callbacks for other peers may already be running.
    void expect(std::string id) {
        std::lock_guard lock(m);
        peer = std::move(id);
    }
    int get() {
        std::lock_guard lock(m);
        return count;
    }
};

}  // namespace libvell::testing
