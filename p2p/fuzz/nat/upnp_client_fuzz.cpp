// SSDP replies and device descriptions come from any host on the LAN: reading the LOCATION,
// choosing the WAN service and resolving its control URL must never crash or read outside the
// text, and a chosen service type never carries a byte that could end a header line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/nat/upnp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace libvell::upnp_detail;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<libvell::network_utils::Ipv4Subnet> subnets = {
        {*libvell::IpAddress::parse("192.168.1.20"), *libvell::IpAddress::parse("255.255.255.0")}};
    if (const auto location = ssdp_location(text)) {
        if (location->empty()) std::abort();
        (void)location_allowed(*location, *libvell::IpAddress::parse("192.168.1.1"), subnets);
    }
    if (const auto chosen = choose_wan_service(text)) {
        if (chosen->first.empty() || chosen->second.empty() || !is_header_safe(chosen->first))
            std::abort();
        const std::string url = resolve_control_url(
            chosen->second, extract_xml_tag(text, "URLBase"), "192.168.1.1", 5000);
        std::string host, path;
        uint16_t port = 0;
        (void)parse_http_url(url, host, port, path);
    }
    (void)extract_xml_tag(text, "NewExternalIPAddress");
    (void)extract_xml_tag(text, "errorCode");
    return 0;
}
