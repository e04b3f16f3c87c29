#pragma once

// What a sending device and a receiving companion agree on above the library: the protocol id,
// the DNS-SD service they announce and browse, its TXT keys and the contract version. These
// texts are on the wire and in peers' announcements; they never change.

namespace filedrop::WireContract {

inline constexpr const char* protocolId = "zelphor/1.0";
inline constexpr const char* serviceType = "_zelphor._tcp";
inline constexpr const char* domain = "local.";
inline constexpr const char* txtPeerId = "pid";
inline constexpr const char* txtVersion = "v";
inline constexpr const char* txtDisplayName = "dn";
inline constexpr const char* txtDeviceType = "dt";
inline constexpr const char* contractVersion = "1";

// JSON message types: sender to receiver, and the receiver's answer.
inline constexpr const char* manifestMessageType = "manifest";
inline constexpr const char* selectMessageType = "select";

}  // namespace filedrop::WireContract
