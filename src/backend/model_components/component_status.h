#pragma once
// The two downloadable model components and what is on disk of them: the
// built-in catalogue, each component's manifest (`component.json`), whether
// a component counts as installed, and which expert model files are present.
// Everything is decided from the files at the time of the call; nothing is
// cached.
//
//   if (!is_component_installed(api.model_components_dir, "expert")) ...
//   auto caps = expert_capabilities(api.model_components_dir);
//   if (!caps.dinov2) ...

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorpix {

/// One built-in catalogue entry.
struct ComponentSpec {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::string_view version;
  std::vector<std::string_view> engines;
  std::vector<std::string_view> models;
  std::string_view runtime;
  std::uint64_t estimated_size_mb = 0;
};

/// The catalogue: "expert", then "expert-quality".
const std::vector<ComponentSpec>& component_catalogue();

/// The entry with exactly this id; none otherwise.
const ComponentSpec* find_component_spec(std::string_view id);

/// One file of a component manifest.
struct ComponentFile {
  std::string path;
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
};

/// The contents of `component.json`.
struct ComponentManifest {
  std::string id;
  std::string version;
  std::string runtime;
  std::vector<std::string> models;
  std::vector<ComponentFile> files;
  std::optional<std::string> installed_at;
  std::optional<std::string> checksum_status;
};

/// Reads a manifest: leading byte-order marks and white space are skipped,
/// then exactly one JSON object follows (unknown keys ignored, a key given
/// twice refused), with only JSON white space after it.
std::expected<ComponentManifest, std::string> parse_component_manifest(std::string_view text);

/// "not_installed", "version_mismatch", "unverified" or "installed" for the
/// catalogue entry \p component under the model-components folder \p root. A
/// verified component counts as installed only when its model files are there
/// (and, for the quality models, their preprocessing profile is accepted).
std::string component_status(const std::filesystem::path& root, const ComponentSpec& component);

/// True when the catalogue has \p id and its status is "installed".
bool is_component_installed(const std::filesystem::path& root, std::string_view id);

/// Which expert model files are present (not whether they load).
struct ExpertComponentCapabilities {
  bool dinov2 = false;
  bool insightface_detection = false;
  bool insightface_recognition = false;
  bool insightface_landmark = false;
  bool musiq = false;
  bool clipiqa = false;
  bool nima = false;
  bool nima_extra = false;
  bool nima_legacy = false;  ///< always false
  bool nima_legacy_unavailable = true;
};

/// The presence flags for the components under \p root.
ExpertComponentCapabilities expert_capabilities(const std::filesystem::path& root);

}  // namespace vorpix
