/*
 * Builds the status held before any start, turns a status into the JSON text the page reads, and
 * composes the Chinese sentences from the shared backend names, so a renamed backend changes them
 * together.
 */
#include "desktop/backend_status.h"

#include <nlohmann/json.hpp>

#include "backend/server/backend_names.h"

namespace vorpix {

namespace {
// How the external-backend message names this build: one that carries only the
// built-in backend.
constexpr std::string_view kBuildLabel = "Native";
}  // namespace

BackendStatus initial_backend_status() {
  BackendStatus status;
  status.backend_kind = std::string(kBackendKind);
  status.message = not_started_message();
  return status;
}

std::string serialize_backend_status(const BackendStatus& status) {
  auto text_or_null = [](const std::optional<std::string>& value) {
    // Both branches are wrapped because the conditional operator needs one common type.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  // The ordered type keeps insertion order, so the assignments below fix the order of the keys.
  nlohmann::ordered_json object;
  object["running"] = status.running;
  object["healthy"] = status.healthy;
  object["url"] = text_or_null(status.url);
  object["token"] = text_or_null(status.token);
  object["port"] =
      status.port ? nlohmann::ordered_json(*status.port) : nlohmann::ordered_json(nullptr);
  object["python"] = text_or_null(status.python);
  object["backend_kind"] = status.backend_kind;
  object["backend_dir"] = text_or_null(status.backend_dir);
  object["message"] = status.message;
  // Writes one line and leaves Chinese text unescaped. The default error handler would throw on
  // invalid UTF-8, which a folder path may contain.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string not_started_message() {
  return "Vorpix " + std::string(kBackendShortName) + " 后端尚未启动";
}

std::string ready_message() {
  return std::string(kBackendDisplayName) + " 后端已就绪";
}

std::string started_unhealthy_message() {
  return std::string(kBackendDisplayName) + " 后端已启动，但健康检查暂未通过";
}

std::string external_backend_message() {
  return "当前 " + std::string(kBuildLabel) + " 开发包不包含 Python 后端，已启动 " +
         std::string(kBackendDisplayName) + " 后端。";
}

}  // namespace vorpix
