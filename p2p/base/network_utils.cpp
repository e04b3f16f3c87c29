/*
 * Answers questions about addresses and the local network from text, the system resolver, the
 * interface list and the kernel's routing table. The text checks and the netlink parsers work on
 * plain input without system state, while the lookups and dumps around them fetch the data.
 * Gateway detection joins the two sides: it dumps the IPv4 routes, extracts the gateways of the
 * default ones, and adds guesses made from the interface addresses. Failures show as empty results
 * or false rather than exceptions, so an empty list can mean either an error or that nothing was
 * found.
 */
#include "p2p/base/network_utils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "p2p/base/logger.h"

namespace libvell::network_utils {

namespace {

constexpr const char* kTag = "network_utils";

bool inet_pton_accepts(int af, std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy;
    // 63 characters plus the terminator just fit. An embedded NUL must be refused, or the text
    // would be judged only by the part before it.
    if (text.size() >= 64 || text.find('\0') != std::string_view::npos) return false;
    char buf[64];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    uint8_t out[16];
    return inet_pton(af, buf, out) == 1;
}

// First result of getaddrinfo for the family as text, or "" with the resolver's error code.
std::string lookup_first(const std::string& host, int family, int& rc) {
    addrinfo hints{};
    hints.ai_family = family;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    // An empty list with rc 0 also gives an empty text, so a caller that tests only rc can still
    // receive "".
    if (rc != 0 || res == nullptr) return {};
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = nullptr;
    if (family == AF_INET) {
        src = &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    } else {
        src = &reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr;
    }
    std::string text;
    if (inet_ntop(family, src, buf, sizeof buf) != nullptr) text = buf;
    freeaddrinfo(res);
    return text;
}

// One getifaddrs pass over the addresses of one family. False when getifaddrs failed.
bool collect_interface_addresses(int family, std::vector<std::string>& out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        VELL_LOG(ERROR, kTag, "getifaddrs failed");
        return false;
    }
    const char* word = family == AF_INET ? "IPv4" : "IPv6";
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An interface without an address of its own appears with a null ifa_addr, which must be
        // tested before the family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != family) continue;
        char buf[INET6_ADDRSTRLEN];
        const void* src =
            family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr);
        // Only the address bytes are printed, without the IPv6 scope, so the same link-local
        // address on two interfaces yields the same text twice.
        if (inet_ntop(family, src, buf, sizeof buf) == nullptr) continue;
        out.emplace_back(buf);
        VELL_LOG(DEBUG, kTag,
                 std::string("Found local ") + word + " address: " + buf + " on interface " +
                     (it->ifa_name ? it->ifa_name : ""));
    }
    freeifaddrs(list);
    return true;
}

void add_unique(std::vector<std::string>& list, const std::string& text) {
    // Drops the empty text that v4_text gives on failure. The linear search keeps the order of
    // first appearance, which gateway_candidates uses as its ranking.
    if (text.empty()) return;
    if (std::find(list.begin(), list.end(), text) != list.end()) return;
    list.push_back(text);
}

// Copies the bytes instead of casting the pointer, because a position inside a netlink buffer need
// not be aligned for T. The caller must have checked that sizeof(T) bytes are left.
template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::string v4_text(const uint8_t* p) {
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, p, buf, sizeof buf) == nullptr) return {};
    return buf;
}

// Gateways named in the next-hop list of a multipath route.
void multipath_gateways(const uint8_t* p, size_t len, std::vector<std::string>& out) {
    size_t off = 0;
    while (off + sizeof(rtnexthop) <= len) {
        auto nh = load<rtnexthop>(p + off);
        // The lower bound ensures that the walk moves forward, and the upper one keeps the hop
        // inside the list. Since off is below len here, the subtraction cannot wrap.
        if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > len - off) return;
        size_t a = off + RTNH_ALIGN(sizeof(rtnexthop));
        size_t end = off + nh.rtnh_len;
        while (a + sizeof(rtattr) <= end) {
            auto attr = load<rtattr>(p + a);
            if (attr.rta_len < sizeof(rtattr) || attr.rta_len > end - a) break;
            // RTA_LENGTH(0) is the 4-byte attribute header, so an IPv4 gateway has rta_len 8 and a
            // payload of 8 - 4 = 4 bytes.
            if (attr.rta_type == RTA_GATEWAY && attr.rta_len - RTA_LENGTH(0) == 4) {
                out.push_back(v4_text(p + a + RTA_LENGTH(0)));
            }
            // Attributes are padded to 4 bytes: a length of 5 moves on by 8. The padding may carry
            // the position past the end, which the loop condition catches.
            a += RTA_ALIGN(attr.rta_len);
        }
        off += RTNH_ALIGN(nh.rtnh_len);
    }
}

