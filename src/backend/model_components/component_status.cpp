/*
 * Works out what each catalogue component amounts to on disk and turns that into views, status
 * words and capability flags. component_status reads a component's manifest and install state, and
 * status_of ranks the manifest against the catalogue entry and the model files. list_components
 * repeats this for the whole catalogue, and the queries about installed components and engines
 * filter its result. The capability flags take another path: they look at model files alone and
 * ignore manifests. The catalogue is the only data kept between calls, so two calls can differ
 * when files change in between.
 */
#include "backend/model_components/component_status.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "backend/expert_vision/model_files.h"
#include "backend/model_components/install_lock.h"
#include "backend/platform/file_safety.h"
#include "text/path_text.h"
#include "text/utf8.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;

// Asks about the entry itself without following links, so a link counts even when its target is
// gone, and so does a folder. An error gives false instead of an exception.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

bool model_files_pass(const fs::path& dir, std::string_view id) {
  if (id == "expert") {
    return exists_at(dir / "models/dinov2-small.onnx") && insightface_models_present(dir);
  }
  if (id == "expert-quality") {
    return quality_models_usable(dir) && nima_legacy_model_present(dir) &&
           nima_extra_models_present(dir);
  }
  // Any other id passes without a look at its files. A component added to the catalogue needs a
  // branch above, or its manifest alone decides the status.
  return true;
}

// A file that is missing, is not valid UTF-8 or does not parse gives the same empty result. A
// damaged component.json therefore makes a component "not_installed" even with all its model files
// in place.
std::optional<ComponentManifest> read_installed_manifest(const fs::path& dir) {
  if (auto text = read_file_bytes(dir / "component.json"); text && is_valid_utf8(*text)) {
    if (auto manifest = parse_component_manifest(*text)) return std::move(*manifest);
  }
  return std::nullopt;
}

// The first test that applies wins. A verified manifest with version "onnx-v0" against the
// catalogue's "onnx-v1" is "version_mismatch", and its model files are not looked at.
std::string status_of(const fs::path& dir, const std::optional<ComponentManifest>& manifest,
                      const CatalogueEntry& component) {
  if (!manifest) return "not_installed";
  if (manifest->id != component.id || manifest->version != component.version) {
    return "version_mismatch";
  }
  // checksum_status is optional, and an empty optional never equals "verified", so a manifest
  // without the key ends up here too.
  if (manifest->checksum_status != "verified" || !model_files_pass(dir, component.id)) {
    return "unverified";
  }
  return "installed";
}

std::vector<std::string> strings_of(const std::vector<std::string_view>& views) {
  // A string_view does not convert to a string implicitly; the iterator constructor builds each
  // string explicitly.
  return {views.begin(), views.end()};
}

}  // namespace

const std::vector<CatalogueEntry>& component_catalogue() {
  // Built on the first call and kept until the program ends, so references to entries stay valid.
  // The version is compared exactly with installed manifests: changing it here turns existing
  // installations into "version_mismatch". The size also appears in the description text (1075 as
  // about 1.1 GB), so change both together.
  static const std::vector<CatalogueEntry> catalogue = {
      {"expert",
       "Expert 标准组件",
       "约 423 MB，启用 Expert/Riviro 的本地 DINOv2 语义分组与 InsightFace 人脸分组。",
       "onnx-v1",
       {"expert"},
       {"dinov2-small", "insightface-det_10g", "insightface-w600k_r50", "insightface-1k3d68"},
       "onnxruntime",
       423},
      {"expert-quality",
       "Expert 质量模型扩展",
       "约 1.1 GB，可选追加 MUSIQ、CLIP-IQA+ 与 NIMA 审美/质量评分；不影响标准 Expert 分组使用。",
       "onnx-v1",
       {},
       {"quality-musiq", "quality-clipiqa-plus", "quality-nima-vgg16-ava",
        "quality-nima-inception-ava", "quality-nima-koniq", "quality-nima-spaq"},
       "onnxruntime",
       1075},
  };
  return catalogue;
}

const CatalogueEntry* find_catalogue_entry(std::string_view id) {
  for (const auto& component : component_catalogue()) {
    // Points into the static catalogue: the caller must not free it and may keep it.
    if (component.id == id) return &component;
  }
  return nullptr;
}

ComponentView component_status(const fs::path& root, const CatalogueEntry& component) {
  const fs::path dir = root / std::string(component.id);
  ComponentView view;
  view.id = std::string(component.id);
  view.label = std::string(component.label);
  view.description = std::string(component.description);
  view.version = std::string(component.version);
  view.estimated_size_mb = component.estimated_size_mb;
  view.engines = strings_of(component.engines);
  view.models = strings_of(component.models);
  view.runtime = std::string(component.runtime);
  view.install_dir = path_text(dir);

  view.manifest = read_installed_manifest(dir);
  view.install_state = read_install_state(dir / "install_state.json");
  if (view.install_state && install_state_claims_a_live_run(*view.install_state)) {
    // A state that says a run is going while no run holds the lock was left
    // by a run that ended without saying how: it is shown as failed.
    if (const auto live = InstallLock::held(root, component.id); live && !*live) {
      view.install_state = settle_stale_install_state(std::move(*view.install_state));
    }
  }

  // Uses the manifest already in the view, so the two agree even if the file changes meanwhile.
  // The install state has no part in it: a component can be "installed" while its last run reads
  // "error".
  view.status = status_of(dir, view.manifest, component);
  view.download_required = view.status != "installed";
  return view;
}

