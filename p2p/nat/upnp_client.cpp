/*
 * Obtains port mappings from a home gateway over UPnP. Discovery multicasts SSDP searches, takes
 * the description URL from a reply, fetches that XML and picks a WAN connection service whose
 * control URL is on the same host. The result is kept in device_, which find_gateway() must fill
 * before map(), unmap() or query_external_ip() have a gateway to address. Those three send SOAP
 * actions through soap_action(), which posts over the shared HTTP helper. The upnp_detail
 * functions hold the parsing, checking and text building and use no client state; scheduling, stop
 * requests and notifications come from PortMappingClient.
 */
#include "p2p/nat/upnp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <set>

#include "p2p/base/logger.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"
#include "p2p/nat/http_client.h"

namespace libvell {
namespace upnp_detail {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Works on the half-open range [b, e), so an empty or all-blank input ends with b == e and gives
// an empty string.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower() is undefined for negative values other
    // than EOF, which a signed char holding a byte above 0x7F would give.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Loopback, multicast and the unspecified range are not a gateway on the LAN.
bool is_private_lan_v4(const IpAddress& ip) {
    // The family test comes first because bytes[0] is read below as the first IPv4 octet. The
    // limit of 224 also drops 240 to 255, beyond the multicast range.
    if (!ip.is_v4() || network_utils::is_public_ip(ip)) return false;
    const uint8_t first = ip.bytes[0];
    return first != 0 && first != 127 && first < 224;
}

}  // namespace

// Gives the match's offset from the beginning of text, not from start, so callers can pass it
// straight to substr() or back in as the next start.
std::optional<size_t> find_case_insensitive(std::string_view text, std::string_view needle,
                                            size_t start) {
    if (needle.empty()) return start <= text.size() ? std::optional<size_t>(start) : std::nullopt;
    // The first test keeps the unsigned subtraction in the second from wrapping when start lies
    // past the end.
    if (start > text.size() || text.size() - start < needle.size()) return std::nullopt;
    for (size_t i = start; i + needle.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && std::tolower(static_cast<unsigned char>(text[i + k])) ==
                                        std::tolower(static_cast<unsigned char>(needle[k])))
            ++k;
        if (k == needle.size()) return i;
    }
    return std::nullopt;
}

// Gives the trimmed text between the first matching opening tag at or after start and the next
// closing tag, ignoring case. For tag controlURL, "<controlURL> /ctl </controlURL>" gives "/ctl".
// A missing tag, an unclosed tag and an empty element all give "", so callers cannot tell them
// apart. Entities are not decoded.
std::string extract_xml_tag(std::string_view xml, std::string_view tag, size_t start) {
    std::string open = "<";
    open += tag;
    // The opening tag is searched without its '>', so a tag with attributes is found too; the next
    // '>' then marks where the content begins.
    const std::optional<size_t> at = find_case_insensitive(xml, open, start);
    if (!at) return "";
    const size_t gt = xml.find('>', *at);
    if (gt == std::string_view::npos) return "";
    std::string close = "</";
    close += tag;
    close += '>';
    const std::optional<size_t> end = find_case_insensitive(xml, close, gt + 1);
    if (!end) return "";
    return trim(xml.substr(gt + 1, *end - gt - 1));
}

// The outputs are written only on success, and any scheme other than http is refused.
bool parse_http_url(const std::string& url, std::string& host, uint16_t& port, std::string& path) {
    http::Url parsed;
    if (!http::parse_url(url, parsed) || parsed.scheme != "http") return false;
    host = parsed.host;
    port = parsed.port;
    path = parsed.path;
    return true;
}

std::string resolve_control_url(const std::string& control_url, const std::string& url_base,
                                const std::string& host, uint16_t port) {
    if (control_url.empty()) return "";
    if (lower(std::string_view(control_url).substr(0, 7)) == "http://") return control_url;
    const std::string path = control_url[0] == '/' ? control_url : "/" + control_url;
    if (!url_base.empty()) {
        std::string base = url_base;
        // The path already begins with a slash, so one trailing slash of the base is dropped to
        // avoid a double one.
        if (base.back() == '/') base.pop_back();
        return base + path;
    }
    return "http://" + host + ":" + std::to_string(port) + path;
}

