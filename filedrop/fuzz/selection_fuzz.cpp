// A peer's "select" body, any bytes: decoding never throws or crashes, and a decoded selection
// that can be written again reads back equal.
#include "filedrop/manifest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using filedrop::Selection;
    std::optional<Selection> selection =
        Selection::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!selection) return 0;
    std::string text;
    try {
        text = selection->jsonText();
    } catch (const filedrop::FileDropError&) {
        return 0;  // texts that are not UTF-8 are not written
    }
    std::optional<Selection> again = Selection::decode(text);
    if (!again || !(*again == *selection)) std::abort();
    return 0;
}