std::string component_folder_status(const fs::path& dir, const CatalogueEntry& component) {
  // Looks at the manifest and the model files only, not at the install state or the lock, and the
  // folder may have any name.
  return status_of(dir, read_installed_manifest(dir), component);
}

std::vector<ComponentView> list_components(const fs::path& root) {
  std::vector<ComponentView> views;
  for (const auto& component : component_catalogue()) {
    views.push_back(component_status(root, component));
  }
  return views;
}

nlohmann::json component_view_to_json(const ComponentView& view) {
  nlohmann::json out = {{"id", view.id},
                        {"label", view.label},
                        {"description", view.description},
                        {"status", view.status},
                        {"version", view.version},
                        {"estimated_size_mb", view.estimated_size_mb},
                        {"engines", view.engines},
                        {"models", view.models},
                        {"runtime", view.runtime},
                        {"download_required", view.download_required},
                        {"install_dir", view.install_dir}};
  // Absent records leave their key out instead of writing null, so a consumer has to test for the
  // key.
  if (view.manifest) out["manifest"] = component_manifest_json(*view.manifest);
  if (view.install_state) out["install_state"] = install_state_json(*view.install_state);
  return out;
}

bool is_component_installed(const fs::path& root, std::string_view id) {
  for (const auto& view : list_components(root)) {
    if (view.id == id) return view.status == "installed";
  }
  return false;
}

std::expected<fs::path, std::string> installed_component_dir(const fs::path& root,
                                                             std::string_view id) {
  for (const auto& view : list_components(root)) {
    if (view.id != id) continue;
    if (view.status != "installed") {
      return std::unexpected("模型组件 " + std::string(id) + " 尚未安装");
    }
    // Joined from the root again, because install_dir is text meant for display. The answer holds
    // only for the moment of the call.
    return root / view.id;
  }
  return std::unexpected("unknown model component: " + std::string(id));
}

std::vector<std::string> installed_engines(const fs::path& root) {
  std::vector<std::string> engines = {"fast"};
  for (const auto& view : list_components(root)) {
    if (view.status == "installed")
      engines.insert(engines.end(), view.engines.begin(), view.engines.end());
  }
  // unique drops only neighbouring repeats, so the sort must come first. With both components
  // installed the list is "fast", "expert" and leaves as "expert", "fast"; the quality component
  // has no engines to add.
  std::sort(engines.begin(), engines.end());
  engines.erase(std::unique(engines.begin(), engines.end()), engines.end());
  return engines;
}

nlohmann::json component_status_map(const fs::path& root) {
  // A default json value is null; starting from an object keeps the result an object in every
  // case.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& view : list_components(root)) out[view.id] = view.status;
  return out;
}

// One file is enough here, whereas model_files_pass wants the full set. expert_capabilities uses
// this to pick a folder, not to judge it.
bool quality_models_present_in(const fs::path& dir) {
  return musiq_clipiqa_models_present(dir) || nima_legacy_model_present(dir) ||
         nima_extra_models_present(dir) || exists_at(dir / "quality_preprocessor.json");
}

std::optional<fs::path> quality_component_dir(const fs::path& root) {
  // The order is the preference. A folder must be usable to be chosen, so an incomplete
  // expert-quality folder does not hide a usable set under expert.
  for (const char* id : {"expert-quality", "expert"}) {
    if (quality_models_usable(root / id)) return root / id;
  }
  return std::nullopt;
}

ExpertComponentCapabilities expert_capabilities(const fs::path& root) {
  const fs::path expert = root / "expert";
  fs::path quality = root / "expert-quality";
  // All quality flags come from one folder, never a mix of two. The expert folder is used only
  // when expert-quality holds nothing of the kind: a lone quality_preprocessor.json there is
  // enough to keep it. With neither filled, the flags are read from expert-quality and come out
  // false.
  if (!quality_models_present_in(quality) && quality_models_present_in(expert)) quality = expert;
  ExpertComponentCapabilities c;
  c.dinov2 = exists_at(expert / "models/dinov2-small.onnx");
  c.insightface_detection = exists_at(expert / "models/insightface/det_10g.onnx");
  c.insightface_recognition = exists_at(expert / "models/insightface/w600k_r50.onnx");
  c.insightface_landmark = exists_at(expert / "models/insightface/1k3d68.onnx");
  c.musiq = exists_at(quality / "models/quality/musiq.onnx");
  c.clipiqa = exists_at(quality / "models/quality/clipiqa_plus.onnx");
  c.nima = nima_legacy_model_present(quality);
  c.nima_extra = nima_extra_models_present(quality);
  // Stricter than the two presence flags together: both files can be there and this still be false
  // when the folder is not usable.
  c.quality_models = c.musiq && c.clipiqa && quality_models_usable(quality);
  c.nima_legacy = false;
  // Follows nima, not nima_legacy: with the model present, nima is true and both legacy flags are
  // false.
  c.nima_legacy_unavailable = !c.nima;
  return c;
}

nlohmann::json capabilities_to_json(const ExpertComponentCapabilities& c) {
  // The keys are spelled out by hand, so a flag added to the struct does not appear until it is
  // listed here.
  return {{"dinov2", c.dinov2},
          {"insightface_detection", c.insightface_detection},
          {"insightface_recognition", c.insightface_recognition},
          {"insightface_landmark", c.insightface_landmark},
          {"musiq", c.musiq},
          {"clipiqa", c.clipiqa},
          {"nima", c.nima},
          {"nima_extra", c.nima_extra},
          {"quality_models", c.quality_models},
          {"nima_legacy", c.nima_legacy},
          {"nima_legacy_unavailable", c.nima_legacy_unavailable}};
}

}  // namespace vorpix