// Finds which local IPv4 address the kernel would use to reach host. Connecting a UDP socket sends
// no packet; it only selects a route and source address, which getsockname() then reads. Any
// failure gives "".
std::string local_address_toward(const std::string& host, uint16_t port) {
    const std::string resolved = network_utils::resolve_hostname(host);
    const std::optional<IpAddress> ip = IpAddress::parse(resolved);
    if (!ip || !ip->is_v4()) return "";
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_storage to{};
    const uint32_t len = ip->to_sockaddr(to, port);
    std::string out;
    sockaddr_in local{};
    socklen_t local_len = sizeof(local);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 &&
        local.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) != nullptr) out = text;
    }
    ::close(fd);
    return out;
}

// True means that an HTTP response arrived, whatever its status, so callers must check status
// themselves. On failure status is 0 and response_body is empty, never left over from an earlier
// call.
bool http_exchange(const std::string& host, uint16_t port, const std::string& method,
                   const std::string& path, const std::string& headers, const std::string& body,
                   int& status, std::string& response_body, int wake_fd, int idle_ms,
                   int limit_ms) {
    http::Request req;
    req.host = host;
    req.port = port;
    req.method = method;
    req.path = path;
    req.headers = headers;
    req.body = body;
    http::Options options;
    options.connect_timeout_ms = limit_ms;
    // The idle limit is capped by the total: idle 15000 with limit 10000 gives 10000.
    options.idle_timeout_ms = std::min(idle_ms, limit_ms);
    options.total_timeout_ms = limit_ms;
    options.max_body_bytes = 262144;
    options.wake_fd = wake_fd;
    http::Response response;
    status = 0;
    response_body.clear();
    if (!http::request(req, options, response)) return false;
    status = response.status;
    response_body = std::move(response.body);
    return true;
}

// Returns the service type and its raw controlURL. The first acceptable service in document order
// wins; the order of kWanServices gives no preference. The type keeps the device's own spelling,
// since it is sent back in the SOAP request.
std::optional<std::pair<std::string, std::string>> choose_wan_service(std::string_view body) {
    static constexpr const char* kWanServices[] = {
        "urn:schemas-upnp-org:service:WANIPConnection:2",
        "urn:schemas-upnp-org:service:WANIPConnection:1",
        "urn:schemas-upnp-org:service:WANPPPConnection:1"};
    size_t offset = 0;
    for (;;) {
        const std::optional<size_t> open = find_case_insensitive(body, "<service", offset);
        if (!open) return std::nullopt;
        const std::optional<size_t> close = find_case_insensitive(body, "</service>", *open);
        if (!close) return std::nullopt;
        // "<service" also matches <serviceList>, whose block then holds the list's first service.
        const std::string_view block = body.substr(*open, *close - *open);
        const std::string type = extract_xml_tag(block, "serviceType");
        const std::string type_lower = lower(type);
        bool wanted = false;
        for (const char* s : kWanServices) wanted = wanted || type_lower == lower(s);
        // The type goes into a header line; one that could end it is not ours to send.
        if (wanted && is_header_safe(type)) {
            std::string control = extract_xml_tag(block, "controlURL");
            if (!control.empty()) return std::make_pair(type, std::move(control));
        }
        // Moving past the start of this closing tag makes the next search find a later block, so
        // every round advances and the loop ends.
        offset = *close + 1;
    }
}

