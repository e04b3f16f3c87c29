// Address text parsing: IpAddress::parse, split_host_port, parse_port and Address::parse never
// crash, and whatever they accept prints back to a text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/base/address.h"

using namespace libvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto ip = IpAddress::parse(text)) {
        auto again = IpAddress::parse(ip->to_string());
        if (!again || *again != *ip) std::abort();
    }
    if (auto port = parse_port(text)) {
        if (*port == 0) std::abort();
    }
    if (auto hp = split_host_port(text)) {
        if (hp->host.empty() || hp->port == 0) std::abort();
        if (hp->host.data() < text.data() ||
            hp->host.data() + hp->host.size() > text.data() + text.size()) {
            std::abort();
        }
    }
    if (auto addr = Address::parse(text)) {
        auto again = Address::parse(addr->to_string());
        if (!again || *again != *addr) std::abort();
    }
    return 0;
}
