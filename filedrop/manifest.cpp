/*
 * Converts manifests and selections to JSON text and back, treating the two directions
 * differently. Writing throws invalidArgument when the finished text is not UTF-8, or when a
 * manifest's sizes overflow their sum. Reading returns no value if a required member is missing or
 * has the wrong type, and never a partly filled result. Both decoders share the same small
 * readers, so missing members and inexact integers are handled alike.
 */
#include "filedrop/manifest.h"

#include "p2p/base/json.h"

namespace filedrop {

using libvell::Json;

// Decodes one code point at a time. The lead byte gives the length and the first bits, and each
// following byte adds six more. For C3 A9 the lead leaves 3, and 3 * 64 + 41 is 233, or U+00E9.
// Empty text is valid.
bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, which also keeps the loop
        // below from reading past the end.
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Indexed by length, so the first two slots are never used. The minimum refuses overlong
        // forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach. Surrogates fail
        // too: ED A0 80 gives 0xD800.
        static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

namespace {

// Checking the finished text covers every name, hash and display name in one pass, so the callers
// need no checks of their own.
std::string writeChecked(const Json& body) {
    std::string text = body.dump();
    if (!isValidUtf8(text)) throw FileDropError::invalidArgument();
    return text;
}

// A member's integer; a missing member, like a number that is no exact integer of the type,
// reads as none.
std::optional<uint64_t> readUInt64(const Json* value) {
    return value ? value->exact_uint64() : std::nullopt;
}

std::optional<int64_t> readInt64(const Json* value) {
    return value ? value->exact_int64() : std::nullopt;
}

// Missing and null read as none; any other non-string fails the whole body.
bool readOptionalString(const Json* value, std::optional<std::string>& out) {
    if (!value || value->is_null()) {
        out.reset();
        return true;
    }
    if (!value->is_string()) return false;
    out = value->as_string();
    return true;
}

// Gives a pointer into the object, null when the key is missing, which the readers above accept.
// It must not outlive the object, so the decoders keep root alive while they use it.
const Json* member(const Json& object, const char* key) {
    return object.as_object().find(key);
}

// A failed parse comes back as a discarded value, not as an exception. Valid JSON that is not an
// object, such as a bare array, is refused as well, because member needs an object.
std::optional<Json> parseObject(std::string_view text) {
    Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    return root;
}

}  // namespace

Manifest::Manifest(const std::vector<std::pair<std::string, uint64_t>>& fileList,
                   const std::optional<std::vector<std::string>>& hashes,
                   const std::optional<std::string>& displayName)
    : v(1), dn(displayName) {
    // Hashes pair with files by position, so a list of another length cannot be matched up. Two
    // hashes for three files means that none is written.
    bool useHashes = hashes && hashes->size() == fileList.size();
    files.reserve(fileList.size());
    for (size_t i = 0; i < fileList.size(); ++i) {
        Entry entry{fileList[i].first, fileList[i].second, std::nullopt};
        if (useHashes) entry.sha256 = (*hashes)[i];
        // Tests for overflow without causing it. With a total 5 below the maximum, a size of 5
        // still fits exactly, while 10 sets the flag. A constructor result cannot report this, so
        // jsonText does.
        if (total > UINT64_MAX - entry.size) totalOverflowed_ = true;
        total += entry.size;  // wraps only when already flagged
        files.push_back(std::move(entry));
    }
}

std::string Manifest::jsonText() const {
    // A wrapped total would tell the receiver a smaller size than the files it gets.
    if (totalOverflowed_) throw FileDropError::invalidArgument();
    Json body = Json::object();
    body["v"] = Json(v);
    // An absent name is left out rather than written as null. decode reads a missing member as
    // none, so the value survives the round trip; sha256 works the same way.
    if (dn) body["dn"] = Json(*dn);
    Json list = Json::array();
    for (const Entry& entry : files) {
        Json item = Json::object();
        item["name"] = Json(entry.name);
        item["size"] = Json(entry.size);
        if (entry.sha256) item["sha256"] = Json(*entry.sha256);
        list.push_back(std::move(item));
    }
    body["files"] = std::move(list);
    body["total"] = Json(total);
    return writeChecked(body);
}

std::optional<Manifest> Manifest::decode(std::string_view text) {
    std::optional<Json> root = parseObject(text);
    if (!root) return std::nullopt;
    Manifest manifest;
    auto version = readInt64(member(*root, "v"));
    auto total = readUInt64(member(*root, "total"));
    const Json* files = member(*root, "files");
    // An empty files array passes, but a missing one does not. The version has to be an integer,
    // yet its value is not compared with anything.
    if (!version || !total || !files || !files->is_array()) return std::nullopt;
    if (!readOptionalString(member(*root, "dn"), manifest.dn)) return std::nullopt;
    manifest.v = *version;
    // The total is kept as the sender wrote it; the sizes read below are not added up.
    manifest.total = *total;
    for (const Json& item : files->as_array()) {
        if (!item.is_object()) return std::nullopt;
        const Json* name = member(item, "name");
        auto size = readUInt64(member(item, "size"));
        // One bad entry refuses the whole manifest, so a receiver never sees a list with files
        // silently left out.
        if (!name || !name->is_string() || !size) return std::nullopt;
        Entry entry{name->as_string(), *size, std::nullopt};
        if (!readOptionalString(member(item, "sha256"), entry.sha256)) return std::nullopt;
        manifest.files.push_back(std::move(entry));
    }
    return manifest;
}

std::string Selection::jsonText() const {
    Json body = Json::object();
    body["v"] = Json(v);
    body["id"] = Json(id);
    Json list = Json::array();
    for (const std::string& name : files) list.push_back(Json(name));
    body["files"] = std::move(list);
    return writeChecked(body);
}

std::optional<Selection> Selection::decode(std::string_view text) {
    std::optional<Json> root = parseObject(text);
    if (!root) return std::nullopt;
    auto version = readInt64(member(*root, "v"));
    auto id = readUInt64(member(*root, "id"));
    const Json* files = member(*root, "files");
    // The id must be an exact unsigned 64-bit integer, so -1 or 1.5 refuses the body. It names the
    // transfer, and a rounded value could point to another one.
    if (!version || !id || !files || !files->is_array()) return std::nullopt;
    Selection selection;
    selection.v = *version;
    selection.id = *id;
    for (const Json& name : files->as_array()) {
        // As with manifest entries, one name that is not a string discards the whole selection. An
        // empty array is accepted and selects no names.
        if (!name.is_string()) return std::nullopt;
        selection.files.push_back(name.as_string());
    }
    return selection;
}

}  // namespace filedrop
