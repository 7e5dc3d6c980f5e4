#pragma once
// The two downloadable model components and what is on disk of them: the
// built-in catalogue, each component's status and view for the API, whether
// a component counts as installed and where it lives, and which expert model
// files are present. Everything is decided from the files at the time of the
// call; nothing is cached.
//
//   if (!is_component_installed(api.model_components_dir, "expert")) ...
//   auto dir = installed_component_dir(api.model_components_dir, "expert");
//   if (!dir) return fail(dir.error());            // "模型组件 expert 尚未安装"
//   auto caps = expert_capabilities(api.model_components_dir);
//   if (!caps.dinov2) ...

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/model_components/component_records.h"

namespace vorpix {

/// One built-in catalogue entry.
struct CatalogueEntry {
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
const std::vector<CatalogueEntry>& component_catalogue();

/// The entry with exactly this id (letter case included); none otherwise.
const CatalogueEntry* find_catalogue_entry(std::string_view id);

/// One component as the API shows it.
struct ComponentView {
  std::string id;
  std::string label;
  std::string description;
  /// "not_installed", "version_mismatch", "unverified" or "installed".
  std::string status;
  std::string version;  ///< the catalogue's, not the installed manifest's
  std::uint64_t estimated_size_mb = 0;
  std::vector<std::string> engines;
  std::vector<std::string> models;
  std::string runtime;
  bool download_required = true;  ///< unless installed
  std::string install_dir;        ///< the component folder as text, whether it exists or not
  std::optional<ComponentManifest> manifest{};  ///< `component.json` when it reads
  std::optional<InstallState> install_state{};  ///< `install_state.json` when it reads
};

/// The view of \p component under the model-components folder \p root: no
/// readable manifest is "not_installed"; another id or version
/// "version_mismatch"; a manifest not marked "verified", or a model file
/// missing (for the quality models, also a preprocessing profile that is not
/// accepted), "unverified"; otherwise "installed".
ComponentView component_status(const std::filesystem::path& root, const CatalogueEntry& component);

/// The status that the folder \p dir would have as \p component's folder, by
/// the same rules (an installation asks it of its new folder before the swap).
std::string component_folder_status(const std::filesystem::path& dir,
                                    const CatalogueEntry& component);

/// The views of the catalogue, "expert" first.
std::vector<ComponentView> list_components(const std::filesystem::path& root);

/// The view as a JSON object, keys ascending; `manifest` and `install_state`
/// only when present.
nlohmann::json component_view_to_json(const ComponentView& view);

/// True when the catalogue has \p id and its status is "installed".
bool is_component_installed(const std::filesystem::path& root, std::string_view id);

/// The folder of the installed component \p id; fails with "unknown model
/// component: <id>" or "模型组件 <id> 尚未安装".
std::expected<std::filesystem::path, std::string> installed_component_dir(
    const std::filesystem::path& root, std::string_view id);

/// "fast" and the engines of every installed component, sorted, no repeats.
std::vector<std::string> installed_engines(const std::filesystem::path& root);

/// {"expert": status, "expert-quality": status}.
nlohmann::json component_status_map(const std::filesystem::path& root);

/// True when \p dir holds any quality model file or a `quality_preprocessor.json`.
bool quality_models_present_in(const std::filesystem::path& dir);

/// The first of the `expert-quality` and `expert` folders whose quality models
/// are usable (MUSIQ and CLIP-IQA+ present, profile accepted); none otherwise.
std::optional<std::filesystem::path> quality_component_dir(const std::filesystem::path& root);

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
  bool quality_models = false;
  bool nima_legacy = false;  ///< always false
  bool nima_legacy_unavailable = true;
};

/// The presence flags for the components under \p root.
ExpertComponentCapabilities expert_capabilities(const std::filesystem::path& root);

/// The eleven flags as a JSON object, keys ascending.
nlohmann::json capabilities_to_json(const ExpertComponentCapabilities& capabilities);

}  // namespace vorpix
