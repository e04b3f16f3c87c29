#pragma once

// KRPC, the DHT's message layer: a KrpcMessage to the bencoded bytes of one UDP datagram and back
// (queries ping, find_node, get_peers and announce_peer, their responses and errors, "nodes6" and
// "want" for IPv6, and the requester's address "ip" in responses), one constructor per message
// the engine sends, and the compact node and peer formats.
//
// Stateless; any thread. Decoding is lenient where the wire is sloppy (an unknown method reads as
// ping, ids are cut or padded to 20 bytes, a compact field of the wrong length is emptied alone)
// and refuses everything else with null and at most one log line under "dht.krpc". Those lines
// are rate-limited, since anyone can send garbage.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/dht/bencode.h"
#include "p2p/dht/dht_wire.h"
#include "p2p/dht/log_throttle.h"
#include "p2p/dht/node_id.h"

namespace libvell {

enum class KrpcMessageType : uint8_t { Query = 0, Response = 1, Error = 2 };
enum class KrpcQueryType : uint8_t { Ping = 0, FindNode = 1, GetPeers = 2, AnnouncePeer = 3 };

// A BEP 5 error code; a decoded error keeps whatever number it carried.
enum class KrpcErrorCode : int32_t {
    GenericError = dht_wire::kGenericError,
    ServerError = dht_wire::kServerError,
    ProtocolError = dht_wire::kProtocolError,
    MethodUnknown = dht_wire::kMethodUnknown,
};

struct KrpcNode {
    NodeId id{};
    Address address;

    friend bool operator==(const KrpcNode&, const KrpcNode&) = default;
};

struct KrpcMessage {
    KrpcMessageType type = KrpcMessageType::Query;
    std::string transaction_id;
    KrpcQueryType query_type = KrpcQueryType::Ping;
    NodeId sender_id{};
    NodeId target_id{};
    NodeId info_hash{};
    uint16_t port = 0;
    bool implied_port = false;
    std::string token;
    std::vector<std::string> want;
    NodeId response_id{};
    std::vector<KrpcNode> nodes;  // IPv4 and IPv6 contacts in one list
    std::vector<Address> values;
    Address ip;  // absent while its family is None
    KrpcErrorCode error_code = KrpcErrorCode::GenericError;
    std::string error_message;
};

class KrpcProtocol {
  public:
    static KrpcMessage create_ping_query(const std::string& tid, const NodeId& own_id);
    static KrpcMessage create_find_node_query(const std::string& tid, const NodeId& own_id,
                                              const NodeId& target);
    static KrpcMessage create_get_peers_query(const std::string& tid, const NodeId& own_id,
                                              const NodeId& info_hash);
    static KrpcMessage create_announce_peer_query(const std::string& tid, const NodeId& own_id,
                                                  const NodeId& info_hash, uint16_t port,
                                                  const std::string& token, bool implied_port);
    static KrpcMessage create_ping_response(const std::string& tid, const NodeId& own_id);
    static KrpcMessage create_find_node_response(const std::string& tid, const NodeId& own_id,
                                                 const std::vector<KrpcNode>& nodes);
    static KrpcMessage create_get_peers_response(const std::string& tid, const NodeId& own_id,
                                                 const std::vector<Address>& peers,
                                                 const std::string& token);
    static KrpcMessage create_get_peers_response_with_nodes(const std::string& tid,
                                                            const NodeId& own_id,
                                                            const std::vector<KrpcNode>& nodes,
                                                            const std::string& token);
    static KrpcMessage create_announce_peer_response(const std::string& tid, const NodeId& own_id);
    static KrpcMessage create_error(const std::string& tid, KrpcErrorCode code,
                                    const std::string& message);

    // The datagram; empty for a message of an unknown type (logged).
    static std::vector<uint8_t> encode_message(const KrpcMessage& msg);
    static BencodeValue encode_query(const KrpcMessage& msg);
    static BencodeValue encode_response(const KrpcMessage& msg);
    static BencodeValue encode_error(const KrpcMessage& msg);

    // Null when the datagram is refused.
    static std::unique_ptr<KrpcMessage> decode_message(const uint8_t* data, size_t len);
    static std::unique_ptr<KrpcMessage> decode_message(const std::vector<uint8_t>& data) {
        return decode_message(data.data(), data.size());
    }
    static std::unique_ptr<KrpcMessage> decode_query(const BencodeValue& root);
    static std::unique_ptr<KrpcMessage> decode_response(const BencodeValue& root);
    static std::unique_ptr<KrpcMessage> decode_error(const BencodeValue& root);

    static std::string query_type_to_string(KrpcQueryType type);
    static KrpcQueryType string_to_query_type(std::string_view name);
    static std::string node_id_to_string(const NodeId& id);
    // The first 20 bytes; a shorter string is padded with zero bytes.
    static NodeId string_to_node_id(std::string_view bytes);

    static std::string compact_node_info(const KrpcNode& node);
    static std::string compact_peer_info(const Address& addr);
    static std::vector<KrpcNode> parse_compact_node_info(std::string_view data, bool ipv6);
    static std::vector<Address> parse_compact_peer_info(std::string_view data);

    // The rate limit of this layer's log lines (test seam: reset, clock).
    static LogThrottle& log_throttle();
};

}  // namespace libvell
