#pragma once

// The two JSON bodies of the contract: the sender's "manifest" of the files its next offer
// carries, and the receiver's "select" answer naming the files it wants.
//
// Writing gives one compact JSON object (optional members left out, never null; integers
// only). Reading takes untrusted text: anything that is not an acceptable body is none, never
// an exception. The version is not checked here; callers decide.

#include "filedrop/file_drop_types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace filedrop {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool isValidUtf8(std::string_view text);

struct Manifest {
    struct Entry {
        std::string name;
        uint64_t size = 0;
        std::optional<std::string> sha256;  // 64 lowercase hex digits when known
        bool operator==(const Entry&) const = default;
    };

    int64_t v = 1;
    std::optional<std::string> dn;
    std::vector<Entry> files;
    uint64_t total = 0;

    Manifest() = default;
    // Digests are used only when given with exactly one per file. "total" is the sum of the
    // sizes; a sum that does not fit 64 bits makes jsonText() fail.
    Manifest(const std::vector<std::pair<std::string, uint64_t>>& files,
             const std::optional<std::vector<std::string>>& hashes,
             const std::optional<std::string>& displayName);

    // Throws FileDropError::invalidArgument when the total overflowed or the text would not be
    // valid UTF-8.
    std::string jsonText() const;
    static std::optional<Manifest> decode(std::string_view text);

  private:
    bool totalOverflowed_ = false;
};

struct Selection {
    int64_t v = 1;
    uint64_t id = 0;
    std::vector<std::string> files;

    Selection() = default;
    Selection(uint64_t transferId, std::vector<std::string> names)
        : id(transferId), files(std::move(names)) {}

    // Throws FileDropError::invalidArgument when the text would not be valid UTF-8.
    std::string jsonText() const;
    static std::optional<Selection> decode(std::string_view text);

    bool operator==(const Selection& other) const {
        return v == other.v && id == other.id && files == other.files;
    }
};

}  // namespace filedrop
