#pragma once

#include "filedrop/dns_sd_backend.h"
#include "platform/threads/scheduler.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace filedrop {

// A companion device found by DNS-SD and resolved. A value; equality covers every field.
struct DiscoveredDevice {
    std::string id;           // the DNS-SD instance name
    std::string displayName;  // TXT "dn", else the instance name
    std::string host;
    uint16_t port = 0;                           // never 0
    std::optional<std::string> peerId;           // TXT "pid"
    std::optional<std::string> contractVersion;  // TXT "v"
    std::optional<std::string> deviceType;       // TXT "dt"
    platform::Scheduler::Clock::time_point lastSeen;

    DiscoveredDevice() = default;
    DiscoveredDevice(std::string id, std::string displayName, std::string host, uint16_t port,
                     std::optional<std::string> peerId, std::optional<std::string> contractVersion,
                     std::optional<std::string> deviceType,
                     platform::Scheduler::Clock::time_point lastSeen);

    // "host:port", or "[host]:port" for a host containing ":".
    std::string addressLabel() const;
    // A version is announced and is not exactly "1".
    bool hasUnknownContractVersion() const;

    bool operator==(const DiscoveredDevice&) const = default;
};

// A TXT value as the browser uses it: trimmed of white space and line breaks at both ends;
// none when the key is missing or nothing remains.
std::optional<std::string> txtValue(const std::map<std::string, std::string>& txt,
                                    const std::string& key);

// The user-facing text of a DNS-SD or network error.
std::string networkErrorText(const NetworkError& error);

// The text of a resolved host; IPv4 texts lose any interface scope.
std::string hostText(const ResolvedHost& host);

}  // namespace filedrop