// Header names in SSDP replies vary in case, hence the case-insensitive search. Without a CRLF
// after it, the value runs to the end of the datagram; a blank value counts as no location.
std::optional<std::string> ssdp_location(std::string_view datagram) {
    const std::optional<size_t> at = find_case_insensitive(datagram, "location:");
    if (!at) return std::nullopt;
    // Skips the 9 characters of "location:".
    const size_t from = *at + 9;
    const size_t end = datagram.find("\r\n", from);
    std::string value = trim(
        datagram.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (value.empty()) return std::nullopt;
    return value;
}

// Accepts a description URL only if its host parses as an IP address equal to the reply's sender,
// and that sender is a private IPv4 address on one of the given local subnets. A reply therefore
// cannot direct the following fetch to a different host.
bool location_allowed(const std::string& location, const IpAddress& source,
                      const std::vector<network_utils::Ipv4Subnet>& subnets) {
    std::string host, path;
    uint16_t port = 0;
    if (!parse_http_url(location, host, port, path)) return false;
    const std::optional<IpAddress> ip = IpAddress::parse(host);
    return ip && *ip == source && is_private_lan_v4(source) &&
           network_utils::is_on_subnet(source, subnets);
}

// Works one input character at a time, so the ampersand of an entity just written is not escaped
// again: "a&b" becomes "a&amp;b".
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool is_header_safe(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and be refused as
        // control characters. Tab, CR, LF and DEL are refused.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// Only service_type is escaped here. The arguments are inserted as ready XML, so callers must
// escape any free text in them first, as map() does.
std::string soap_body(const std::string& action, const std::string& service_type,
                      const std::string& arguments) {
    std::string b = "<?xml version=\"1.0\"?>\r\n";
    b += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" ";
    b += "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
    b += "<s:Body><u:" + action + " xmlns:u=\"" + xml_escape(service_type) + "\">";
    b += arguments;
    b += "</u:" + action + "></s:Body></s:Envelope>";
    return b;
}

// The service type goes in as it is, relying on choose_wan_service() having refused types with
// control characters. Each line carries its own CRLF.
std::string soap_headers(const std::string& action, const std::string& service_type) {
    return "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + service_type + "#" +
           action + "\"\r\n";
}

// Picks a port from 49152 to 65535, both ends included. The generator is seeded once, on first
// use, and shared by all callers, so the lock must cover each draw.
uint16_t random_conflict_port() {
    static std::mutex mutex;
    static std::mt19937 generator = [] {
        std::random_device device("/dev/urandom");
        return std::mt19937(device());
    }();
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(49152, 65535)(generator));
}

}  // namespace upnp_detail

using namespace upnp_detail;

