// Parses arbitrary bytes as JSON text from outside would be: without exceptions. A parsed value
// must write a text that parses back and writes the same text again, compact and indented; a
// parse within a memory budget gives the same value or is refused for its cost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using libvell::Json;
    const char* text = reinterpret_cast<const char*>(data);
    Json value = Json::parse(text, text + size, nullptr, false);

    bool threw = false;
    try {
        Json::parse(text, text + size, nullptr, true);
    } catch (const libvell::JsonError&) {
        threw = true;
    }
    if (threw != value.is_discarded()) std::abort();

    // Within a budget the parse is the same parse, or refused for its cost alone.
    bool costly = false;
    Json bounded = Json::parse_within(std::string_view(text, size), 4 * size, &costly);
    if (bounded.is_discarded() != (value.is_discarded() || costly)) std::abort();
    if (!bounded.is_discarded() && bounded.dump() != value.dump()) std::abort();
    if (value.is_discarded()) return 0;

    std::string compact = value.dump();
    Json again = Json::parse(compact, nullptr, false);
    if (again.is_discarded() || again.dump() != compact) std::abort();
    std::string indented = value.dump(2);
    Json from_indented = Json::parse(indented, nullptr, false);
    if (from_indented.is_discarded() || from_indented.dump() != compact) std::abort();
    return 0;
}
