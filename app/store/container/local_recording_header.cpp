/*
 * Turns a recording's header into JSON text and back, and holds the helpers for its nonce text and
 * audio file type. Encoding writes six named fields; decoding demands all six and hands back
 * either a filled header or a container error, never a partly read one. The nonce passes through
 * both as plain text, and a separate pair of functions converts it between bytes and unpadded
 * URL-style base64. Nothing here keeps state between calls.
 */
#include "app/store/container/local_recording_header.h"

#include "p2p/base/json.h"

#include <cctype>

namespace bv {
namespace {

using libvell::Json;

constexpr const char* kMissingKeyText = "The data couldn't be read because it is missing.";
constexpr const char* kWrongFormatText =
    "The data couldn't be read because it isn't in the correct format.";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Knows only the standard alphabet, so decodeNonceText must map '-' and '_' to '+' and '/' first.
// Anything else, '=' included, gives -1.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Length in bytes of a Unicode space separator (category Zs) or tab starting at `at`, else 0.
size_t spaceAt(std::string_view s, size_t at) {
    // A position past the end reads as 0 instead of indexing outside the view.
    auto byte = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    unsigned b0 = byte(at), b1 = byte(at + 1), b2 = byte(at + 2);
    if (b0 == ' ' || b0 == '\t') return 1;
    if (b0 == 0xC2 && b1 == 0xA0) return 2;                                // U+00A0
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF)) return 3;  // U+2000..200A, U+202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                  // U+3000
    return 0;
}

// Length of a space separator ending just before `end`, else 0.
size_t spaceBefore(std::string_view s, size_t end) {
    // The length must match exactly, so that the separator ends right at `end`. For U+00A0 (C2
    // A0), length 1 sees a lone A0 and fails, and length 2 matches.
    for (size_t len = 1; len <= 3 && len <= end; ++len)
        if (spaceAt(s, end - len) == len) return len;
    return 0;
}

}  // namespace

std::string LocalRecordingHeader::encode() const {
    Json object = Json::object();
    object["Version"] = version;
    object["Algorithm"] = algorithm;
    object["OriginalFileName"] = originalFileName;
    object["ContentType"] = contentType;
    object["CreatedUtc"] = formatInternetDate(createdUtc);
    object["NonceBase64Url"] = nonceBase64Url;
    return object.dump();
}

ContainerResult<LocalRecordingHeader> LocalRecordingHeader::decode(std::string_view text) {
    Json root;
    try {
        root = Json::parse(text);
    } catch (const libvell::JsonError& e) {
        return RecordingContainerError::json(e.what());
    }
    if (!root.is_object()) return RecordingContainerError::json(kWrongFormatText);
    const auto& object = root.as_object();
    const char* keys[] = {"Version",     "Algorithm",  "OriginalFileName",
                          "ContentType", "CreatedUtc", "NonceBase64Url"};
    // Checks every key before any is read, so the unchecked find() calls below can't meet a null
    // pointer. A JSON null counts as missing. The first bad key in this order decides the error;
    // Version's type is left to exact_int64().
    for (const char* key : keys) {
        const Json* value = object.find(key);
        if (!value || value->is_null()) return RecordingContainerError::json(kMissingKeyText);
        bool integral = std::string_view(key) == "Version";
        if (!integral && !value->is_string())
            return RecordingContainerError::json(kWrongFormatText);
    }
    LocalRecordingHeader header;
    const std::optional<int64_t> version = object.find("Version")->exact_int64();
    if (!version) return RecordingContainerError::json(kWrongFormatText);
    header.version = *version;
    header.algorithm = object.find("Algorithm")->as_string();
    header.originalFileName = object.find("OriginalFileName")->as_string();
    header.contentType = object.find("ContentType")->as_string();
    header.nonceBase64Url = object.find("NonceBase64Url")->as_string();
    const std::string& created = object.find("CreatedUtc")->as_string();
    // The date gets a second attempt with the other parser mode. Only when both fail is the header
    // refused, as invalidHeader rather than as a JSON error.
    auto date = parseInternetDate(created, false);
    if (!date) date = parseInternetDate(created, true);
    if (!date) return RecordingContainerError::of(RecordingContainerError::Kind::invalidHeader);
    header.createdUtc = *date;
    return header;
}

