// The set-up the TCP listener and the UDP socket share (declared in socket_helpers.h): a socket
// of the family, its options, the bind address and the bind, with the failing step's error kept.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "p2p/base/logger.h"
#include "p2p/base/socket_helpers.h"

namespace libvell::socket_detail {

namespace {

constexpr const char* kTag = "socket";

// The wildcard of the family for an empty text; false when the text does not parse.
bool bind_sockaddr(bool v4, const std::string& text, int port, sockaddr_storage& ss,
                   socklen_t& len) {
    std::memset(&ss, 0, sizeof ss);
    if (v4) {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(static_cast<uint16_t>(port));
        s4->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof(sockaddr_in);
        return text.empty() || inet_pton(AF_INET, text.c_str(), &s4->sin_addr) == 1;
    }
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    s6->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
    return text.empty() || inet_pton(AF_INET6, text.c_str(), &s6->sin6_addr) == 1;
}

// A failed step: the line, the socket closed, the error kept (EINVAL where the step set none).
SocketResult failed(int fd, LogLevel level, const std::string& line, int error) {
    Logger& logger = Logger::getInstance();
    if (logger.enabled(level)) logger.log(level, kTag, line);
    close_socket(fd, false);
    return {-1, error != 0 ? error : EINVAL};
}

}  // namespace

SocketResult open_bound_socket(const BindSpec& spec) {
    const std::string word = family_word(spec.family);
    const std::string what = word + " " + spec.noun;
    const bool v4 = spec.family == AddressFamily::IPv4;
    const int fd = socket(v4 ? AF_INET : AF_INET6, spec.type, 0);
    if (fd < 0) {
        const int error = errno;
        VELL_LOG(ERROR, kTag, "Failed to create " + what + " (error: " + error_text(error) + ")");
        return {-1, error};
    }
    int one = 1;
    if (spec.reuse_address && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        const int error = errno;
        return failed(fd, ERROR,
                      "Failed to set " + what + " options (error: " + error_text(error) + ")",
                      error);
    }
    int v6only = spec.family == AddressFamily::IPv6 ? 1 : 0;
    if (!v4 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0 &&
        v6only == 0)
        VELL_LOG(WARN, kTag,
                 "Failed to disable IPv6-only mode, will be IPv6 only (error: " +
                     error_text(errno) + ")");
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!bind_sockaddr(v4, spec.bind_address, spec.port, ss, len))
        return failed(fd, ERROR,
                      std::string(v4 ? "Invalid IPv4" : "Invalid IPv6") +
                          " bind address: " + spec.bind_address,
                      EINVAL);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        const int error = errno;
        const std::string port = std::to_string(spec.port);
        if (spec.quiet_when_held)
            return failed(fd, DEBUG,
                          "Port " + port + " already held, " + word +
                              (spec.type == SOCK_DGRAM ? " UDP" : " TCP") +
                              " bind declined (error: " + error_text(error) + ")",
                          error);
        return failed(
            fd, ERROR,
            "Failed to bind " + what + " to port " + port + " (error: " + error_text(error) + ")",
            error);
    }
    return {fd, 0};
}

}  // namespace libvell::socket_detail
