#pragma once

#include "app/store/container/recording_container_error.h"
#include "app/store/internet_date.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

// The JSON header of a sealed recording. All six keys are required on reading (exact case);
// other keys are ignored; nothing is validated beyond the JSON types and the two text forms.
struct LocalRecordingHeader {
    int64_t version = 1;           // "Version"
    std::string algorithm;         // "Algorithm"
    std::string originalFileName;  // "OriginalFileName"
    std::string contentType;       // "ContentType"
    Date createdUtc{};             // "CreatedUtc"
    std::string nonceBase64Url;    // "NonceBase64Url"

    // Compact JSON with the date in whole-second UTC form.
    std::string encode() const;
    // Decodes header bytes. Malformed JSON, a missing key or a wrong JSON type is the JSON
    // reader's error (Kind::json); an unreadable date is invalidHeader. Never throws.
    static ContainerResult<LocalRecordingHeader> decode(std::string_view json);
};

// base64url of the nonce without "=" padding (16 characters for 12 bytes).
std::string encodeNonceText(std::span<const uint8_t> nonce);

// Trims spaces (any Unicode space separator) and tabs at both ends, maps the URL-safe alphabet
// back, pads with "=" to a multiple of 4 and decodes strict standard base64. Nothing on failure.
bool decodeNonceText(std::string_view text, std::vector<uint8_t>& out);

// "audio/wav" for a "wav" extension (any letter case), else "audio/mp4".
std::string contentTypeForExtension(std::string_view extension);

// The extension a decrypted copy of the recording gets: that of `originalFileName` when it is
// 1 to 8 ASCII letters or digits, otherwise "wav" for "audio/wav" content and "m4a" for the
// rest. Never contains a path separator, dot or control character, whatever the header says.
std::string safeAudioExtension(const LocalRecordingHeader& header);

}  // namespace bv
