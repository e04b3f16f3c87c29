// mDNS datagrams come from anyone on the LAN: parsing, names at any offset and the record-data
// decoders must never crash or read outside the datagram.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/mdns/mdns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        libvell::Logger::getInstance().set_min_level(libvell::ERROR + 1);
        return true;
    }();
    (void)quiet;
    const std::vector<uint8_t> bytes(data, data + size);
    libvell::DnsMessage m;
    if (libvell::deserialize_dns_message(bytes, m)) {
        for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
            for (const libvell::DnsResourceRecord& r : *section) {
                uint16_t p = 0, w = 0, port = 0;
                std::string target;
                (void)libvell::decode_srv_record(m.raw_packet, r.data_offset, p, w, port, target);
                size_t off = r.data_offset;
                (void)libvell::read_dns_name(m.raw_packet, off);
                (void)libvell::decode_txt_record(r.data);
            }
        }
        (void)libvell::serialize_dns_message(m);
    }
    for (size_t off = 0; off < size && off < 64; ++off) {
        size_t at = off;
        (void)libvell::read_dns_name(bytes, at);
        if (at > size) __builtin_trap();
    }
    return 0;
}
