#pragma once

// The routing-table file: a node's own id and its answered contacts as JSON, kept across
// restarts. Stateless; the caller serialises saving and loading on its DHT loop thread.
//
//   {"version": 1, "node_id": "<40 hex>", "nodes": [{"id": "<40 hex>", "ip": "...", "port": N,
//    "rtt": N (only when known)}, ...]}

#include <string>
#include <vector>

#include "p2p/dht/routing_table.h"

namespace libvell::dht {

// Writes contacts with no failure. The file is replaced whole (a temporary file beside it,
// synced, then renamed over it), so a failure leaves the earlier file as it was. False on failure.
bool save_routing_table(const std::string& path, const NodeId& own_id,
                        const std::vector<NodeEntry>& contacts);

// Reads what save_routing_table wrote, tolerating single bad contacts (skipped and counted).
// own_id is replaced only by a well-formed, non-zero "node_id"; contacts are replaced on success.
// Loaded contacts are stamped `now`, answered, unverified. False (nothing touched) for a missing,
// malformed or incomplete file.
bool load_routing_table(const std::string& path, NodeId& own_id, std::vector<NodeEntry>& contacts,
                        Nanos now);

}  // namespace libvell::dht
