#pragma once

namespace bv {

// The application's version as users and the updater see it.
inline constexpr const char* kAppVersion = "1.0.0";

}  // namespace bv
