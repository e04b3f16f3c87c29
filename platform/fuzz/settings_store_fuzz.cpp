// A settings file, any bytes: decoding never throws or crashes, what decodes is written by the
// store as a text that reads back as the same settings (a setting survives any number of
// saves), and a value read as a number is a finite one, as a setter would have stored it.
#include "platform/files/settings_store.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto values =
        platform::decodeSettingsText(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!values) return 0;
    auto again = platform::decodeSettingsText(platform::encodeSettingsText(*values));
    if (!again || *again != *values) std::abort();
    platform::FakeSettingsStore store;
    for (const auto& [key, value] : *values) {
        if (store.setString(key, value)) std::abort();
        (void)store.boolForKey(key);
        if (auto number = store.doubleForKey(key); number && !std::isfinite(*number)) std::abort();
    }
    return 0;
}
