// The API's fixed route table and the registry the subsystems fill in.
#include <stdexcept>
#include <string>

#include "backend/server/routes.h"

namespace vorpix {

const std::vector<RouteSpec>& route_table() {
  using enum Method;
  using I = RouteInput;
  // Registration order; a path with several methods has one row per method.
  static const std::vector<RouteSpec> table = {
      {Get, "/", I::none},
      {Get, "/static/*path", I::path_capture},
      {Get, "/api/desktop/health", I::none},
      {Get, "/api/app_update", I::none},
      {Get, "/api/capabilities", I::none},
      {Get, "/api/model_components", I::none},
      {Get, "/api/model_components/status", I::none},
      {Post, "/api/model_components/install", I::body_record},
      {Post, "/api/model_components/delete", I::body_record},
      {Post, "/api/model_components/pause", I::body_record},
      {Post, "/api/model_components/cancel", I::body_record},
      {Get, "/api/llm/provider", I::none},
      {Post, "/api/llm/provider", I::body_record},
      {Delete, "/api/llm/provider", I::none},
      {Get, "/api/llm/models", I::none},
      {Post, "/api/llm/test", I::null_or_record},
      {Post, "/api/start", I::body_record},
      {Post, "/api/reset_session", I::none},
      {Post, "/api/cancel_job", I::none},
      {Get, "/api/job", I::since_query},
      {Get, "/api/status", I::none},
      {Get, "/api/group", I::none},
      {Post, "/api/choose", I::body_record},
      {Post, "/api/kick", I::body_record},
      {Post, "/api/undo", I::none},
      {Post, "/api/skip_group", I::none},
      {Post, "/api/reopen_group", I::body_record},
      {Get, "/api/image", I::query_map},
      {Get, "/api/image_original", I::query_map},
      {Get, "/api/winners", I::none},
      {Get, "/api/auto_rejected", I::none},
      {Post, "/api/restore_rejected", I::body_record},
      {Post, "/api/confirm_prescreen", I::none},
      {Get, "/api/grouping_progress", I::since_query},
      {Get, "/api/skipped", I::none},
      {Post, "/api/regroup", I::body_record},
      {Get, "/api/preview_groups", I::none},
      {Post, "/api/peek_folder", I::any_json},
      {Post, "/api/open_folder", I::none},
      {Post, "/api/browse_folder", I::none},
      {Get, "/api/ark_key", I::none},
      {Post, "/api/ark_key", I::none},
      {Delete, "/api/ark_key", I::none},
      {Get, "/api/llm_models", I::none},
      {Get, "/api/job_log", I::log_name_query},
      {Get, "/api/llm_concurrency", I::none},
      {Get, "/api/watermark/templates", I::none},
      {Post, "/api/watermark/preview", I::any_json},
      {Post, "/api/watermark/start", I::any_json},
      {Get, "/api/watermark/status", I::none},
      {Post, "/api/watermark/cancel", I::none},
      {Post, "/api/watermark/open_out_dir", I::none},
  };
  return table;
}

namespace {

// Used for the error texts of add. The "?" is reached only by a value outside the enum.
const char* method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Delete:
      return "DELETE";
  }
  return "?";
}

}  // namespace

// All checks come before the push_back, so a refused call leaves the registry as it was.
void RouteRegistry::add(Method method, std::string_view path, RouteHandler handler,
                        BodyCheck check) {
  const RouteSpec* route = nullptr;
  for (const auto& row : route_table()) {
    // The row pointer refers to the static table and not to entries_, so it stays good while
    // entries_ grows.
    if (row.method == method && row.path == path) route = &row;
  }
  const std::string where = std::string(method_name(method)) + " " + std::string(path);
  if (route == nullptr) throw std::logic_error("route not in the table: " + where);
  if (!handler) throw std::logic_error("route without a handler: " + where);
  // Only the two record inputs take a check. POST /api/start must bring one, POST /api/undo must
  // not, and neither must POST /api/peek_folder, which reads JSON of any shape.
  const bool wants_check =
      route->input == RouteInput::body_record || route->input == RouteInput::null_or_record;
  if (wants_check != static_cast<bool>(check)) {
    throw std::logic_error(wants_check ? "route needs its body record check: " + where
                                       : "route reads no body record: " + where);
  }
  // find looks at the filled-in entries alone, so a hit means an earlier add took the same method
  // and path. Without this test the second handler would be stored but never found.
  if (find(path, method) != nullptr) throw std::logic_error("route added twice: " + where);
  // Growing the vector can move the entries, so pointers from find or entries() hold only until
  // the next add. Finish all registration before handing the registry to the router.
  entries_.push_back({*route, std::move(handler), std::move(check)});
}

// Path and method are compared exactly, letter case and trailing slash included. The pointer
// belongs to the registry.
const RouteEntry* RouteRegistry::find(std::string_view path, Method method) const {
  for (const auto& entry : entries_) {
    if (entry.route.method == method && entry.route.path == path) return &entry;
  }
  return nullptr;
}

// Lets the router tell 404 from 405: with only POST filled in on /api/undo, a GET finds the path
// here but no entry in find.
bool RouteRegistry::has_path(std::string_view path) const {
  for (const auto& entry : entries_) {
    if (entry.route.path == path) return true;
  }
  return false;
}

// Walking the table instead of entries_ makes the order independent of which subsystem registered
// first. A row without a handler is skipped.
std::vector<const RouteEntry*> RouteRegistry::entries() const {
  std::vector<const RouteEntry*> out;
  for (const auto& row : route_table()) {
    if (const auto* entry = find(row.path, row.method)) out.push_back(entry);
  }
  return out;
}

// The order of these calls has no effect on lookups or on entries(). A logic_error from add passes
// straight through to the caller, so no half-filled registry is returned.
RouteRegistry build_route_registry() {
  RouteRegistry routes;
  register_server_routes(routes);
  register_model_component_routes(routes);
  register_llm_routes(routes);
  register_job_routes(routes);
  register_session_routes(routes);
  register_image_routes(routes);
  register_watermark_routes(routes);
  return routes;
}

}  // namespace vorpix
