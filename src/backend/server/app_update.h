#pragma once
// The app-update check: fetch the published manifest, compare its version
// with ours, and say whether a newer one exists. It only informs; installing
// is the window shell's business.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/platform/update_server.h"

namespace vorpix {

/// Path of the app-update manifest on the update server.
inline constexpr std::string_view kAppUpdateManifestPath = "/vorpix/desktop/latest.json";

/// The manifest as fetched.
struct AppUpdateManifest {
  std::string version;
  std::string url;
  std::string notes;         ///< empty when absent
  std::string published_at;  ///< empty when absent
};

/// Reads a manifest text: an object of string fields (other keys ignored, a
/// key twice refused) or an array of two to four strings in field order;
/// only white space may follow.
std::expected<AppUpdateManifest, std::string> parse_app_update_manifest(std::string_view text);

/// Every maximal run of ASCII digits as a number (0 when it overflows 64 bits).
std::vector<std::uint64_t> version_numbers(std::string_view version);

/// Orders two version texts: trimmed, leading "v"s removed, then number by
/// number (a missing number counts 0).
std::strong_ordering compare_versions(std::string_view first, std::string_view second);

/// Where the manifest is fetched from: VORPIX_APP_UPDATE_URL when set (even
/// empty), otherwise the built-in URL.
std::string app_update_manifest_url();

/// The answer of the app-update route for the manifest at \p url (always a
/// 200 answer; a failure is reported in its `error`). The manifest's body is
/// read up to 1 MiB; a longer one fails as a read failure.
nlohmann::json check_app_update(const std::string& url);

/// The answer of a failed check with \p error in it.
nlohmann::json app_update_failure(std::string error);

}  // namespace vorpix
