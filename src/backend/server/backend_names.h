#pragma once
// The names of the built-in backend, chosen once for the whole program: the
// kind is what the health route and the desktop status report, the short and
// display names are what people read.

#include <string_view>

namespace vorpix {

/// Fixed kind name of the backend built into this program.
inline constexpr std::string_view kBackendKind = "vorpix-native";
/// Short name of the built-in backend.
inline constexpr std::string_view kBackendShortName = "Native";
/// Display name of the built-in backend.
inline constexpr std::string_view kBackendDisplayName = "Vorpix Native Engine";
/// The application's own version, compared with the published one.
inline constexpr std::string_view kAppVersion = "0.3.4";

}  // namespace vorpix
