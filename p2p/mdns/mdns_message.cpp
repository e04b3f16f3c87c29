/*
 * Converts between DNS messages and their wire bytes, and builds the queries and announcements the
 * mDNS client sends. Reading walks one offset through the packet: the integer readers throw when
 * bytes run out, the name reader stops quietly, and deserialize_dns_message turns a throw into
 * false. Writing appends to a byte vector and never compresses names. The builders fill in the
 * header counts themselves, because the serialiser writes them as given. The last functions
 * compare and split names without regard to ASCII case or trailing dots.
 */
#include "p2p/mdns/mdns_message.h"

#include <exception>
#include <stdexcept>

#include "p2p/base/address.h"
#include "p2p/base/byte_order.h"
#include "p2p/base/logger.h"

namespace libvell {
namespace {

constexpr const char* kTag = "mdns";
// A length byte with both top bits set marks a compression pointer, so a label length has six
// bits: 63 at most.
constexpr size_t kMaxLabel = 63;
// Each TXT string is preceded by a one-byte length.
constexpr size_t kMaxTxtString = 255;
constexpr int kMaxPointers = 10;  // the tenth pointer of a name ends it: nine jumps are followed

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string_view strip_trailing_dots(std::string_view s) {
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace

void write_uint16(std::vector<uint8_t>& out, uint16_t value) {
    append_u16_be(out, value);
}

void write_uint32(std::vector<uint8_t>& out, uint32_t value) {
    append_u32_be(out, value);
}

// Advances offset past the value, or throws and leaves it alone. The first test keeps the unsigned
// subtraction from wrapping when offset is already past the end.
uint16_t read_uint16(const std::vector<uint8_t>& bytes, size_t& offset) {
    if (offset > bytes.size() || bytes.size() - offset < 2)
        throw std::out_of_range("Buffer too small for uint16");
    uint16_t v = read_u16_be(bytes.data() + offset);
    offset += 2;
    return v;
}

uint32_t read_uint32(const std::vector<uint8_t>& bytes, size_t& offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4)
        throw std::out_of_range("Buffer too small for uint32");
    uint32_t v = read_u32_be(bytes.data() + offset);
    offset += 4;
    return v;
}

// Writes each label behind its length and ends with a zero byte: "_libvell._tcp.local." becomes 8
// "_libvell" 4 "_tcp" 5 "local" 0. Empty labels are skipped, since a zero length in the middle
// would end the name early; a trailing dot therefore changes nothing.
void write_dns_name(std::vector<uint8_t>& out, std::string_view name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        std::string_view label = name.substr(start, dot - start);
        start = dot + 1;
        if (label.empty()) continue;
        if (label.size() > kMaxLabel) {
            VELL_LOG(WARN, kTag, "DNS label too long, truncating: " + std::string(label));
            label = label.substr(0, kMaxLabel);
        }
        out.push_back(static_cast<uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
}

// Joins the labels with dots, without a trailing one, and follows compression pointers. It does
// not throw: malformed input ends the name and returns the labels read so far. The offset then
// stands after the name's bytes at its original place, not where a pointer led.
std::string read_dns_name(const std::vector<uint8_t>& bytes, size_t& offset) {
    std::string name;
    if (offset >= bytes.size()) return name;
    size_t pos = offset;
    size_t return_offset = 0;
    int pointers = 0;
    for (;;) {
        if (pos >= bytes.size()) break;  // the last label ended exactly at the end
        const uint8_t len = bytes[pos++];
        if (len == 0) break;
        if ((len & 0xC0) == 0xC0) {
            if (pos >= bytes.size()) {
                VELL_LOG(WARN, kTag, "Truncated DNS compression pointer");
                break;
            }
            // A target may lie forwards or be the pointer itself, so this count is what ends a
            // cycle.
            if (++pointers == kMaxPointers) {
                VELL_LOG(WARN, kTag, "Too many DNS compression jumps, possible loop");
                break;
            }
            // The low six bits and the next byte form an offset from the start of the message: C0
            // 0C gives 12, the first byte after the header.
            const size_t target = (static_cast<size_t>(len & 0x3F) << 8) | bytes[pos];
            // The name ends in the packet at its first pointer, so reading resumes right after
            // those two bytes; later jumps must not change that.
            if (pointers == 1) return_offset = pos + 1;
            if (target >= bytes.size()) {
                VELL_LOG(WARN, kTag,
                         "Invalid DNS compression pointer: " + std::to_string(target) +
                             " >= " + std::to_string(bytes.size()));
                break;
            }
            pos = target;
            continue;
        }
        // Catches 64 to 191, whose top bits mark neither a plain label nor a pointer.
        if (len > kMaxLabel) {
            VELL_LOG(WARN, kTag, "Invalid DNS label length: " + std::to_string(len));
            break;
        }
        if (len > bytes.size() - pos) {
            VELL_LOG(WARN, kTag, "DNS label extends beyond buffer");
            break;
        }
        if (!name.empty()) name.push_back('.');
        name.append(reinterpret_cast<const char*>(bytes.data() + pos), len);
        pos += len;
    }
    offset = pointers > 0 ? return_offset : pos;
    return name;
}

// Reads count records, replacing what the vector held. Data running past the packet returns false,
// while a cut-off fixed field throws through to the caller. The count is merely the header's
// claim: each record needs at least ten bytes after its name, so a short packet fails long before
// a large count is reached.
bool read_resource_records(const std::vector<uint8_t>& bytes, size_t& offset, uint16_t count,
                           std::vector<DnsResourceRecord>& records) {
    records.clear();
    for (uint16_t i = 0; i < count; ++i) {
        DnsResourceRecord r;
        r.name = read_dns_name(bytes, offset);
        r.type = read_uint16(bytes, offset);
        r.dns_class = read_uint16(bytes, offset);
        r.ttl = read_uint32(bytes, offset);
        const uint16_t len = read_uint16(bytes, offset);
        if (len > bytes.size() - offset) return false;
        // Names inside the data may point anywhere in the message, so the position is kept beside
        // the copied bytes for decoding against the whole packet.
        r.data_offset = offset;
        r.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      bytes.begin() + static_cast<std::ptrdiff_t>(offset + len));
        offset += len;
        records.push_back(std::move(r));
    }
    return true;
}

std::vector<uint8_t> serialize_dns_message(const DnsMessage& m) {
    std::vector<uint8_t> out;
    out.reserve(512);
    // The counts come from the fields, not from the vectors' sizes; whoever builds a message must
    // keep the two in step or a reader will misparse it.
    for (uint16_t w : {m.id, m.flags, m.qdcount, m.ancount, m.nscount, m.arcount})
        write_uint16(out, w);
    for (const DnsQuestion& q : m.questions) {
        write_dns_name(out, q.name);
        write_uint16(out, q.type);
        write_uint16(out, q.dns_class);
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
        for (const DnsResourceRecord& r : *section) {
            write_dns_name(out, r.name);
            write_uint16(out, r.type);
            write_uint16(out, r.dns_class);
            write_uint32(out, r.ttl);
            write_uint16(out, static_cast<uint16_t>(r.data.size()));
            out.insert(out.end(), r.data.begin(), r.data.end());
        }
    }
    return out;
}

// Returns false for anything shorter than the 12-byte header or cut off later. On failure m may
// already be partly overwritten, so its contents must not be used.
bool deserialize_dns_message(const std::vector<uint8_t>& bytes, DnsMessage& m) {
    if (bytes.size() < 12) return false;
    try {
        m.raw_packet = bytes;
        size_t off = 0;
        m.id = read_uint16(bytes, off);
        m.flags = read_uint16(bytes, off);
        m.qdcount = read_uint16(bytes, off);
        m.ancount = read_uint16(bytes, off);
        m.nscount = read_uint16(bytes, off);
        m.arcount = read_uint16(bytes, off);
        m.questions.clear();
        for (uint16_t i = 0; i < m.qdcount; ++i) {
            DnsQuestion q;
            q.name = read_dns_name(bytes, off);
            q.type = read_uint16(bytes, off);
            q.dns_class = read_uint16(bytes, off);
            m.questions.push_back(std::move(q));
        }
        // The sections follow one another in the packet and share the offset, so this order is
        // fixed; a failed section stops the rest from being read.
        return read_resource_records(bytes, off, m.ancount, m.answers) &&
               read_resource_records(bytes, off, m.nscount, m.authorities) &&
               read_resource_records(bytes, off, m.arcount, m.additionals);
    } catch (const std::exception& e) {
        VELL_LOG(ERROR, kTag,
                 std::string("Exception while deserializing DNS message: ") + e.what());
        return false;
    }
}

// An entry with an empty value is written as its key alone, and {"a": "1"} becomes 3 "a=1". An
// empty map still yields one zero byte, an empty string, so the record data is never empty.
std::vector<uint8_t> encode_txt_record(const std::map<std::string, std::string>& entries) {
    if (entries.empty()) return {0};
    std::vector<uint8_t> out;
    for (const auto& [key, value] : entries) {
        std::string s = value.empty() ? key : key + "=" + value;
        if (s.size() > kMaxTxtString) {
            VELL_LOG(WARN, kTag, "TXT record entry too long, truncating: " + s);
            s.resize(kMaxTxtString);
        }
        out.push_back(static_cast<uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

std::map<std::string, std::string> decode_txt_record(const std::vector<uint8_t>& data) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t len = data[pos++];
        // A zero length or a string running past the data ends decoding but keeps the earlier
        // entries; the single zero byte of an empty record thus gives an empty map.
        if (len == 0 || len > data.size() - pos) break;
        std::string s(reinterpret_cast<const char*>(data.data() + pos), len);
        pos += len;
        // The split is at the first '=', so "k=a=b" maps "k" to "a=b". When a key repeats, the
        // last value wins.
        const size_t eq = s.find('=');
        if (eq == std::string::npos)
            out[s] = "";
        else
            out[s.substr(0, eq)] = s.substr(eq + 1);
    }
    return out;
}

std::vector<uint8_t> encode_srv_record(uint16_t priority, uint16_t weight, uint16_t port,
                                       std::string_view target) {
    std::vector<uint8_t> out;
    write_uint16(out, priority);
    write_uint16(out, weight);
    write_uint16(out, port);
    write_dns_name(out, target);
    return out;
}

// Takes the whole message and the position of the record data, because the target may be
// compressed. The offset is a copy, so the caller's position does not move. A malformed target
// still returns true, with the labels that could be read.
bool decode_srv_record(const std::vector<uint8_t>& message, size_t offset, uint16_t& priority,
                       uint16_t& weight, uint16_t& port, std::string& target) {
    if (offset > message.size() || message.size() - offset < 6) return false;
    try {
        priority = read_uint16(message, offset);
        weight = read_uint16(message, offset);
        port = read_uint16(message, offset);
        target = read_dns_name(message, offset);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {
DnsResourceRecord record(const std::string& name, uint16_t type, uint32_t ttl,
                         std::vector<uint8_t> data) {
    DnsResourceRecord r;
    r.name = name;
    r.type = type;
    r.dns_class = kMdnsRecordClass;
    r.ttl = ttl;
    r.data = std::move(data);
    return r;
}
}  // namespace

DnsResourceRecord create_ptr_record(const std::string& name, const std::string& target,
                                    uint32_t ttl) {
    std::vector<uint8_t> data;
    write_dns_name(data, target);
    return record(name, kDnsTypePtr, ttl, std::move(data));
}

DnsResourceRecord create_srv_record(const std::string& name, const std::string& target,
                                    uint16_t port, uint32_t ttl) {
    return record(name, kDnsTypeSrv, ttl, encode_srv_record(0, 0, port, target));
}

DnsResourceRecord create_txt_record(const std::string& name,
                                    const std::map<std::string, std::string>& entries,
                                    uint32_t ttl) {
    return record(name, kDnsTypeTxt, ttl, encode_txt_record(entries));
}

// An address that does not parse as IPv4 leaves the data at four zero bytes, so the record keeps
// its proper length but carries 0.0.0.0.
DnsResourceRecord create_a_record(const std::string& name, const std::string& ip, uint32_t ttl) {
    std::vector<uint8_t> data(4, 0);
    if (std::optional<IpAddress> a = IpAddress::parse(ip); a && a->is_v4())
        for (size_t i = 0; i < 4; ++i) data[i] = a->bytes[i];
    return record(name, kDnsTypeA, ttl, std::move(data));
}

// Replaces every byte other than an ASCII letter, digit or hyphen with a hyphen, so "my node.1"
// becomes "my-node-1". Dots have to go because write_dns_name would split the instance into
// several labels there.
std::string sanitize_instance_label(std::string_view label) {
    if (label.empty()) return "libvell-node";
    std::string out(label);
    for (char& c : out) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!keep) c = '-';
    }
    return out;
}

std::string create_service_instance_name(std::string_view label, std::string_view service_type) {
    return sanitize_instance_label(label) + "." + std::string(service_type);
}

DnsMessage create_query_message(const std::string& service_type) {
    DnsMessage m;
    m.qdcount = 1;
    m.questions.push_back(DnsQuestion{service_type, kDnsTypePtr, kDnsClassIn});
    return m;
}

// The records form a chain: PTR leads from the service type to the instance, SRV from the instance
// to host and port, and the additional A record from the host to the address. SRV and A must
// therefore use the same host string.
DnsMessage create_announcement_message(const MdnsAnnouncement& a) {
    DnsMessage m;
    m.flags = kMdnsResponseFlags;
    const std::string instance = create_service_instance_name(a.service_name, a.service_type);
    std::string host = a.hostname;
    if (host.find(".local.") == std::string::npos) host += ".local.";
    m.answers.push_back(create_ptr_record(a.service_type, instance, kMdnsRecordTtl));
    m.answers.push_back(create_srv_record(instance, host, a.service_port, kMdnsRecordTtl));
    m.answers.push_back(create_txt_record(instance, a.txt_records, kMdnsRecordTtl));
    m.additionals.push_back(create_a_record(host, a.local_ip, kMdnsRecordTtl));
    // Must match the three answers and one additional pushed above.
    m.ancount = 3;
    m.arcount = 1;
    return m;
}

bool dns_names_equal(std::string_view a, std::string_view b) {
    return equal_ignoring_case(strip_trailing_dots(a), strip_trailing_dots(b));
}

bool is_libvell_service(std::string_view name, std::string_view service_type) {
    return dns_names_equal(name, service_type);
}

std::string normalize_dns_name(std::string_view name) {
    std::string out(name);
    if (!out.empty() && out.back() != '.') out.push_back('.');
    return out;
}

// Cuts the service type off the end: in "vell-1._libvell._tcp.local." the stripped name has 26
// characters and the type 19, so cut is 26 - 19 - 1 = 6, the dot, and "vell-1" is returned. A name
// that does not end in the type comes back unchanged.
std::string extract_instance_name_from_service(std::string_view name,
                                               std::string_view service_type) {
    const std::string_view type = strip_trailing_dots(service_type);
    const std::string_view n = strip_trailing_dots(name);
    // Requires at least one character before the separating dot, which also keeps the subtraction
    // below from wrapping.
    if (n.size() > type.size() + 1) {
        const size_t cut = n.size() - type.size() - 1;
        if (n[cut] == '.' && equal_ignoring_case(n.substr(cut + 1), type))
            return std::string(name.substr(0, cut));
    }
    return std::string(name);
}

// Checks the total length alone; characters and label lengths are not examined.
bool is_valid_dns_name(std::string_view name) {
    return !name.empty() && name.size() <= 255;
}

}  // namespace libvell
