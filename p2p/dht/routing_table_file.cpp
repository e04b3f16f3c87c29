/*
 * Turns a node id and its contacts into JSON text and back. Saving builds the whole document in
 * memory, writes it to a temporary file and renames that into place. Loading reads the file into
 * one string, parses it and gathers the contacts in a local list, handing id and list to the
 * caller only at the end. A malformed contact is skipped, while a document that cannot be parsed
 * makes the load fail and leaves the caller's values alone.
 */
#include "p2p/dht/routing_table_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "p2p/base/file_helpers.h"
#include "p2p/base/json.h"
#include "p2p/base/logger.h"
#include "p2p/base/regular_file.h"

namespace libvell::dht {
namespace {

constexpr const char* kModule = "dht";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 40 hex digits of either case.
std::optional<NodeId> parse_id(const std::string& text) {
    // The exact length keeps text[2 * i + 1] inside the string for every i.
    if (text.size() != 2 * kNodeIdSize) return std::nullopt;
    NodeId id{};
    for (size_t i = 0; i < id.size(); ++i) {
        const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: the pair a7 gives 10 << 4 | 7 = 167.
        id[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return id;
}

Json document(const NodeId& own_id, const std::vector<NodeEntry>& contacts) {
    Json doc = Json::object();
    doc["version"] = 1;
    doc["node_id"] = node_id_to_hex(own_id);
    Json& nodes = doc["nodes"];
    nodes = Json::array();
    for (const NodeEntry& c : contacts) {
        // Any non-zero count is left out, recent failures and never-answered contacts alike, so
        // read_contact can restore zero without the file storing it.
        if (c.fail_count != 0) continue;
        Json entry = Json::object();
        entry["id"] = node_id_to_hex(c.id);
        entry["ip"] = c.address.ip.to_string();
        entry["port"] = static_cast<int64_t>(c.address.port);
        // Left out when unknown; read_contact then keeps the entry's default of kRttUnknown.
        if (c.rtt != kRttUnknown) entry["rtt"] = static_cast<int64_t>(c.rtt);
        nodes.push_back(std::move(entry));
    }
    return doc;
}

// One contact object; nothing when it is malformed. Wrong value kinds raise JsonError.
std::optional<NodeEntry> read_contact(const Json& element, Nanos now) {
    if (!element.is_object()) return std::nullopt;
    const Json::Object& o = element.as_object();
    const Json* id = o.find("id");
    const Json* ip = o.find("ip");
    const Json* port = o.find("port");
    if (!id || !ip || !port) return std::nullopt;
    const auto addr = IpAddress::parse(ip->as_string());
    const auto node_id = parse_id(id->as_string());
    // A damaged port must not wrap into another one.
    const int64_t port_number = port->as_int64();
    if (!addr || !node_id || port_number < 1 || port_number > 65535) return std::nullopt;
    NodeEntry e;
    e.id = *node_id;
    e.address = Address(*addr, static_cast<uint16_t>(port_number));
    if (const Json* rtt = o.find("rtt")) e.rtt = static_cast<uint16_t>(rtt->as_int64());
    e.last_seen = now;
    e.fail_count = 0;
    e.verified = false;
    return e;
}

// The whole file in one read sized from fstat (a stream copied it twice); false when it cannot be
// opened or read, or is not a regular file (a FIFO there would otherwise hold the caller for good).
bool read_whole(const std::string& path, std::string& out) {
    const int fd = open_regular_file(path.c_str());
    if (fd < 0) {
        // A missing file is ordinary, as on a first start, so it fails without a warning.
        if (errno != ENOENT)
            VELL_LOG(WARN, kModule,
                     "cannot read routing table at " + path + " (" + std::strerror(errno) +
                         "), ignoring");
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (ok) {
        // A full buffer must grow before the next read, since a zero-length read returns 0 and
        // would pass for the end of the file. A 1000-byte file fills the buffer, which grows to
        // 5096; the next read returns 0 and the final resize cuts it back to 1000.
        if (got == out.size()) out.resize(got + 4096);  // grew since the fstat
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        // A signal interrupted the read before any data arrived, so the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return ok;
}

}  // namespace

bool save_routing_table(const std::string& path, const NodeId& own_id,
                        const std::vector<NodeEntry>& contacts) {
    const std::string text = document(own_id, contacts).dump(2);
    const std::string tmp = path + ".tmp";
    // The short circuit matters: a temporary file whose creation failed must not be renamed over
    // the earlier good one.
    if (!create_file(tmp, text) || !rename_file(tmp.c_str(), path.c_str())) {
        (void)delete_file(tmp.c_str());
        VELL_LOG(WARN, kModule, "failed writing routing table to " + path);
        return false;
    }
    return true;
}

bool load_routing_table(const std::string& path, NodeId& own_id, std::vector<NodeEntry>& contacts,
                        Nanos now) {
    std::string text;
    if (!read_whole(path, text)) return false;
    try {
        const Json root = Json::parse(std::string_view(text));
        const Json::Object* members = root.is_object() ? &root.as_object() : nullptr;
        // Only the presence of the version member is checked, not its value.
        if (!members || !members->find("version") || !members->find("nodes")) {
            VELL_LOG(WARN, kModule,
                     "routing table at " + path + " missing required fields, ignoring");
            return false;
        }
        // A malformed or all-zero id would give every such node one shared identity: keep ours.
        NodeId id = own_id;
        if (const Json* text = members->find("node_id")) {
            const auto parsed = parse_id(text->as_string());
            if (parsed && *parsed != NodeId{}) id = *parsed;
        }
        const Json& nodes = *members->find("nodes");
        std::vector<NodeEntry> read;
        size_t malformed = 0;
        auto take = [&](const Json& element) {
            if (auto e = read_contact(element, now)) {
                read.push_back(*e);
            } else {
                ++malformed;
            }
        };
        // An object is read by its member values with the keys ignored, and null counts as no
        // contacts. Any other single value is tried as one contact, which read_contact turns down
        // and take counts as malformed.
        if (nodes.is_array()) {
            for (const Json& element : nodes.as_array()) take(element);
        } else if (nodes.is_object()) {
            for (const auto& member : nodes.as_object()) take(member.second);
        } else if (!nodes.is_null()) {
            take(nodes);
        }
        // Assigned only after every contact was read, so an exception further up leaves both of
        // the caller's values as they were.
        own_id = id;
        contacts = std::move(read);
        if (malformed > 0)
            VELL_LOG(DEBUG, kModule,
                     "loaded routing table from " + path + ": " + std::to_string(contacts.size()) +
                         " contact(s), " + std::to_string(malformed) +
                         " malformed entr(ies) skipped");
        return true;
    } catch (const std::exception& e) {
        VELL_LOG(WARN, kModule,
                 "malformed routing table at " + path + " (" + e.what() + "), ignoring");
        return false;
    }
}

}  // namespace libvell::dht
