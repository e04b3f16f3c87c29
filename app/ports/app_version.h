#pragma once

namespace bv {

// The application's version as users and the updater see it; the build system sets it from the
// project's version.
inline constexpr const char* kAppVersion = BV_APP_VERSION;

// The build the running program was made from, as the build system describes its source tree
// (for example "1.0.0-12-g5fef2eb"); empty when the build had no description to give.
const char* appBuild();

}  // namespace bv
