// A peer's "manifest" body, any bytes: decoding never throws or crashes, and a decoded manifest
// that can be written again reads back as the same manifest.
#include "filedrop/manifest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using filedrop::Manifest;
    std::optional<Manifest> manifest =
        Manifest::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!manifest) return 0;
    std::string text;
    try {
        text = manifest->jsonText();
    } catch (const filedrop::FileDropError&) {
        return 0;  // texts that are not UTF-8 are not written
    }
    std::optional<Manifest> again = Manifest::decode(text);
    if (!again || again->v != manifest->v || again->dn != manifest->dn ||
        again->files != manifest->files || again->total != manifest->total)
        std::abort();
    return 0;
}
