#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/dht/engine.h"

// Feeds one DHT engine a stream of datagrams from many sources while time moves on. The input is
// a list of records: a command byte, then (for datagrams) a 2-byte length and the bytes.
//   command & 3 == 0: a raw datagram from source (command >> 2) % 16
//   command & 3 == 1: a reply to the (command >> 2)-th query the engine sent, from where it went,
//                     carrying the record's bytes as contacts, peers and the reported address
//   command & 3 == 2: a tick, (command >> 2) * 100 ms later
//   command & 3 == 3: start a find_peers or an announce toward the record's first byte
// After every step: the engine never sends to an address it must not, and its routing table stays
// consistent.
namespace {

using namespace libvell;
using namespace libvell::dht;

struct Sink : Transport {
    bool send(const Address& to, const std::vector<uint8_t>& bytes) override {
        sent.push_back(to);
        auto m = KrpcProtocol::decode_message(bytes);
        queries.push_back(m && m->type == KrpcMessageType::Query ? m->transaction_id : "");
        return true;
    }
    std::vector<Address> sent;
    std::vector<std::string> queries;
};

Address source(unsigned n) {
    switch (n % 4) {
        case 0:
            return Address(IpAddress::from_v4({203, 0, 113, uint8_t(n)}), 6881);
        case 1:
            return Address(IpAddress::from_v4({198, 51, 100, uint8_t(n)}), uint16_t(1000 + n));
        case 2:
            return Address(IpAddress::from_v4({10, 0, 0, uint8_t(n)}), 6881);
        default:
            return Address(IpAddress::from_v4({192, 0, 2, uint8_t(n)}), 6881);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        Logger::getInstance().set_min_level(ERROR + 1);
        return true;
    }();
    (void)quiet;
    Sink sink;
    NodeId own{};
    own[0] = 0x5A;
    Engine node(sink, own, false);
    Nanos now = from_seconds(1 * 3600);
    for (unsigned i = 0; i < 12; ++i) {
        NodeId id{};
        id[0] = uint8_t(i * 21);
        id[19] = uint8_t(i);
        node.routing_table().node_seen(id, source(i), 40, false, now);
    }
    node.bootstrap_seeds = {source(3)};
    size_t checked = 0;
    size_t pos = 0;
    while (pos < size) {
        const uint8_t cmd = data[pos++];
        const unsigned arg = cmd >> 2;
        std::vector<uint8_t> bytes;
        if ((cmd & 3) == 0 || (cmd & 3) == 1) {
            if (pos + 2 > size) break;
            size_t len = size_t(data[pos]) << 8 | data[pos + 1];
            pos += 2;
            if (len > size - pos) len = size - pos;
            bytes.assign(data + pos, data + pos + len);
            pos += len;
        }
        switch (cmd & 3) {
            case 0:
                node.on_datagram(bytes, source(arg % 16), now);
                break;
            case 1: {
                if (sink.sent.empty()) break;
                const size_t k = arg % sink.sent.size();
                if (sink.queries[k].empty()) break;
                const std::string_view b(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                NodeId rid{};
                for (size_t j = 0; j < rid.size() && j < b.size(); ++j) rid[j] = uint8_t(b[j]);
                auto r = KrpcProtocol::create_get_peers_response_with_nodes(
                    sink.queries[k], rid,
                    KrpcProtocol::parse_compact_node_info(b.substr(0, b.size() / 26 * 26), false),
                    "tok");
                r.values = KrpcProtocol::parse_compact_peer_info(b.substr(0, b.size() / 6 * 6));
                if (b.size() >= 6)
                    r.ip = Address(IpAddress::from_v4({uint8_t(b[0]), uint8_t(b[1]), uint8_t(b[2]),
                                                       uint8_t(b[3])}),
                                   1);
                // A copy: the engine's sends grow the list while it handles the reply.
                const Address from = sink.sent[k];
                node.on_datagram(KrpcProtocol::encode_message(r), from, now);
                break;
            }
            case 2:
                now += from_ms(100 * arg);
                node.tick(now);
                break;
            default: {
                NodeId h{};
                h[0] = uint8_t(arg << 2);
                if (arg & 1)
                    node.announce_peer(h, 7000, arg & 2, nullptr, nullptr, now);
                else
                    node.find_peers(h, nullptr, nullptr, now);
                break;
            }
        }
        for (; checked < sink.sent.size(); ++checked) {
            const Address& to = sink.sent[checked];
            if (to.port == 0 || to.ip.family != IpFamily::V4) __builtin_trap();
            const auto& b = to.ip.bytes;
            if ((b[0] | b[1] | b[2] | b[3]) == 0 || (b[0] >= 224 && b[0] <= 239) ||
                (b[0] & b[1] & b[2] & b[3]) == 255)
                __builtin_trap();
        }
        if (!node.routing_table().ip_index_consistent()) __builtin_trap();
    }
    return 0;
}
