/*
 * Turns raw DNS-SD data into the values and texts of a device: TXT entries are trimmed, IPv4
 * scopes cut off and errors worded for the user. The functions keep no state and need no order of
 * calls. The constructor stores what it gets, so the caller must supply a port other than 0.
 */
#include "filedrop/discovered_device.h"

#include "platform/text/unicode_text.h"

#include <cstring>

namespace filedrop {

// Avahi's codes for "daemon not running", "daemon connection failed" and "access denied":
// discovery cannot work until the Avahi service is running and reachable.
// (The Avahi backend checks these against its headers.)
inline constexpr int32_t kDnsSdNoDaemon = -26;
inline constexpr int32_t kDnsSdDisconnected = -23;
inline constexpr int32_t kDnsSdAccessDenied = -20;

DiscoveredDevice::DiscoveredDevice(std::string id, std::string displayName, std::string host,
                                   uint16_t port, std::optional<std::string> peerId,
                                   std::optional<std::string> contractVersion,
                                   std::optional<std::string> deviceType,
                                   platform::Scheduler::Clock::time_point lastSeen)
    : id(std::move(id)),
      displayName(std::move(displayName)),
      host(std::move(host)),
      port(port),
      peerId(std::move(peerId)),
      contractVersion(std::move(contractVersion)),
      deviceType(std::move(deviceType)),
      lastSeen(lastSeen) {}

std::string DiscoveredDevice::addressLabel() const {
    // The brackets keep the colons of an IPv6 address apart from the port: "fe80::1" with 8080
    // gives "[fe80::1]:8080".
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

bool DiscoveredDevice::hasUnknownContractVersion() const {
    // Compared as text, so "1.0" counts as unknown; a device that announces no version does not.
    return contractVersion && *contractVersion != "1";
}

std::optional<std::string> txtValue(const std::map<std::string, std::string>& txt,
                                    const std::string& key) {
    // The lookup is exact and case-sensitive: "DN" does not match "dn".
    auto it = txt.find(key);
    if (it == txt.end()) return std::nullopt;
    std::string value = platform::trimmedWhitespace(it->second);
    if (value.empty()) return std::nullopt;
    return value;
}

std::string networkErrorText(const NetworkError& error) {
    std::string code = std::to_string(error.code);
    switch (error.kind) {
        case NetworkError::Kind::posix:
            // Copied into a string at once, because a later strerror call may overwrite its
            // buffer.
            return "Network error: " + std::string(std::strerror(error.code)) + " (POSIX " + code +
                   ")";
        // The service's own description is not shown for this kind, but the code appears in both
        // texts.
        case NetworkError::Kind::dnssd:
            if (error.code == kDnsSdNoDaemon || error.code == kDnsSdDisconnected ||
                error.code == kDnsSdAccessDenied) {
                return "Devices can\u2019t be found because the Avahi service (avahi-daemon) "
                       "isn\u2019t available; use Connect manually instead (DNS-SD error " +
                       code + ").";
            }
            return "Devices can\u2019t be found on this network; use Connect manually instead "
                   "(DNS-SD error " +
                   code + ").";
        case NetworkError::Kind::tls:
            return "TLS error " + code;
        case NetworkError::Kind::other:
            return error.description;
    }
    // Every enumerator returns above; this covers a kind outside the enum, where running off the
    // end would be undefined.
    return error.description;
}

std::string hostText(const ResolvedHost& host) {
    if (host.kind == ResolvedHost::Kind::ipv4) return host.text.substr(0, host.text.find('%'));
    return host.text;
}

}  // namespace filedrop
