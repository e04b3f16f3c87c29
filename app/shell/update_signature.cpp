/*
 * Decodes and checks what an update carries: base64 text, an Ed25519 signature and dotted version
 * numbers. verifyEd25519() runs both of its text inputs through decodeBase64() before OpenSSL sees
 * them, and parseVersion() yields the number lists that compareVersions() orders. The functions
 * share no state, and malformed text comes back as nullopt or false, not as an exception.
 */
#include "app/shell/update_signature.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>

namespace bv {

std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // Four characters make three bytes; a single one left over has only 6 bits, too few for a
    // byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<unsigned char> out;
    unsigned buffer = 0;
    int bits = 0;
    // Bits gather in `buffer` and leave as soon as eight are there. "QUI=" gives 16, 20, 8: after
    // 12 bits 65 goes out, after the next six 66, so "AB"; the two bits left are dropped. Older
    // bits shift off the top, and the mask hides those that remain.
    for (char c : text) {
        int v = value(c);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

bool verifyEd25519(std::string_view publicKey, std::string_view signature, std::string_view data) {
    auto key = decodeBase64(publicKey);
    auto sig = decodeBase64(signature);
    if (!key || key->size() != 32 || !sig || sig->size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()),
        EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    // No digest is named because Ed25519 hashes internally; OpenSSL then takes the data in one
    // call, not in pieces.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // Only 1 means a match; 0 and negative error codes both become false.
    return EVP_DigestVerify(context.get(), sig->data(), sig->size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::optional<std::vector<unsigned long>> parseVersion(std::string_view text) {
    std::vector<unsigned long> parts;
    if (text.empty() || text.size() > 64) return std::nullopt;
    while (true) {
        unsigned long part = 0;
        // from_chars takes neither a sign nor leading blanks for an unsigned number and reports
        // overflow, so "1.-2" and " 1" are refused.
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), part);
        if (error != std::errc() || end == text.data()) return std::nullopt;
        parts.push_back(part);
        text.remove_prefix(static_cast<size_t>(end - text.data()));
        if (text.empty()) return parts;
        // A dot must be followed by something: "1." ends here.
        if (text.front() != '.' || text.size() == 1) return std::nullopt;
        text.remove_prefix(1);
    }
}

int compareVersions(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // "1.2" equals "1.2.0", and "1.10" is newer than "1.9" because 10 > 9.
        unsigned long x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace bv
