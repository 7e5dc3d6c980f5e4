// The server's own routes: the index page, the web pages' files, the health
// check and the app-update check.
#include <httplib.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "backend/platform/file_safety.h"
#include "backend/server/app_update.h"
#include "backend/server/backend_names.h"
#include "backend/server/responses.h"
#include "backend/server/router.h"
#include "backend/server/routes.h"
#include "text/utf8.h"

namespace vorpix {

namespace {

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// At most this many update checks wait on the update server at once; the
// rest are answered at once, so that a slow server never holds the workers
// every other route needs.
constexpr unsigned kMaxAppUpdateChecks = 4;

std::string fallback_index_page() {
  return "<!doctype html><meta charset=\"utf-8\"><h1>Vorpix · " + std::string(kBackendDisplayName) +
         "</h1>";
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void handle_index(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  auto page = read_text_file(api.backend_dir / "static" / "index.html");
  if (!page || !is_valid_utf8(*page)) page = fallback_index_page();
  res.status = 200;
  res.body = std::move(*page);
  res.set_header("Content-Type", std::string(kHtmlType));
}

// A resolved path inside a resolved root: the file a link points at must
// stay inside the web folder too.
bool resolves_inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  char* real_root = ::realpath(root.c_str(), nullptr);
  char* real_path = ::realpath(path.c_str(), nullptr);
  bool inside = false;
  if (real_root != nullptr && real_path != nullptr) {
    const std::string_view r(real_root);
    const std::string_view p(real_path);
    inside = p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
  }
  ::free(real_root);
  ::free(real_path);
  return inside;
}

void handle_static(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const std::filesystem::path root = api.backend_dir / "static";
  const auto joined = safe_join(root, static_path_capture_of(req));
  if (!joined || !resolves_inside(root, *joined)) return empty_reply(res, 404);
  serve_file(res, *joined);
}

void handle_health(const ApiState&, const httplib::Request&, httplib::Response& res) {
  json_reply(res, nlohmann::json{{"backend", kBackendKind}, {"ok", true}});
}

void handle_app_update(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  SharedState& shared = *api.shared;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.app_update_checks >= kMaxAppUpdateChecks) {
      return json_reply(res,
                        app_update_failure("检查软件更新失败：too many update checks at once"));
    }
    ++shared.app_update_checks;
  }
  struct Leave {
    SharedState& shared;
    ~Leave() {
      std::lock_guard lock(shared.mutex);
      --shared.app_update_checks;
    }
  } leave{shared};
  json_reply(res, check_app_update(app_update_manifest_url()));
}

}  // namespace

void register_server_routes(RouteRegistry& routes) {
  routes.add(Method::Get, "/", handle_index);
  routes.add(Method::Get, "/static/*path", handle_static);
  routes.add(Method::Get, "/api/desktop/health", handle_health);
  routes.add(Method::Get, "/api/app_update", handle_app_update);
}

}  // namespace vorpix
