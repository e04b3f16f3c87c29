/*
 * Stores the map of open hand-offs as JSON text under one settings key, reads it back, and checks
 * the form of batch ids. It keeps no state between calls, so changing one entry means reading,
 * editing and writing the whole map.
 */
#include "app/send/local_handoffs.h"

#include "p2p/base/json.h"

namespace bv {

using libvell::Json;

LocalHandoffs readLocalHandoffs(const platform::SettingsStore& settings) {
    auto text = settings.stringForKey(kLocalHandoffsKey);
    if (!text) return {};
    Json root = Json::parse(*text, nullptr, false);
    // Text that does not parse ends here, as does valid JSON of another kind, such as a list.
    if (!root.is_object()) return {};
    LocalHandoffs out;
    for (const auto& [id, value] : root.as_object()) {
        // One bad value discards everything: {"A":["x"],"B":5} reads as empty, not as A alone.
        if (!value.is_array()) return {};
        std::vector<std::string> paths;
        for (const Json& path : value.as_array()) {
            if (!path.is_string()) return {};
            paths.push_back(path.as_string());
        }
        out[id] = std::move(paths);
    }
    return out;
}

std::error_code writeLocalHandoffs(platform::SettingsStore& settings, const LocalHandoffs& value) {
    Json root = Json::object();
    for (const auto& [id, paths] : value) {
        Json list = Json::array();
        for (const std::string& path : paths) list.push_back(Json(path));
        root[id] = std::move(list);
    }
    return settings.setString(kLocalHandoffsKey, root.dump());
}

bool isBatchId(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Hyphens at these places split the 36 characters into groups of 8, 4, 4, 4 and 12.
        // Lower-case a to f is refused.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace bv