// Collects bits and emits a character for every six. FF EF splits into 63, 62 and 60 (the last
// filled up with zeros), giving "/+8" and finally "_-8".
std::string encodeNonceText(std::span<const uint8_t> nonce) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t byte : nonce) {
        // Bits already written may shift out at the top: at most 12 low bits are still needed.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kBase64[(buffer >> bits) & 0x3F];
        }
    }
    // The 2 or 4 bits left over are moved to the top of a last character; no '=' follows.
    if (bits > 0) out += kBase64[(buffer << (6 - bits)) & 0x3F];
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

// Takes either base64 alphabet, with or without padding, and ignores spaces around the text but
// not inside it. Empty text succeeds with no bytes. On false, `out` may already hold the groups
// decoded so far.
bool decodeNonceText(std::string_view text, std::vector<uint8_t>& out) {
    size_t begin = 0, end = text.size();
    while (begin < end) {
        size_t n = spaceAt(text, begin);
        if (n == 0) break;
        begin += n;
    }
    while (end > begin) {
        size_t n = spaceBefore(text, end);
        if (n == 0) break;
        end -= n;
    }
    std::string s(text.substr(begin, end - begin));
    for (char& c : s) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (s.size() % 4 != 0) s += '=';
    out.clear();
    for (size_t group = 0; group < s.size(); group += 4) {
        bool last = group + 4 == s.size();
        int values[4];
        int padding = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s[group + static_cast<size_t>(i)];
            if (c == '=') {
                if (!last) return false;
                ++padding;
                values[i] = 0;
            } else {
                if (padding) return false;  // data after padding
                values[i] = base64Value(c);
                if (values[i] < 0) return false;
            }
        }
        // Three '=' leave one character, whose 6 bits can't make a byte. This also refuses text
        // whose unpadded length is one more than a multiple of four.
        if (padding > 2) return false;
        // "_-8" arrives as "/+8=", making FFEF00; its one '=' drops the third byte, leaving FF EF.
        uint32_t triple = (uint32_t(values[0]) << 18) | (uint32_t(values[1]) << 12) |
                          (uint32_t(values[2]) << 6) | uint32_t(values[3]);
        out.push_back(static_cast<uint8_t>(triple >> 16));
        if (padding < 2) out.push_back(static_cast<uint8_t>(triple >> 8));
        if (padding < 1) out.push_back(static_cast<uint8_t>(triple));
    }
    return true;
}

// Expects the extension without its dot, in any case: "WAV" gives audio/wav, while ".wav" falls to
// audio/mp4 like everything else.
std::string contentTypeForExtension(std::string_view extension) {
    std::string lower(extension);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "wav" ? "audio/wav" : "audio/mp4";
}

std::string safeAudioExtension(const LocalRecordingHeader& header) {
    const std::string& name = header.originalFileName;
    size_t dot = name.rfind('.');
    // A dot in first place starts a name, not an extension, so ".wav" uses the content type
    // instead.
    if (dot != std::string::npos && dot > 0) {
        std::string_view extension = std::string_view(name).substr(dot + 1);
        // Accepts one to eight ASCII letters or digits, which rules out path separators and
        // spaces. The 0x80 test keeps the result independent of the locale isalnum follows. The
        // original case is kept.
        bool safe = !extension.empty() && extension.size() <= 8;
        for (char c : extension)
            safe = safe && std::isalnum(static_cast<unsigned char>(c)) &&
                   static_cast<unsigned char>(c) < 0x80;
        if (safe) return std::string(extension);
    }
    return header.contentType == "audio/wav" ? "wav" : "m4a";
}

}  // namespace bv