// The gateways of one RTM_NEWROUTE message body when it is an IPv4 default route.
void route_gateways(const uint8_t* p, size_t len, std::vector<std::string>& out) {
    if (len < sizeof(rtmsg)) return;
    auto rt = load<rtmsg>(p);
    // A default route has a destination prefix of length 0; unicast leaves out blackhole,
    // unreachable and similar routes, which have no gateway to use.
    if (rt.rtm_family != AF_INET || rt.rtm_dst_len != 0 || rt.rtm_type != RTN_UNICAST) return;
    // True from the start because a default route normally carries no RTA_DST at all; an attribute
    // with a nonzero address turns it false.
    bool default_dst = true;
    std::vector<std::string> found;
    size_t a = NLMSG_ALIGN(sizeof(rtmsg));
    while (a + sizeof(rtattr) <= len) {
        auto attr = load<rtattr>(p + a);
        if (attr.rta_len < sizeof(rtattr) || attr.rta_len > len - a) break;
        const uint8_t* payload = p + a + RTA_LENGTH(0);
        size_t plen = attr.rta_len - RTA_LENGTH(0);
        if (attr.rta_type == RTA_DST && plen == 4) {
            default_dst = load<uint32_t>(payload) == 0;
        } else if (attr.rta_type == RTA_GATEWAY && plen == 4) {
            found.push_back(v4_text(payload));
        } else if (attr.rta_type == RTA_MULTIPATH) {
            multipath_gateways(payload, plen, found);
        }
        a += RTA_ALIGN(attr.rta_len);
    }
    // Gateways are handed over only after the whole walk, since a destination attribute may follow
    // the gateway and rule the route out.
    if (default_dst) out.insert(out.end(), found.begin(), found.end());
}

// Reads a whole IPv4 route dump from the kernel; empty when the socket or the dump fails.
std::vector<uint8_t> dump_ipv4_routes() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return {};
    // The kernel answers a dump at once; the limit only keeps a broken socket from hanging us.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    struct {
        nlmsghdr hdr;
        rtmsg body;
    } req{};
    // The length covers the header and the body: 16 + 12 = 28 bytes. The same value is the size
    // given to sendto.
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.hdr.nlmsg_type = RTM_GETROUTE;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.hdr.nlmsg_seq = 1;
    req.body.rtm_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
        close(fd);
        return {};
    }

    std::vector<uint8_t> all;
    std::vector<uint8_t> chunk(32768);
    for (;;) {
        ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        // A time-out, an error or an end of data discards what was collected, so the caller never
        // takes a partial dump for the whole table.
        if (n <= 0) {
            all.clear();
            break;
        }
        all.insert(all.end(), chunk.begin(), chunk.begin() + n);
        // Done when this chunk ends the dump (NLMSG_DONE or an error message).
        bool finished = false;
        size_t off = 0;
        // The dump arrives in several datagrams, each starting at a message header, so every chunk
        // is scanned from its beginning for the end marker.
        while (off + sizeof(nlmsghdr) <= static_cast<size_t>(n)) {
            auto h = load<nlmsghdr>(chunk.data() + off);
            // A length below the header size could leave off unchanged, as 0 would, and the scan
            // would never end.
            if (h.nlmsg_len < sizeof(nlmsghdr)) break;
            if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) finished = true;
            off += NLMSG_ALIGN(h.nlmsg_len);
        }
        if (finished) break;
        // The limit is 16 * 1048576 = 16777216 bytes; beyond it the dump counts as failed.
        if (all.size() > (16u << 20)) {  // no routing table is this large
            all.clear();
            break;
        }
    }
    close(fd);
    return all;
}

}  // namespace

