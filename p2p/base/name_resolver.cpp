/*
 * Turns a host name into at most one address per family. A literal is answered from its own text
 * on the calling thread. Any other name goes to the pool, where a worker runs the system lookup
 * and hands the result to the callback, empty if the lookup failed.
 */
#include "p2p/base/name_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include "p2p/base/blocking_pool.h"
#include "p2p/base/logger.h"

namespace libvell {

std::optional<HostAddresses> HostAddresses::literal(const std::string& host) {
    const std::optional<IpAddress> ip = IpAddress::parse(host);
    if (!ip) return std::nullopt;
    HostAddresses out;
    (ip->is_v6() ? out.v6 : out.v4) = *ip;
    return out;
}

HostAddresses lookup_host(const std::string& host) {
    if (std::optional<HostAddresses> known = HostAddresses::literal(host)) return *known;
    HostAddresses out;
    if (host.empty()) return out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        VELL_LOG(DEBUG, "resolver", "Cannot resolve " + host + ": " + ::gai_strerror(rc));
        return out;
    }
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        const std::optional<IpAddress> ip = IpAddress::from_sockaddr(a->ai_addr);
        if (!ip) continue;
        // The system's order is kept within a family: once a slot is filled, later addresses of
        // that family are ignored.
        std::optional<IpAddress>& slot = ip->is_v6() ? out.v6 : out.v4;
        if (!slot) slot = *ip;
    }
    ::freeaddrinfo(list);
    return out;
}

bool NameResolver::resolve(const std::string& host, Done done) {
    if (std::optional<HostAddresses> known = HostAddresses::literal(host)) {
        done(*known);
        return true;
    }
    // The task holds its own host and callback, since the caller's may be gone by the time a
    // worker runs it.
    return pool_.submit_network([host, done = std::move(done)] { done(lookup_host(host)); });
}

}  // namespace libvell
