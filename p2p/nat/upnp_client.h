#pragma once

// Forwards ports of this host on the local Internet Gateway Device through UPnP (IPv4): finds the
// gateway with SSDP, reads its device description, takes the first WANIPConnection:2/1 or
// WANPPPConnection:1 service with a control URL, asks for the external address, adds every
// registered mapping with AddPortMapping (a random port after a conflict, lease 0 once the gateway
// says it takes only permanent leases), renews each at half its lease (never sooner than 60 s),
// asks again soon after a request the gateway left unanswered, and deletes them with
// DeletePortMapping when it stops (the shared part in port_mapping_client.h).
//
// What an SSDP reply may point at is limited: its LOCATION must name the very host that sent the
// reply, a private IPv4 address on one of our subnets, and the control URL must stay on that host;
// a service type with control bytes is passed over, and texts put into SOAP XML are escaped. A
// client may be stopped and started again: deleted mappings are inactive again and a fresh worker
// maps them anew.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/network_utils.h"
#include "p2p/nat/port_mapping_client.h"

namespace libvell {

namespace upnp_detail {

// The trimmed content of the first <tag ...>...</tag> at or after `start` (letter case ignored; a
// tag whose name merely begins with `tag` matches too); "" when there is none.
std::string extract_xml_tag(std::string_view xml, std::string_view tag, size_t start = 0);
// True for an "http" URL that http::parse_url accepts.
bool parse_http_url(const std::string& url, std::string& host, uint16_t& port, std::string& path);
// An absolute control URL: unchanged when it starts with http://, else joined to the URL base, or
// to http://host:port when there is no base.
std::string resolve_control_url(const std::string& control_url, const std::string& url_base,
                                const std::string& host, uint16_t port);
std::optional<size_t> find_case_insensitive(std::string_view text, std::string_view needle,
                                            size_t start = 0);
// This host's IPv4 address on the route toward host:port (a name is resolved to IPv4 first); ""
// when there is none. Sends nothing.
std::string local_address_toward(const std::string& host, uint16_t port);
// One HTTP exchange with the client's limits (at most `limit_ms`, 10 s by default, to connect
// and overall, at most `idle_ms` of silence, 256 KiB of body); a readable wake_fd cuts it short.
bool http_exchange(const std::string& host, uint16_t port, const std::string& method,
                   const std::string& path, const std::string& headers, const std::string& body,
                   int& status, std::string& response_body, int wake_fd, int idle_ms = 250,
                   int limit_ms = 10000);

// The first WANIPConnection:2/1 or WANPPPConnection:1 service of a device description (type
// letter case ignored) that has a control URL and a type without control bytes: its type as
// written and its control URL; nothing when there is none.
std::optional<std::pair<std::string, std::string>> choose_wan_service(std::string_view body);
// The LOCATION value of an SSDP reply; nothing when the header is absent or empty.
std::optional<std::string> ssdp_location(std::string_view datagram);
// May a reply from `source` send us to `location`? Only to the replying host itself, and only when
// that is a private IPv4 address on one of `subnets`.
bool location_allowed(const std::string& location, const IpAddress& source,
                      const std::vector<network_utils::Ipv4Subnet>& subnets);
// & < > " ' as character references.
std::string xml_escape(std::string_view text);
// No byte below 0x20 and no 0x7F.
bool is_header_safe(std::string_view text);
// The SOAP envelope and header lines of one control request.
std::string soap_body(const std::string& action, const std::string& service_type,
                      const std::string& arguments);
std::string soap_headers(const std::string& action, const std::string& service_type);
// A port drawn uniformly from 49152..65535 by the process's one generator.
uint16_t random_conflict_port();

}  // namespace upnp_detail

class UpnpClient : public PortMappingClient {
  public:
    struct Device {
        std::string control_url;
        std::string service_type;
        std::string host;
        uint16_t port = 0;
        std::string path;
        std::string local_ip;
    };

    UpnpClient();
    ~UpnpClient() override;

    // A home gateway may think for a second or more before a SOAP answer, longer when busy.
    static constexpr int kIdleTimeoutMs = 5000;

    // Set before start. The longest silence of a gateway within one HTTP exchange.
    int idle_timeout_ms = kIdleTimeoutMs;

    void add_mapping(PortMapProtocol protocol, uint16_t internal_port, uint16_t external_port,
                     std::string description);

  private:
    bool find_gateway() override;
    bool begin_pass(bool) override { return true; }
    // Reports a failure itself; a success is the caller's to report, once the table holds it.
    MapOutcome map(Mapping& mapping) override;
    bool unmap(const Mapping& mapping, int budget_ms) override;
    Nanos idle_wait() const override;

    bool discover_device(Device& device);
    bool fetch_description(const std::string& location, const std::string& local_ip,
                           Device& device);
    // One control request, cut short by a stop; `limit_ms` bounds it (a removal at stop, whose
    // wake socket is already readable, passes -1 for the wake descriptor instead). `answered`:
    // whether the gateway sent a response at all, whatever it said.
    bool soap_action(const Device& device, const std::string& action, const std::string& arguments,
                     std::string& response, int* error_code, int wake_fd, int limit_ms = 10000,
                     bool* answered = nullptr);
    bool query_external_ip(const Device& device);

    std::atomic<bool> permanent_only_{false};
    Device device_;  // the worker's
};

}  // namespace libvell