std::string resolve_hostname(const std::string& host) {
    VELL_LOG(DEBUG, kTag, "Resolving hostname: " + host);
    if (host.empty()) {
        VELL_LOG(DEBUG, kTag, "Empty hostname provided");
        return {};
    }
    // A literal is returned unchanged, without asking the resolver.
    if (is_valid_ipv4(host)) {
        VELL_LOG(DEBUG, kTag, "Already an IP address: " + host);
        return host;
    }
    int rc = 0;
    std::string text = lookup_first(host, AF_INET, rc);
    if (rc != 0) {
        VELL_LOG(INFO, kTag, "Failed to resolve hostname " + host + ": " + gai_strerror(rc));
        return {};
    }
    VELL_LOG(INFO, kTag, "Resolved " + host + " to " + text);
    return text;
}

std::string resolve_hostname_v6(const std::string& host) {
    VELL_LOG(DEBUG, kTag, "Resolving hostname to IPv6: " + host);
    if (host.empty()) {
        VELL_LOG(DEBUG, kTag, "Empty hostname provided");
        return {};
    }
    if (is_valid_ipv6(host)) {
        VELL_LOG(DEBUG, kTag, "Already an IPv6 address: " + host);
        return host;
    }
    // Tested before the lookup, so an IPv4 literal ends here with an empty result and no resolver
    // call.
    if (is_valid_ipv4(host)) {
        VELL_LOG(DEBUG, kTag, "IPv4 literal has no IPv6 form: " + host);
        return {};
    }
    int rc = 0;
    std::string text = lookup_first(host, AF_INET6, rc);
    if (rc != 0) {
        VELL_LOG(DEBUG, kTag,
                 "Failed to resolve hostname " + host + " to IPv6: " + gai_strerror(rc));
        return {};
    }
    VELL_LOG(DEBUG, kTag, "Resolved " + host + " to IPv6 " + text);
    return text;
}

bool is_valid_ipv4(std::string_view text) {
    int parts = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t dot = text.find('.', start);
        bool last = dot == std::string_view::npos;
        std::string_view part = text.substr(start, last ? std::string_view::npos : dot - start);
        // With "1.2.3.4." the loop ends here with four parts counted, and inet_pton then refuses
        // the trailing dot. Empty text has start 0 and fails the empty-part test instead.
        if (last && part.empty() && start > 0) break;  // nothing after the last dot
        if (++parts > 4) return false;
        if (part.empty() || part.size() > 3) return false;
        if (part.size() > 1 && part[0] == '0') return false;
        // Three digits at most keep the value within 999, so it cannot overflow.
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        if (last) break;
        start = dot + 1;
    }
    return parts == 4 && inet_pton_accepts(AF_INET, text);
}

bool is_valid_ipv6(std::string_view text) {
    return inet_pton_accepts(AF_INET6, text);
}

bool is_hostname(std::string_view text) {
    if (is_valid_ipv4(text) || is_valid_ipv6(text)) return false;
    if (text.empty() || text.size() > 253) return false;
    if (text.front() == '.' || text.front() == '-' || text.back() == '.' || text.back() == '-')
        return false;
    if (text.find("..") != std::string_view::npos || text == ".") return false;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7E) continue;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_public_ip(const IpAddress& ip) {
    const auto& b = ip.bytes;
    if (ip.family == IpFamily::V4) {
        if (b[0] == 0 || b[0] == 10 || b[0] == 127) return false;
        if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return false;
        if (b[0] == 192 && b[1] == 168) return false;
        if (b[0] == 169 && b[1] == 254) return false;
        if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return false;
        // From 224 upwards lie multicast, the reserved block and broadcast.
        return b[0] < 224;
    }
    if (ip.family == IpFamily::V6) {
        // Fifteen zero bytes leave only the last one to tell the unspecified address :: and the
        // loopback ::1 from others.
        bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
        if (zero_prefix && (b[15] == 0 || b[15] == 1)) return false;
        if (b[0] == 0xFC || b[0] == 0xFD) return false;
        // Link-local fe80::/10 fixes ten bits, so the second byte runs from 0x80 to 0xBF.
        if (b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF) return false;
        return b[0] != 0xFF;
    }
    return false;
}

bool is_public_ip(std::string_view text) {
    auto ip = IpAddress::parse(text);
    // Text that does not parse counts as not public.
    return ip && is_public_ip(*ip);
}

std::vector<std::string> get_local_interface_addresses_v4() {
    VELL_LOG(DEBUG, kTag, "Getting local IPv4 interface addresses");
    std::vector<std::string> out;
    if (!collect_interface_addresses(AF_INET, out)) return {};
    VELL_LOG(INFO, kTag, "Found " + std::to_string(out.size()) + " local IPv4 addresses");
    return out;
}

