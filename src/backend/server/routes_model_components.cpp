// Routes of the downloadable model components: the listing, the capability
// report, and install, pause, cancel and delete.
#include <httplib.h>

#include <algorithm>

#include "backend/imaging/system_codec.h"
#include "backend/llm_provider/provider_settings.h"
#include "backend/model_components/component_control.h"
#include "backend/model_components/component_install.h"
#include "backend/model_components/component_status.h"
#include "backend/server/backend_names.h"
#include "backend/server/responses.h"
#include "backend/server/routes.h"
#include "text/path_text.h"

namespace vorpix {

namespace {

// The one place where the components folder becomes text, so the answers that carry cache_dir
// spell it alike.
std::string cache_dir_text(const ApiState& api) {
  return path_text(api.model_components_dir);
}

// The catalogue entry the body names; answers the 404 itself when there is none.
const CatalogueEntry* spec_of(const ComponentInstallRequest& body, httplib::Response& res) {
  // A null result means the reply has already been written, so the caller has to return without
  // touching res again. Otherwise the pointer can be dereferenced freely.
  const CatalogueEntry* catalogued = find_catalogue_entry(body.id);
  if (catalogued == nullptr) {
    error_reply(res, Error(ErrorKind::not_found, "unknown model component: " + body.id,
                           {{"unavailable", true}}));
  }
  return catalogued;
}

// Shared ending of pause, cancel and delete: the error as it came, or the component's new view
// beside ok. The ok here is constant because failures leave on the line before.
void reply_view(const ApiState& api, httplib::Response& res,
                const std::expected<ComponentView, Error>& view) {
  if (!view) return error_reply(res, view.error());
  json_reply(res, {{"cache_dir", cache_dir_text(api)},
                   {"component", component_view_to_json(*view)},
                   {"ok", true}});
}

// Serves both /api/model_components and its /status path, so the two give the same answer.
void handle_list(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  nlohmann::json components = nlohmann::json::array();
  for (const auto& view : list_components(api.model_components_dir)) {
    components.push_back(component_view_to_json(view));
  }
  json_reply(res, {{"backend", kBackendKind},
                   {"cache_dir", cache_dir_text(api)},
                   {"components", std::move(components)}});
}

// The photo formats the decoders handle. The RAW values describe the
// decoding chain as the pages know it; only the HEIF probe asks the system.
nlohmann::json raw_capabilities_json() {
  const auto heif = heif_decoder_available();
  // A probe that fails counts the same as one that finds no decoder: both report heic as false and
  // its strategy as "unavailable".
  const bool heic = heif && *heif;
  return {{"heic", heic},
          {"heic_strategy", heic ? "windows_wic" : "unavailable"},
          {"opencv_orb", true},
          {"raw_full_decode", true},
          {"raw_strategy", "libraw_demosaic+embedded_jpeg+windows_wic_raw_codec"},
          {"raw_thumbnail", true},
          {"raw_wic", true},
          {"raw_wic_requires_codec", true}};
}

// Explains the quality_models flag by the first condition that applies, so the order of the tests
// decides the answer. For example, with both components installed, musiq present and clipiqa
// absent, the first three tests pass by and the pair test fails, giving
// "quality_models_not_installed". With both models present but the flag still false, the reason is
// the parity one.
std::string quality_models_reason(const std::filesystem::path& root, bool expert_installed,
                                  bool quality_models, const ExpertComponentCapabilities& caps) {
  if (!expert_installed) return "expert_component_not_installed";
  if (quality_models) return "available";
  if (!is_component_installed(root, "expert-quality"))
    return "expert_quality_component_not_installed";
  if (caps.musiq && caps.clipiqa) return "quality_models_fixed_shape_not_parity_verified";
  return "quality_models_not_installed";
}

// Builds one report from the installed components, the provider settings and some fixed values.
// The same root is used for each component query, and the combined flags are worked out first
// because several entries below reuse them.
void handle_capabilities(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  const auto& root = api.model_components_dir;
  const bool expert_installed = is_component_installed(root, "expert");
  const ExpertComponentCapabilities caps = expert_capabilities(root);
  // A model capability alone is not enough: the expert component has to be installed as well. The
  // same rule is applied to face_aware and riviro_ready below.
  const bool quality_models = expert_installed && caps.quality_models;
  const ProviderStatus provider = provider_status(api.provider_paths);
  std::vector<std::string> engines = installed_engines(root);
  // This engine is listed whether or not it can run; riviro_ready is what tells the pages that it
  // can.
  engines.emplace_back("riviro");
  // Sorting has to come first, because unique drops only neighbouring duplicates. If the installed
  // engines are {"riviro", "a"}, the added entry makes three, sorting gives a, riviro, riviro, and
  // the erase leaves a, riviro.
  std::sort(engines.begin(), engines.end());
  engines.erase(std::unique(engines.begin(), engines.end()), engines.end());
  // Face support counts only when detection, recognition and landmarks are all there; two of the
  // three give false.
  const bool faces =
      caps.insightface_detection && caps.insightface_recognition && caps.insightface_landmark;
  // The backend's name also becomes a key of the answer, with hyphens turned into underscores: a
  // kind "a-b" would add "a_b": true. The key is known only at run time, so it is set after the
  // literal below.
  std::string kind_flag(kBackendKind);
  std::replace(kind_flag.begin(), kind_flag.end(), '-', '_');
  nlohmann::json answer = {
      {"backend", kBackendKind},
      {"engines", engines},
      {"expert_capabilities", capabilities_to_json(caps)},
      {"expert_installed", expert_installed},
      {"face_aware", expert_installed && faces},
      {"formats", raw_capabilities_json()},
      {"install_mode", "base"},
      {"llm_provider",
       {{"configured", provider.configured},
        {"key_configured", provider.key_configured},
        {"protocols", provider_status_json(provider)["protocols"]}}},
      {"model_components", component_status_map(root)},
      {"nima_legacy_unavailable", caps.nima_legacy_unavailable},
      {"opencv_orb", true},
      {"python_required", false},
      {"quality_models", quality_models},
      {"quality_models_reason",
       quality_models_reason(root, expert_installed, quality_models, caps)},
      {"riviro_ready", expert_installed && provider.configured && caps.dinov2 && faces},
      {"watermark", true}};
  answer[kind_flag] = true;
  json_reply(res, answer);
}

// Pausing or cancelling arrives as a separate request while this one is still running. An
// installation stopped that way is therefore a normal result here, not an error.
void handle_install(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const auto body = body_record_of(req, read_component_install_request);
  const CatalogueEntry* catalogued = spec_of(body, res);
  if (catalogued == nullptr) return;
  // The whole installation runs inside this request; its answer is the run's end.
  auto result = install_component(body, api.model_components_dir, *catalogued);
  if (!result) return error_reply(res, result.error());
  // Only a finished run is ok. A paused one answers ok false with paused true, and a cancelled one
  // ok false with cancelled true; the flag that does not apply is left out rather than sent as
  // false.
  nlohmann::json answer = {{"cache_dir", cache_dir_text(api)},
                           {"component", component_view_to_json(result->view)},
                           {"ok", result->end == InstallEnd::done}};
  if (result->end == InstallEnd::paused) answer["paused"] = true;
  if (result->end == InstallEnd::cancelled) answer["cancelled"] = true;
  json_reply(res, answer);
}

// Pause and cancel differ only in the action passed on. The running installation belongs to
// another request, so it is addressed by the components folder and the catalogue entry.
void handle_control(const ApiState& api, const httplib::Request& req, httplib::Response& res,
                    ControlAction action) {
  const auto body = body_record_of(req, read_component_install_request);
  const CatalogueEntry* catalogued = spec_of(body, res);
  if (catalogued == nullptr) return;
  reply_view(api, res, request_install_control(api.model_components_dir, *catalogued, action));
}

void handle_pause(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  handle_control(api, req, res, ControlAction::pause);
}

void handle_cancel(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  handle_control(api, req, res, ControlAction::cancel);
}

// The answer is the view that delete_component returns, so the page can redraw the component
// without listing them again.
void handle_delete(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const auto body = body_record_of(req, read_component_install_request);
  const CatalogueEntry* catalogued = spec_of(body, res);
  if (catalogued == nullptr) return;
  reply_view(api, res, delete_component(api.model_components_dir, *catalogued));
}

}  // namespace

// The four POST routes share one body reader, the same one their handlers parse with. A field
// added to that request therefore affects install, delete, pause and cancel together.
void register_model_component_routes(RouteRegistry& routes) {
  const auto body = body_record(read_component_install_request);
  routes.add(Method::Get, "/api/capabilities", handle_capabilities);
  routes.add(Method::Get, "/api/model_components", handle_list);
  routes.add(Method::Get, "/api/model_components/status", handle_list);
  routes.add(Method::Post, "/api/model_components/install", handle_install, body);
  routes.add(Method::Post, "/api/model_components/delete", handle_delete, body);
  routes.add(Method::Post, "/api/model_components/pause", handle_pause, body);
  routes.add(Method::Post, "/api/model_components/cancel", handle_cancel, body);
}

}  // namespace vorpix
