#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

// Base64 (standard alphabet, padding optional, no line breaks). Nothing for malformed text.
std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text);

// Whether `signature` (base64 of 64 bytes) is a valid Ed25519 signature of `data` by the raw
// 32-byte public key `publicKey` (base64). Malformed keys or signatures are simply invalid.
bool verifyEd25519(std::string_view publicKey, std::string_view signature, std::string_view data);

// Dotted version numbers ("1.2.10"), compared part by part as numbers; missing parts are 0.
// Nothing for a text that is not such a version.
std::optional<std::vector<unsigned long>> parseVersion(std::string_view text);
// <0, 0 or >0 as a is older than, equal to or newer than b.
int compareVersions(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b);

}  // namespace bv
