#pragma once

#include "platform/files/settings_store.h"

#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace bv {

// User default: the hand-offs to the companion app on this computer that were written and not
// yet seen taken, by batch id, each with its recordings' absolute library paths in order.
inline constexpr const char* kLocalHandoffsKey = "localHandoffs";

using LocalHandoffs = std::map<std::string, std::vector<std::string>>;

// The stored list as a whole: absent, unreadable, or holding any value that is not a list of
// texts reads as empty. The settings file is the user's to edit: ids are batch folder names
// only after isBatchId(), and paths are only used once they match a library item.
LocalHandoffs readLocalHandoffs(const platform::SettingsStore& settings);
std::error_code writeLocalHandoffs(platform::SettingsStore& settings, const LocalHandoffs& value);

// A batch id as this program makes them: a UUID in upper-case text form (36 characters).
bool isBatchId(std::string_view text);

}  // namespace bv
