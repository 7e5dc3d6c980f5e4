#include "backend/model_components/component_status.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "backend/expert_vision/model_files.h"
#include "backend/platform/file_safety.h"
#include "json/json_read.h"
#include "text/utf8.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

bool quality_models_present_in(const fs::path& dir) {
  return musiq_clipiqa_models_present(dir) || nima_legacy_model_present(dir) ||
         nima_extra_models_present(dir) || exists_at(dir / "quality_preprocessor.json");
}

std::expected<ComponentFile, std::string> read_component_file(const JsonValue& value) {
  if (!value.json().is_object()) return std::unexpected(value.invalid_type("struct ComponentFile"));
  JsonRecord rec(value, "ComponentFile", {"path", "url", "sha256", "size_bytes"});
  ComponentFile f;
  f.path = rec.required("path", read_json_string);
  f.url = rec.nullable("url", read_json_string);
  f.sha256 = rec.nullable("sha256", read_json_string);
  f.size_bytes = rec.nullable("size_bytes", read_json_u64);
  return rec.finish(std::move(f));
}

std::expected<ComponentManifest, std::string> read_manifest(const JsonValue& value) {
  if (!value.json().is_object()) {
    return std::unexpected(value.invalid_type("struct ComponentManifest"));
  }
  JsonRecord rec(
      value, "ComponentManifest",
      {"id", "version", "runtime", "models", "files", "installed_at", "checksum_status"});
  ComponentManifest m;
  m.id = rec.required("id", read_json_string);
  m.version = rec.required("version", read_json_string);
  m.runtime = rec.required("runtime", read_json_string);
  m.models = rec.defaulted("models", read_json_array(read_json_string), {});
  m.files = rec.defaulted("files", read_json_array(read_component_file), {});
  m.installed_at = rec.nullable("installed_at", read_json_string);
  m.checksum_status = rec.nullable("checksum_status", read_json_string);
  return rec.finish(std::move(m));
}

bool model_files_pass(const fs::path& dir, std::string_view id) {
  if (id == "expert") {
    return exists_at(dir / "models/dinov2-small.onnx") && insightface_models_present(dir);
  }
  if (id == "expert-quality") {
    return quality_models_usable(dir) && nima_legacy_model_present(dir) &&
           nima_extra_models_present(dir);
  }
  return true;
}

}  // namespace

const std::vector<ComponentSpec>& component_catalogue() {
  static const std::vector<ComponentSpec> catalogue = {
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

const ComponentSpec* find_component_spec(std::string_view id) {
  for (const auto& component : component_catalogue()) {
    if (component.id == id) return &component;
  }
  return nullptr;
}

std::expected<ComponentManifest, std::string> parse_component_manifest(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = trim_unicode_start(text);
  return read_json_text(text, read_manifest);
}

std::string component_status(const fs::path& root, const ComponentSpec& component) {
  const fs::path dir = root / std::string(component.id);
  const auto text = read_file_bytes(dir / "component.json");
  if (!text || !is_valid_utf8(*text)) return "not_installed";
  auto manifest = parse_component_manifest(*text);
  if (!manifest) return "not_installed";
  if (manifest->id != component.id || manifest->version != component.version)
    return "version_mismatch";
  if (manifest->checksum_status != "verified") return "unverified";
  if (!model_files_pass(dir, component.id)) return "unverified";
  return "installed";
}

bool is_component_installed(const fs::path& root, std::string_view id) {
  const ComponentSpec* component = find_component_spec(id);
  return component != nullptr && component_status(root, *component) == "installed";
}

ExpertComponentCapabilities expert_capabilities(const fs::path& root) {
  const fs::path expert = root / "expert";
  fs::path quality = root / "expert-quality";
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
  c.nima_legacy = false;
  c.nima_legacy_unavailable = !c.nima;
  return c;
}

}  // namespace vorpix
