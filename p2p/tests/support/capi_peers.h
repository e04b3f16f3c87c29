#pragma once

// Small helpers for tests that drive nodes through the flat interface.

#include <mutex>
#include <string>
#include <utility>

#include "vell/vell.h"

namespace libvell::testing {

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
