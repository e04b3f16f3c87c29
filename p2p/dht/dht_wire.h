#pragma once

// Wire numbers of the DHT's KRPC messages in one place: dictionary keys, fixed sizes and error
// codes.

#include <cstddef>
#include <cstdint>

namespace libvell::dht_wire {

// Top-level keys.
inline constexpr const char* kTransaction = "t";
inline constexpr const char* kType = "y";
inline constexpr const char* kMethod = "q";
inline constexpr const char* kArgs = "a";
inline constexpr const char* kReply = "r";
inline constexpr const char* kError = "e";
inline constexpr const char* kRequesterIp = "ip";
// Kinds ("y").
inline constexpr const char* kTypeQuery = "q";
inline constexpr const char* kTypeResponse = "r";
inline constexpr const char* kTypeError = "e";
// Keys inside "a" and "r".
inline constexpr const char* kId = "id";
inline constexpr const char* kTarget = "target";
inline constexpr const char* kInfoHash = "info_hash";
inline constexpr const char* kPort = "port";
inline constexpr const char* kImpliedPort = "implied_port";
inline constexpr const char* kToken = "token";
inline constexpr const char* kWant = "want";
inline constexpr const char* kNodes = "nodes";
inline constexpr const char* kNodes6 = "nodes6";
inline constexpr const char* kValues = "values";
// Method names.
inline constexpr const char* kPing = "ping";
inline constexpr const char* kFindNode = "find_node";
inline constexpr const char* kGetPeers = "get_peers";
inline constexpr const char* kAnnouncePeer = "announce_peer";
// Address families asked for with "want".
inline constexpr const char* kWantV4 = "n4";
inline constexpr const char* kWantV6 = "n6";

inline constexpr size_t kIdSize = 20;
inline constexpr size_t kCompactNodeV4 = 26;  // id, 4 address bytes, port
inline constexpr size_t kCompactNodeV6 = 38;  // id, 16 address bytes, port
inline constexpr size_t kCompactPeerV4 = 6;
inline constexpr size_t kCompactPeerV6 = 18;

// Error codes of "e".
inline constexpr int32_t kGenericError = 201;
inline constexpr int32_t kServerError = 202;
inline constexpr int32_t kProtocolError = 203;
inline constexpr int32_t kMethodUnknown = 204;

}  // namespace libvell::dht_wire