std::vector<std::string> get_local_interface_addresses() {
    VELL_LOG(DEBUG, kTag, "Getting all local interface addresses (IPv4 and IPv6)");
    std::vector<std::string> out = get_local_interface_addresses_v4();
    size_t v4 = out.size();
    VELL_LOG(DEBUG, kTag, "Getting local IPv6 interface addresses");
    std::vector<std::string> v6;
    // The families are read in separate passes, so a failure in one still leaves the addresses of
    // the other; IPv4 comes first in the result.
    if (collect_interface_addresses(AF_INET6, v6)) {
        VELL_LOG(INFO, kTag, "Found " + std::to_string(v6.size()) + " local IPv6 addresses");
    }
    out.insert(out.end(), v6.begin(), v6.end());
    VELL_LOG(INFO, kTag,
             "Found " + std::to_string(out.size()) + " total local interface addresses (" +
                 std::to_string(v4) + " IPv4, " + std::to_string(v6.size()) + " IPv6)");
    return out;
}

std::vector<Ipv4Subnet> get_local_ipv4_subnets() {
    std::vector<Ipv4Subnet> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        VELL_LOG(ERROR, kTag, "getifaddrs failed");
        return out;
    }
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // Both the address and its mask are needed to form a subnet, so an entry lacking either is
        // passed over.
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
        if (i->ifa_addr->sa_family != AF_INET) continue;
        std::optional<IpAddress> a = IpAddress::from_sockaddr(i->ifa_addr);
        std::optional<IpAddress> m = IpAddress::from_sockaddr(i->ifa_netmask);
        if (a && m && a->is_v4() && m->is_v4()) out.push_back(Ipv4Subnet{*a, *m});
    }
    freeifaddrs(list);
    return out;
}

bool is_on_subnet(const IpAddress& ip, const std::vector<Ipv4Subnet>& subnets) {
    if (!ip.is_v4()) return false;
    for (const Ipv4Subnet& s : subnets) {
        if (!s.address.is_v4() || !s.netmask.is_v4()) continue;
        bool same = true;
        for (size_t i = 0; i < 4 && same; ++i)
            same = (ip.bytes[i] & s.netmask.bytes[i]) == (s.address.bytes[i] & s.netmask.bytes[i]);
        if (same) return true;
    }
    return false;
}

std::vector<std::string> parse_default_routes(const uint8_t* data, size_t len) {
    std::vector<std::string> out;
    size_t off = 0;
    while (off + sizeof(nlmsghdr) <= len) {
        auto h = load<nlmsghdr>(data + off);
        // A malformed or cut message ends the walk, and the gateways found before it are kept. The
        // lower bound also keeps the body length passed on below from wrapping.
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > len - off) break;
        if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) break;
        if (h.nlmsg_type == RTM_NEWROUTE) {
            route_gateways(data + off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN, out);
        }
        off += NLMSG_ALIGN(h.nlmsg_len);
    }
    return out;
}

std::vector<std::string> gateway_candidates(const std::vector<std::string>& route_gateways,
                                            const std::vector<std::string>& interface_v4) {
    std::vector<std::string> out;
    // Gateways read from routes come first, so a guess that names the same address adds nothing.
    for (const auto& g : route_gateways) add_unique(out, g);
    for (const auto& a : interface_v4) {
        if (a.empty() || a == "127.0.0.1") continue;
        size_t dot = a.rfind('.');
        if (dot == std::string::npos) continue;
        add_unique(out, a.substr(0, dot) + ".1");
    }
    return out;
}

std::vector<std::string> get_default_gateways() {
    std::vector<uint8_t> dump = dump_ipv4_routes();
    std::vector<std::string> routes;
    if (dump.empty()) {
        VELL_LOG(DEBUG, kTag, "PF_ROUTE sysctl for default gateway failed");
    } else {
        routes = parse_default_routes(dump.data(), dump.size());
    }
    // The guesses are added even when the dump failed, so an interface address alone can still
    // yield a candidate.
    auto out = gateway_candidates(routes, get_local_interface_addresses_v4());
    VELL_LOG(INFO, kTag,
             "Detected " + std::to_string(out.size()) + " default gateway candidate(s)");
    return out;
}

}  // namespace libvell::network_utils
