/*
 * Turns a KrpcMessage into bencoded bytes and bytes back into a KrpcMessage. The create_ functions
 * fill a message through a few small helpers, and encode_message picks the encoder by type, which
 * builds a dictionary tree that is then serialized. In the other direction decode_message parses
 * the bytes, checks the two fields that all messages carry, and passes the root to one of three
 * decoders. A decoder reports a missing or malformed field through refused and returns null, while
 * an exception raised below it ends in the catch of decode_message. The only state the calls share
 * is the log throttle.
 */
#include "p2p/dht/krpc.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "p2p/base/byte_order.h"
#include "p2p/base/logger.h"

namespace libvell {
namespace w = dht_wire;

namespace {

constexpr const char* kModule = "dht.krpc";

// One line about a refused or damaged datagram; `key` is the fixed text, `tail` the value after it.
void refused(int level, const char* key, const std::string& tail = std::string()) {
    // Checked before key and tail are joined, so a disabled level costs no string building here.
    if (!Logger::getInstance().enabled(level)) return;
    // The key goes in without the tail, so lines that differ only in their value share one limit:
    // sizes 7 and 9 reported under the same key within one interval give one written line.
    KrpcProtocol::log_throttle().log(level, kModule, key, key + tail);
}

// Fields not set here keep the defaults of KrpcMessage, and the encoders rely on that: an empty
// token, an empty list or an address without family is left out of a response.
KrpcMessage base_message(KrpcMessageType type, const std::string& tid) {
    KrpcMessage m;
    m.type = type;
    m.transaction_id = tid;
    return m;
}

// Queries carry our id in sender_id and responses carry it in response_id; encode_query and
// encode_response each read only their own field, so the two must not be swapped.
KrpcMessage query(const std::string& tid, KrpcQueryType q, const NodeId& own_id) {
    KrpcMessage m = base_message(KrpcMessageType::Query, tid);
    m.query_type = q;
    m.sender_id = own_id;
    return m;
}

KrpcMessage response(const std::string& tid, const NodeId& own_id) {
    KrpcMessage m = base_message(KrpcMessageType::Response, tid);
    m.response_id = own_id;
    return m;
}

void append_ip_bytes(std::string& out, const IpAddress& ip) {
    // An address without family goes out as 0.0.0.0 (its bytes are all zero).
    const size_t n = ip.is_v6() ? 16 : 4;
    out.append(reinterpret_cast<const char*>(ip.bytes.data()), n);
}

void append_port(std::string& out, uint16_t port) {
    append_u16_be(out, port);
}

// Reads ip_len + 2 bytes without any check, so the caller must have verified the length first. The
// result of from_bytes is dereferenced untested, which is why ip_len must be a real address
// length; the callers here pass 4 or 16.
Address read_address(const uint8_t* p, size_t ip_len) {
    return Address(*IpAddress::from_bytes(p, ip_len), read_u16_be(p + ip_len));
}

// parse_compact_peer_info appending to `out` (no vector per value).
void append_compact_peers(std::string_view data, std::vector<Address>& out);

}  // namespace

// One instance for the whole process, built on first use. C++ makes that initialization
// thread-safe and LogThrottle locks itself, so decoding may run on several threads.
LogThrottle& KrpcProtocol::log_throttle() {
    static LogThrottle throttle;
    return throttle;
}

// --- Constructors ---------------------------------------------------------------------------

KrpcMessage KrpcProtocol::create_ping_query(const std::string& tid, const NodeId& own_id) {
    return query(tid, KrpcQueryType::Ping, own_id);
}

KrpcMessage KrpcProtocol::create_find_node_query(const std::string& tid, const NodeId& own_id,
                                                 const NodeId& target) {
    KrpcMessage m = query(tid, KrpcQueryType::FindNode, own_id);
    m.target_id = target;
    return m;
}

KrpcMessage KrpcProtocol::create_get_peers_query(const std::string& tid, const NodeId& own_id,
                                                 const NodeId& info_hash) {
    KrpcMessage m = query(tid, KrpcQueryType::GetPeers, own_id);
    m.info_hash = info_hash;
    return m;
}

KrpcMessage KrpcProtocol::create_announce_peer_query(const std::string& tid, const NodeId& own_id,
                                                     const NodeId& info_hash, uint16_t port,
                                                     const std::string& token, bool implied_port) {
    KrpcMessage m = query(tid, KrpcQueryType::AnnouncePeer, own_id);
    m.info_hash = info_hash;
    m.port = port;
    m.token = token;
    m.implied_port = implied_port;
    return m;
}

KrpcMessage KrpcProtocol::create_ping_response(const std::string& tid, const NodeId& own_id) {
    return response(tid, own_id);
}

KrpcMessage KrpcProtocol::create_find_node_response(const std::string& tid, const NodeId& own_id,
                                                    const std::vector<KrpcNode>& nodes) {
    KrpcMessage m = response(tid, own_id);
    m.nodes = nodes;
    return m;
}

KrpcMessage KrpcProtocol::create_get_peers_response(const std::string& tid, const NodeId& own_id,
                                                    const std::vector<Address>& peers,
                                                    const std::string& token) {
    KrpcMessage m = response(tid, own_id);
    m.values = peers;
    m.token = token;
    return m;
}

// The counterpart of create_get_peers_response: it carries contacts instead of peers, and both
// hand out the token that a later announce_peer has to send back.
KrpcMessage KrpcProtocol::create_get_peers_response_with_nodes(const std::string& tid,
                                                               const NodeId& own_id,
                                                               const std::vector<KrpcNode>& nodes,
                                                               const std::string& token) {
    KrpcMessage m = response(tid, own_id);
    m.nodes = nodes;
    m.token = token;
    return m;
}

KrpcMessage KrpcProtocol::create_announce_peer_response(const std::string& tid,
                                                        const NodeId& own_id) {
    return response(tid, own_id);
}

KrpcMessage KrpcProtocol::create_error(const std::string& tid, KrpcErrorCode code,
                                       const std::string& message) {
    KrpcMessage m = base_message(KrpcMessageType::Error, tid);
    m.error_code = code;
    m.error_message = message;
    return m;
}

// --- Encoding -------------------------------------------------------------------------------

std::vector<uint8_t> KrpcProtocol::encode_message(const KrpcMessage& msg) {
    switch (msg.type) {
        case KrpcMessageType::Query:
            return encode_query(msg).encode();
        case KrpcMessageType::Response:
            return encode_response(msg).encode();
        case KrpcMessageType::Error:
            return encode_error(msg).encode();
    }
    // Reached only when type holds a value outside the enum, since each named case returns. The
    // caller then gets an empty datagram.
    VELL_LOG(ERROR, kModule, "Unknown message type: " + std::to_string(static_cast<int>(msg.type)));
    return {};
}

BencodeValue KrpcProtocol::encode_query(const KrpcMessage& msg) {
    BencodeValue args(BencodeValue::Dict{});
    args[w::kId] = node_id_to_string(msg.sender_id);
    switch (msg.query_type) {
        case KrpcQueryType::AnnouncePeer:
            // Written only when set; a query without the key decodes to false, the field's
            // default. The port is sent in either case.
            if (msg.implied_port) args[w::kImpliedPort] = BencodeValue(1LL);
            args[w::kInfoHash] = node_id_to_string(msg.info_hash);
            args[w::kPort] = BencodeValue(static_cast<long long>(msg.port));
            args[w::kToken] = msg.token;
            break;
        case KrpcQueryType::GetPeers:
            args[w::kInfoHash] = node_id_to_string(msg.info_hash);
            break;
        case KrpcQueryType::FindNode:
            args[w::kTarget] = node_id_to_string(msg.target_id);
            break;
        // A ping has no arguments beyond the id.
        default:
            break;
    }
    if (!msg.want.empty()) {
        BencodeValue::List want;
        for (const std::string& family : msg.want) want.emplace_back(family);
        args[w::kWant] = BencodeValue(std::move(want));
    }
    BencodeValue root(BencodeValue::Dict{});
    root[w::kArgs] = std::move(args);
    root[w::kMethod] = query_type_to_string(msg.query_type);
    root[w::kTransaction] = msg.transaction_id;
    root[w::kType] = w::kTypeQuery;
    return root;
}

BencodeValue KrpcProtocol::encode_response(const KrpcMessage& msg) {
    BencodeValue reply(BencodeValue::Dict{});
    reply[w::kId] = node_id_to_string(msg.response_id);
    // The message keeps both families in one list, but the wire has one string for each, so
    // contacts are sorted by address family here. Two IPv4 contacts and one IPv6 contact give 2 *
    // 26 = 52 bytes in one string and 38 in the other. Order is kept within a family but not
    // between them, as decoding puts the IPv4 contacts first.
    std::string nodes, nodes6;
    for (const KrpcNode& n : msg.nodes)
        (n.address.ip.is_v6() ? nodes6 : nodes) += compact_node_info(n);
    if (!nodes.empty()) reply[w::kNodes] = std::move(nodes);
    if (!nodes6.empty()) reply[w::kNodes6] = std::move(nodes6);
    if (!msg.token.empty()) reply[w::kToken] = msg.token;
    // Unlike the contacts, which are joined into one string, each peer becomes its own list
    // element of 6 or 18 bytes.
    if (!msg.values.empty()) {
        BencodeValue::List values;
        values.reserve(msg.values.size());
        for (const Address& a : msg.values) values.emplace_back(compact_peer_info(a));
        reply[w::kValues] = BencodeValue(std::move(values));
    }
    BencodeValue root(BencodeValue::Dict{});
    // The requester's address belongs to the root, beside the reply dictionary and not inside it;
    // decode_response looks for it in the same place.
    if (msg.ip.ip.family != IpFamily::None) root[w::kRequesterIp] = compact_peer_info(msg.ip);
    root[w::kReply] = std::move(reply);
    root[w::kTransaction] = msg.transaction_id;
    root[w::kType] = w::kTypeResponse;
    return root;
}

BencodeValue KrpcProtocol::encode_error(const KrpcMessage& msg) {
    BencodeValue root(BencodeValue::Dict{});
    // The order is fixed, code first and then text, and decode_error checks the element types by
    // these positions.
    root[w::kError] = BencodeValue(BencodeValue::List{
        BencodeValue(static_cast<long long>(msg.error_code)), BencodeValue(msg.error_message)});
    root[w::kTransaction] = msg.transaction_id;
    root[w::kType] = w::kTypeError;
    return root;
}

// --- Decoding -------------------------------------------------------------------------------

std::unique_ptr<KrpcMessage> KrpcProtocol::decode_message(const uint8_t* data, size_t len) {
    // The decoders use the value accessors without testing types first, so whatever those throw on
    // hostile or damaged input must stop here and become null.
    try {
        auto decoded = bencode::try_decode(data, len);
        if (!decoded) {
            refused(DEBUG, "Failed to decode KRPC message: ", "Invalid bencode data");
            return nullptr;
        }
        const BencodeValue& root = *decoded;
        if (!root.is_dict()) {
            refused(ERROR, "Root is not a dictionary");
            return nullptr;
        }
        const BencodeValue* t = root.find(w::kTransaction);
        const BencodeValue* y = root.find(w::kType);
        if (!t || !y) {
            refused(ERROR, "Missing required fields 't' or 'y'");
            return nullptr;
        }
        // The value is not used at this point. The call matters only if it throws, which ends in
        // the catch below before any decoder runs.
        t->as_string();
        const std::string& kind = y->as_string();
        // The size is tested before the first character is read, so an empty type is refused, and
        // so is a longer one such as "qq".
        if (kind.size() == 1) {
            if (kind[0] == 'q') return decode_query(root);
            if (kind[0] == 'r') return decode_response(root);
            if (kind[0] == 'e') return decode_error(root);
        }
        // The received text goes into the tail, not the key; as a key, each new text would add an
        // entry to the throttle and escape the limit.
        refused(ERROR, "Unknown message type: ", printable(kind, 32));
    } catch (const std::exception& e) {
        refused(DEBUG, "Failed to decode KRPC message: ", e.what());
    }
    return nullptr;
}

std::unique_ptr<KrpcMessage> KrpcProtocol::decode_query(const BencodeValue& root) {
    const BencodeValue* q = root.find(w::kMethod);
    const BencodeValue* a = root.find(w::kArgs);
    if (!q || !a) {
        refused(ERROR, "Missing required query fields 'q' or 'a'");
        return nullptr;
    }
    auto m = std::make_unique<KrpcMessage>();
    m->type = KrpcMessageType::Query;
    // decode_message has already made sure that the transaction field exists; a direct caller of
    // this decoder has to do the same.
    m->transaction_id = root[w::kTransaction].as_string();
    m->query_type = string_to_query_type(q->as_string());
    const BencodeValue* id = a->find(w::kId);
    if (!id) {  // also when "a" is no dictionary
        refused(ERROR, "Invalid arguments in query");
        return nullptr;
    }
    m->sender_id = string_to_node_id(id->as_string());
    // A "want" that is not a list is ignored and the query still decodes.
    if (const BencodeValue* want = a->find(w::kWant); want && want->is_list()) {
        for (const BencodeValue& family : want->as_list()) m->want.push_back(family.as_string());
    }
    const BencodeValue* v = nullptr;
    // A missing argument does not refuse the query: its field stays at the default, such as an
    // all-zero info_hash, port 0 or an empty token, so the receiver has to judge these values
    // itself.
    switch (m->query_type) {
        case KrpcQueryType::AnnouncePeer:
            if ((v = a->find(w::kInfoHash))) m->info_hash = string_to_node_id(v->as_string());
            if ((v = a->find(w::kPort))) m->port = static_cast<uint16_t>(v->as_integer());
            if ((v = a->find(w::kToken))) m->token = v->as_string();
            if ((v = a->find(w::kImpliedPort))) m->implied_port = v->as_integer() != 0;
            break;
        case KrpcQueryType::GetPeers:
            if ((v = a->find(w::kInfoHash))) m->info_hash = string_to_node_id(v->as_string());
            break;
        case KrpcQueryType::FindNode:
            if ((v = a->find(w::kTarget))) m->target_id = string_to_node_id(v->as_string());
            break;
        default:
            break;
    }
    return m;
}

std::unique_ptr<KrpcMessage> KrpcProtocol::decode_response(const BencodeValue& root) {
    const BencodeValue* r = root.find(w::kReply);
    if (!r) {
        refused(ERROR, "Missing required response field 'r'");
        return nullptr;
    }
    auto m = std::make_unique<KrpcMessage>();
    m->type = KrpcMessageType::Response;
    m->transaction_id = root[w::kTransaction].as_string();
    const BencodeValue* id = r->find(w::kId);
    if (!id) {
        refused(ERROR, "Invalid response data");
        return nullptr;
    }
    m->response_id = string_to_node_id(id->as_string());
    const BencodeValue* v = nullptr;
    if ((v = r->find(w::kNodes))) m->nodes = parse_compact_node_info(v->as_string(), false);
    // Appended after the IPv4 contacts. If one of the two strings has a wrong length it yields no
    // contacts, and the other one still counts.
    if ((v = r->find(w::kNodes6))) {
        auto six = parse_compact_node_info(v->as_string(), true);
        m->nodes.insert(m->nodes.end(), six.begin(), six.end());
    }
    if ((v = r->find(w::kValues)) && v->is_list()) {
        m->values.reserve(v->size());
        // Elements add to the same vector, and one element may hold several IPv4 peers, so the
        // reserve above is a starting size and not a limit.
        for (const BencodeValue& peer : v->as_list())
            append_compact_peers(peer.as_string(), m->values);
    }
    if ((v = r->find(w::kToken))) m->token = v->as_string();
    // Only the first address is taken. When the field is missing or malformed, ip keeps its
    // default and the rest of the response remains usable.
    if ((v = root.find(w::kRequesterIp))) {
        auto addrs = parse_compact_peer_info(v->as_string());
        if (!addrs.empty()) m->ip = addrs.front();
    }
    return m;
}

std::unique_ptr<KrpcMessage> KrpcProtocol::decode_error(const BencodeValue& root) {
    const BencodeValue* e = root.find(w::kError);
    if (!e) {
        refused(ERROR, "Missing required error field 'e'");
        return nullptr;
    }
    auto m = std::make_unique<KrpcMessage>();
    m->type = KrpcMessageType::Error;
    m->transaction_id = root[w::kTransaction].as_string();
    // The size test has to come before the indexing. Elements after the second are ignored.
    if (!e->is_list() || e->size() < 2 || !(*e)[0].is_integer() || !(*e)[1].is_string()) {
        refused(ERROR, "Invalid error data");
        return nullptr;
    }
    // Going through uint32_t keeps the low 32 bits, so negative codes survive: -1 becomes
    // 0xFFFFFFFF and then -1 again. The enum has int32_t as its fixed underlying type, so it can
    // hold codes that have no name.
    m->error_code = static_cast<KrpcErrorCode>(
        static_cast<int32_t>(static_cast<uint32_t>((*e)[0].as_integer())));
    m->error_message = (*e)[1].as_string();
    return m;
}

// --- Conversions ----------------------------------------------------------------------------

std::string KrpcProtocol::query_type_to_string(KrpcQueryType type) {
    switch (type) {
        case KrpcQueryType::FindNode:
            return w::kFindNode;
        case KrpcQueryType::GetPeers:
            return w::kGetPeers;
        case KrpcQueryType::AnnouncePeer:
            return w::kAnnouncePeer;
        default:
            return w::kPing;
    }
}

KrpcQueryType KrpcProtocol::string_to_query_type(std::string_view name) {
    if (name == w::kFindNode) return KrpcQueryType::FindNode;
    if (name == w::kGetPeers) return KrpcQueryType::GetPeers;
    if (name == w::kAnnouncePeer) return KrpcQueryType::AnnouncePeer;
    // Ping is never compared by name; it is the result for "ping" and for all unknown methods
    // alike.
    return KrpcQueryType::Ping;
}

std::string KrpcProtocol::node_id_to_string(const NodeId& id) {
    // Built from pointer and length because an id is raw binary and may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

NodeId KrpcProtocol::string_to_node_id(std::string_view bytes) {
    // Zeroed first, so a short input leaves a zero tail: 3 bytes give those 3 and 17 zeros. The
    // min below also cuts longer input, which keeps the copy inside the id.
    NodeId id{};
    std::memcpy(id.data(), bytes.data(), std::min(bytes.size(), id.size()));
    return id;
}

// The 20-byte id, then the address, then the port in big-endian order: 26 bytes for IPv4 and 38
// for IPv6.
std::string KrpcProtocol::compact_node_info(const KrpcNode& node) {
    std::string out = node_id_to_string(node.id);
    append_ip_bytes(out, node.address.ip);
    append_port(out, node.address.port);
    return out;
}

std::string KrpcProtocol::compact_peer_info(const Address& addr) {
    std::string out;
    append_ip_bytes(out, addr.ip);
    append_port(out, addr.port);
    return out;
}

std::vector<KrpcNode> KrpcProtocol::parse_compact_node_info(std::string_view data, bool ipv6) {
    const size_t entry = ipv6 ? w::kCompactNodeV6 : w::kCompactNodeV4;
    // This test is what keeps the loop below inside the data, as each step reads a full entry. For
    // IPv4, 52 bytes give two contacts, while 53 leave a remainder of 1 and give none. Empty input
    // passes and returns an empty list without a log line.
    if (data.size() % entry != 0) {
        refused(
            WARN, "Invalid compact node info size: ",
            std::to_string(data.size()) + " (expected multiple of " + std::to_string(entry) + ")");
        return {};
    }
    std::vector<KrpcNode> out;
    out.reserve(data.size() / entry);
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t off = 0; off < data.size(); off += entry) {
        KrpcNode n;
        std::memcpy(n.id.data(), p + off, w::kIdSize);
        n.address = read_address(p + off + w::kIdSize, ipv6 ? 16 : 4);
        out.push_back(n);
    }
    return out;
}

std::vector<Address> KrpcProtocol::parse_compact_peer_info(std::string_view data) {
    std::vector<Address> out;
    append_compact_peers(data, out);
    return out;
}

namespace {

void append_compact_peers(std::string_view data, std::vector<Address>& out) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    // Must come before the IPv4 test: 18 is also a multiple of 6, so a single IPv6 peer would
    // otherwise be read as three IPv4 peers.
    if (data.size() == w::kCompactPeerV6) {
        out.push_back(read_address(p, 16));
        return;
    }
    // A bad length adds nothing, but peers already in out from earlier values stay. 12 bytes add
    // two peers, 7 add none.
    if (data.size() % w::kCompactPeerV4 != 0) {
        refused(WARN, "Invalid compact peer info size: ", std::to_string(data.size()));
        return;
    }
    for (size_t off = 0; off < data.size(); off += w::kCompactPeerV4)
        out.push_back(read_address(p + off, 4));
}

}  // namespace

}  // namespace libvell
