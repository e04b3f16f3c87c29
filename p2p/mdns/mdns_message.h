#pragma once

// The DNS messages of libvell's own mDNS responder and browser (RFC 1035 wire format, used the
// RFC 6762/6763 way): the message value, the writer (never compresses), the reader (follows
// compression pointers, at most nine jumps per name), the record-data codecs the client needs
// (PTR, SRV, TXT, A; IPv4 only) and the builders of the service query and announcement.
// Pure functions: no sockets or threads. The reader never raises; malformed names end early
// with a warning under the module tag "mdns".

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace libvell {

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypePtr = 12;
inline constexpr uint16_t kDnsTypeTxt = 16;
inline constexpr uint16_t kDnsTypeSrv = 33;
inline constexpr uint16_t kDnsClassIn = 1;
// IN with the cache-flush bit: every record we build carries it.
inline constexpr uint16_t kMdnsRecordClass = 0x8001;
inline constexpr uint32_t kMdnsRecordTtl = 120;
inline constexpr uint16_t kMdnsResponseFlags = 0x8400;  // QR and AA
inline constexpr const char* kLibvellServiceType = "_libvell._tcp.local.";

struct DnsQuestion {
    std::string name;  // labels joined by '.'; a name read from a message never ends in '.'
    uint16_t type = kDnsTypePtr;
    uint16_t dns_class = kDnsClassIn;
};

struct DnsResourceRecord {
    std::string name;
    uint16_t type = kDnsTypePtr;
    uint16_t dns_class = kDnsClassIn;  // as on the wire, top bit included
    uint32_t ttl = kMdnsRecordTtl;
    std::vector<uint8_t> data;  // exactly as on the wire
    // Where data starts inside the received message; names inside SRV and PTR data are read from
    // the whole message there so that compression pointers resolve. 0 in records built here.
    size_t data_offset = 0;
};

struct DnsMessage {
    uint16_t id = 0;
    uint16_t flags = 0;
    // Written as stored: the writer never recomputes them.
    uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
    std::vector<DnsQuestion> questions;
    std::vector<DnsResourceRecord> answers, authorities, additionals;
    std::vector<uint8_t> raw_packet;  // the received datagram; empty in built messages

    bool is_response() const { return (flags & 0x8000) != 0; }
};

// What an announcement says about the local node.
struct MdnsAnnouncement {
    std::string service_name;  // instance label, sanitised when the name is built
    std::string service_type = kLibvellServiceType;
    uint16_t service_port = 0;
    std::map<std::string, std::string> txt_records;
    std::string hostname;  // host label; ".local." is appended unless it contains ".local."
    std::string local_ip;  // data of the A record
};

std::vector<uint8_t> serialize_dns_message(const DnsMessage& message);
// False for a datagram under 12 bytes, counts beyond the datagram or record data past its end;
// the message may then be partly filled.
bool deserialize_dns_message(const std::vector<uint8_t>& bytes, DnsMessage& message);

void write_dns_name(std::vector<uint8_t>& out, std::string_view name);
std::string read_dns_name(const std::vector<uint8_t>& bytes, size_t& offset);
void write_uint16(std::vector<uint8_t>& out, uint16_t value);
void write_uint32(std::vector<uint8_t>& out, uint32_t value);
// Raise std::out_of_range when the buffer is too short.
uint16_t read_uint16(const std::vector<uint8_t>& bytes, size_t& offset);
uint32_t read_uint32(const std::vector<uint8_t>& bytes, size_t& offset);
bool read_resource_records(const std::vector<uint8_t>& bytes, size_t& offset, uint16_t count,
                           std::vector<DnsResourceRecord>& records);

std::vector<uint8_t> encode_txt_record(const std::map<std::string, std::string>& entries);
std::map<std::string, std::string> decode_txt_record(const std::vector<uint8_t>& data);
std::vector<uint8_t> encode_srv_record(uint16_t priority, uint16_t weight, uint16_t port,
                                       std::string_view target);
bool decode_srv_record(const std::vector<uint8_t>& message, size_t offset, uint16_t& priority,
                       uint16_t& weight, uint16_t& port, std::string& target);

DnsResourceRecord create_ptr_record(const std::string& name, const std::string& target,
                                    uint32_t ttl);
DnsResourceRecord create_srv_record(const std::string& name, const std::string& target,
                                    uint16_t port, uint32_t ttl);
DnsResourceRecord create_txt_record(const std::string& name,
                                    const std::map<std::string, std::string>& entries,
                                    uint32_t ttl);
// Unparsable address text gives 0.0.0.0.
DnsResourceRecord create_a_record(const std::string& name, const std::string& ip, uint32_t ttl);

// Every byte other than an ASCII letter, digit or '-' becomes '-'; empty gives "libvell-node".
std::string sanitize_instance_label(std::string_view label);
// sanitize_instance_label(label) + "." + service type.
std::string create_service_instance_name(std::string_view label, std::string_view service_type);
DnsMessage create_query_message(const std::string& service_type);
DnsMessage create_announcement_message(const MdnsAnnouncement& announcement);

// DNS names are equal when they match ignoring ASCII case and trailing dots.
bool dns_names_equal(std::string_view a, std::string_view b);
bool is_libvell_service(std::string_view name, std::string_view service_type);
std::string normalize_dns_name(std::string_view name);
std::string extract_instance_name_from_service(std::string_view name,
                                               std::string_view service_type);
bool is_valid_dns_name(std::string_view name);

}  // namespace libvell
