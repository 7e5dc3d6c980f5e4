#pragma once
// The update server: where the app-update manifest and the built-in model
// component manifests are published. A build-time setting, kept in this one
// place; the name is a placeholder under the reserved .invalid domain until a
// real host is chosen, so nothing is ever fetched from a stranger's server.

#include <string_view>

namespace vorpix {

/// Host name of the update server (HTTPS).
inline constexpr std::string_view kUpdateServerHost = "updates.vorpix.invalid";

}  // namespace vorpix