namespace {

constexpr const char* kTag = "upnp";
// Each discovery attempt sends one search per entry.
constexpr const char* kSearchTargets[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                          "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                                          "upnp:rootdevice"};
// Bounds the AddPortMapping requests of one map() call, the first try included, so a gateway that
// keeps reporting conflicts cannot hold it forever.
constexpr int kMaxAddRequests = 6;

}  // namespace

UpnpClient::UpnpClient() : PortMappingClient(PortMapBackend::Upnp, kTag, "UPnP") {}

// Stopping here matters because once this body ends the members of this class are destroyed and
// virtual calls no longer reach its overrides.
UpnpClient::~UpnpClient() {
    stop();
}

void UpnpClient::add_mapping(PortMapProtocol protocol, uint16_t internal_port,
                             uint16_t external_port, std::string description) {
    register_mapping(protocol, internal_port, external_port, std::move(description));
}

// Only discovery decides the result. The external address query may fail without harm, since
// mapping requests do not use that address.
bool UpnpClient::find_gateway() {
    if (!discover_device(device_)) {
        VELL_LOG(WARN, kTag, "UPnP disabled: no Internet Gateway Device found");
        return false;
    }
    (void)query_external_ip(device_);
    return true;
}

Nanos UpnpClient::idle_wait() const {
    // Half the lease leaves time to renew before it runs out: 3600 gives 1800 seconds. A lease of
    // 0 never runs out, so a fixed half hour is used instead.
    return from_seconds(lease_seconds == 0 ? 1800 : lease_seconds / 2);
}

// Makes up to three rounds of searching and stops at the first gateway whose description yields a
// usable service. device is changed only when this returns true.
bool UpnpClient::discover_device(Device& device) {
    const int fd = create_udp_socket(0, "", AddressFamily::IPv4);
    if (fd < 0) {
        VELL_LOG(ERROR, kTag, "Failed to create SSDP socket");
        return false;
    }
    const std::vector<network_utils::Ipv4Subnet> subnets = network_utils::get_local_ipv4_subnets();
    // Kept across rounds, because the same device may answer several search targets and repeated
    // searches; each location is handled at most once per discovery.
    std::set<std::string> seen;
    bool found = false;
    for (int attempt = 0; attempt < 3 && !found; ++attempt) {
        if (stop_requested()) break;
        for (const char* target : kSearchTargets) {
            const std::string text =
                std::string(
                    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: "
                    "\"ssdp:discover\"\r\nMX: 2\r\nST: ") +
                target + "\r\n\r\n";
            (void)send_udp_data(fd, std::vector<uint8_t>(text.begin(), text.end()),
                                "239.255.255.250", 1900, AddressFamily::IPv4);
        }
        // The window matches the MX value of 2 seconds, the longest a device may delay its answer.
        // It is checked between receives, so a description fetch begun inside it may run past its
        // end.
        const Nanos window_end = monotonic_ns() + from_ms(2000);
        while (!found && !stop_requested()) {
            const int64_t left_ms = to_ms(window_end - monotonic_ns());
            if (left_ms <= 0) break;
            Address sender;
            // Waits for what is left of the window but at most one second, so the loop conditions
            // are looked at again regularly. With 300 ms left it waits 300 ms.
            const std::vector<uint8_t> got = receive_udp_data(
                fd, 2048, sender, static_cast<int>(std::min<int64_t>(1000, left_ms)), wake_fd());
            if (got.empty()) continue;
            const std::optional<std::string> location = ssdp_location(
                std::string_view(reinterpret_cast<const char*>(got.data()), got.size()));
            if (!location || !seen.insert(*location).second) continue;
            if (!location_allowed(*location, sender.ip, subnets)) {
                VELL_LOG(DEBUG, kTag,
                         "Ignoring SSDP reply from " + sender.ip.to_string() +
                             ": location not on that LAN host (" + printable(*location) + ")");
                continue;
            }
            // The address is taken on the route to the gateway because a host with several
            // interfaces must name the one the gateway can reach as the mapping's internal client.
            const std::string local = local_address_toward(sender.ip.to_string(), sender.port);
            VELL_LOG(
                DEBUG, kTag,
                "SSDP reply from " + sender.ip.to_string() + " location=" + printable(*location));
            found = fetch_description(*location, local, device);
        }
    }
    // Every path after the socket is opened leaves through here, so nothing inside the loops may
    // return directly without closing fd.
    close_socket(fd);
    return found;
}

// Reads the description at location and fills device from it. Returns false, leaving device as it
// was, when the fetch, the service choice or a control URL check fails.
bool UpnpClient::fetch_description(const std::string& location, const std::string& local_ip,
                                   Device& device) {
    std::string host, path;
    uint16_t port = 0;
    if (!parse_http_url(location, host, port, path)) return false;
    int status = 0;
    std::string body;
    if (!http_exchange(host, port, "GET", path, "", "", status, body, wake_fd(), idle_timeout_ms) ||
        status != 200) {
        VELL_LOG(DEBUG, kTag,
                 "Failed to fetch device description from " + printable(location) + " (status " +
                     std::to_string(status) + ")");
        return false;
    }
    const auto chosen = choose_wan_service(body);
    if (!chosen) {
        VELL_LOG(DEBUG, kTag, "No WAN connection service found at " + printable(location));
        return false;
    }
    const std::string& service_type = chosen->first;
    const std::string& control = chosen->second;
    // URLBase is optional; when it is absent this is empty and the control URL is resolved against
    // the address the description came from.
    const std::string url_base = extract_xml_tag(body, "URLBase");
    const std::string control_url = resolve_control_url(control, url_base, host, port);
    // Filled locally and moved out at the end, so a rejected description cannot leave a
    // half-changed device behind. The host check below compares text and allows a different port;
    // the path check keeps control characters out of the request.
    Device d;
    if (!parse_http_url(control_url, d.host, d.port, d.path)) return false;
    // The description may not send our requests anywhere but the gateway that gave it.
    if (d.host != host || !is_header_safe(d.path)) {
        VELL_LOG(DEBUG, kTag,
                 "Ignoring control URL " + printable(control_url) + " off the gateway at " +
                     printable(location));
        return false;
    }
    d.control_url = control_url;
    d.service_type = service_type;
    // The address found during discovery is preferred; the lookup toward the control host is a
    // fallback for when that one failed.
    d.local_ip = local_ip.empty() ? local_address_toward(d.host, d.port) : local_ip;
    VELL_LOG(INFO, kTag,
             "Found UPnP IGD: service=" + printable(d.service_type) +
                 " control=" + printable(d.control_url) + " localIP=" + d.local_ip);
    if (d.control_url.empty() || d.service_type.empty()) return false;
    device = std::move(d);
    return true;
}

// Posts one action and returns true only for status 200 without a UPnP errorCode. The optional
// outputs are reset on every call: answered becomes true once any HTTP response arrives, even an
// error, while error_code stays 0 unless the response carries a code.
bool UpnpClient::soap_action(const Device& device, const std::string& action,
                             const std::string& arguments, std::string& response, int* error_code,
                             int wake_fd, int limit_ms, bool* answered) {
    if (error_code != nullptr) *error_code = 0;
    if (answered != nullptr) *answered = false;
    int status = 0;
    if (!http_exchange(device.host, device.port, "POST", device.path,
                       soap_headers(action, device.service_type),
                       soap_body(action, device.service_type, arguments), status, response, wake_fd,
                       idle_timeout_ms, limit_ms))
        return false;
    if (answered != nullptr) *answered = true;
    // Looked at before the status because UPnP reports action failures as HTTP 500 with the actual
    // reason in the body.
    const std::string code_text = extract_xml_tag(response, "errorCode");
    if (!code_text.empty()) {
        // Text that is not a number gives 0, yet the action still counts as failed.
        const int code = std::atoi(code_text.c_str());
        if (error_code != nullptr) *error_code = code;
        VELL_LOG(DEBUG, kTag,
                 "SOAP " + action + " returned status " + std::to_string(status) +
                     " upnp errorCode " + std::to_string(code));
        return false;
    }
    if (status != 200) {
        VELL_LOG(DEBUG, kTag, "SOAP " + action + " returned status " + std::to_string(status));
        return false;
    }
    return true;
}

// Requests the mapping and adapts to the gateway's answer: a conflict changes the external port, a
// refusal of timed leases switches to a permanent one, and anything else ends the attempts.
// Success sets active and renew_at; failure notifies with the reason.
PortMappingClient::MapOutcome UpnpClient::map(Mapping& mapping) {
    const Device& device = device_;
    const std::string p = to_string(mapping.protocol);
    int code = 0;
    bool answered = false;
    for (int request = 0; request < kMaxAddRequests && !stop_requested(); ++request) {
        // Read anew in each round, since a refusal further down may have set permanent_only_.
        const uint32_t lease = permanent_only_ ? 0 : lease_seconds;
        const std::string args =
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>" +
            std::to_string(mapping.external_port) + "</NewExternalPort><NewProtocol>" + p +
            "</NewProtocol><NewInternalPort>" + std::to_string(mapping.internal_port) +
            "</NewInternalPort><NewInternalClient>" + xml_escape(device.local_ip) +
            "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" +
            xml_escape(mapping.description) + "</NewPortMappingDescription><NewLeaseDuration>" +
            std::to_string(lease) + "</NewLeaseDuration>";
        std::string response;
        if (soap_action(device, "AddPortMapping", args, response, &code, wake_fd(), 10000,
                        &answered)) {
            mapping.active = true;
            // Renewal comes at half the lease but no sooner than 60 seconds: 3600 gives 1800,
            // while 100 gives 60 rather than 50. Permanent mappings are requested again every half
            // hour.
            const uint32_t renew = lease == 0 ? 1800 : std::max<uint32_t>(60, lease / 2);
            mapping.renew_at = now() + from_seconds(renew);
            VELL_LOG(INFO, kTag,
                     "UPnP mapped " + p + " external " + std::to_string(mapping.external_port) +
                         " -> " + device.local_ip + ":" + std::to_string(mapping.internal_port) +
                         " (lease " + std::to_string(lease) + "s)");
            return MapOutcome::Mapped;
        }
        if (code == 718 || code == 501) {
            const uint16_t next = random_conflict_port();
            VELL_LOG(DEBUG, kTag,
                     "External port " + std::to_string(mapping.external_port) +
                         " conflicts (error " + std::to_string(code) + "); retrying with " +
                         std::to_string(next));
            // Stored in the mapping itself, so renewal and unmap() later name the port that was
            // really obtained, not the one first asked for.
            mapping.external_port = next;
            continue;
        }
        if (code == 725 && !permanent_only_) {
            VELL_LOG(DEBUG, kTag, "IGD supports permanent leases only; retrying without a lease");
            // Stays set on the client, so later calls ask for a permanent lease at once. The
            // condition above lets this retry happen only once; a second 725 ends the loop.
            permanent_only_ = true;
            continue;
        }
        break;
    }
    // Reached after a final error, when the requests run out or when a stop is requested. The code
    // is that of the last request, and 0 if it brought no UPnP error.
    std::string text = "AddPortMapping failed";
    if (code != 0) text += " (UPnP error " + std::to_string(code) + ")";
    VELL_LOG(WARN, kTag,
             "UPnP " + text + " for " + p + " port " + std::to_string(mapping.internal_port));
    notify(mapping, false, text);
    // Also reflects the last request only: if a conflict reply is followed by a request that gets
    // no response, the outcome is Unanswered. The same holds when a stop came before the first
    // request.
    return answered ? MapOutcome::Refused : MapOutcome::Unanswered;
}

// budget_ms limits the whole HTTP exchange. Passing -1 in place of wake_fd() means the wake
// descriptor that interrupts the other requests cannot cut this one short.
bool UpnpClient::unmap(const Mapping& mapping, int budget_ms) {
    const Device& device = device_;
    const std::string p = to_string(mapping.protocol);
    // Remote host, external port and protocol together identify a mapping, so they must match what
    // map() sent, including the empty remote host.
    const std::string args = "<NewRemoteHost></NewRemoteHost><NewExternalPort>" +
                             std::to_string(mapping.external_port) +
                             "</NewExternalPort><NewProtocol>" + p + "</NewProtocol>";
    std::string response;
    // Asked to go, whether or not the gateway confirmed it: a later start maps it again.
    if (!soap_action(device, "DeletePortMapping", args, response, nullptr, -1, budget_ms))
        return true;
    VELL_LOG(INFO, kTag,
             "UPnP removed mapping " + p + " external " + std::to_string(mapping.external_port));
    return true;
}

// Publishes the address as the gateway's text, without parsing it. If the request fails or the
// element is empty, set_external_ip() is not called and any earlier value stays.
bool UpnpClient::query_external_ip(const Device& device) {
    std::string response;
    if (!soap_action(device, "GetExternalIPAddress", "", response, nullptr, wake_fd()))
        return false;
    const std::string ip = extract_xml_tag(response, "NewExternalIPAddress");
    if (ip.empty()) return false;
    set_external_ip(ip);
    VELL_LOG(INFO, kTag, "UPnP external IP: " + printable(ip));
    return true;
}

}  // namespace libvell
