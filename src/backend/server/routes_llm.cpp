// Routes of the AI-provider settings: show, save and delete them, list the
// service's models, test a connection, and the older key route. Every answer
// is read from the two settings files at the time of the request; no answer
// carries the key.
#include <httplib.h>

#include <optional>

#include "backend/llm_provider/provider_checks.h"
#include "backend/llm_provider/provider_settings.h"
#include "backend/server/responses.h"
#include "backend/server/routes.h"

namespace vorpix {
namespace {

// Answered by the POST on /api/ark_key, which stores nothing.
constexpr std::string_view kArkKeyNotice =
    "该接口已停用：API Key 现在在通用的 AI 服务商设置中保存，请改用 /api/llm/provider。";

// The provider routes' failures carry "manual_supported": the pages then
// offer to type the model id by hand.
void llm_error_response(httplib::Response& res, const Error& error) {
  // The error arrives by const reference, often from inside a caller's result, so the extra detail
  // goes on a copy.
  Error answered = error;
  // Indexing by key throws when the JSON is an array or a string, so details that are not an
  // object are replaced first. Null details become {"manual_supported": true}, while an object
  // keeps its own keys and gains this one.
  if (!answered.details.is_object()) answered.details = nlohmann::json::object();
  answered.details["manual_supported"] = true;
  error_reply(res, answered);
}

// For provider calls whose success value is already the JSON to send. The save and status handlers
// convert a ProviderStatus themselves instead.
void llm_result_reply(httplib::Response& res, const std::expected<nlohmann::json, Error>& result) {
  if (!result) return llm_error_response(res, result.error());
  json_reply(res, *result);
}

void handle_get_provider(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  json_reply(res, provider_status_json(provider_status(api.provider_paths)));
}

void handle_save_provider(const ApiState& api, const httplib::Request& req,
                          httplib::Response& res) {
  const SaveProviderRequest form = body_record_of(req, read_save_provider_request);
  auto status = save_provider_config(api.provider_paths, form);
  if (!status) return llm_error_response(res, status.error());
  // Answers with the status the save returned, in the same shape as the GET route, so the page
  // needs no second request.
  json_reply(res, provider_status_json(*status));
}

// Also bound to DELETE /api/ark_key, so the older route removes the whole provider configuration
// through the same call.
void handle_delete_provider(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  auto removed = delete_provider_config(api.provider_paths);
  if (!removed) return llm_error_response(res, removed.error());
  json_reply(res, {{"ok", true}});
}

void handle_models(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  llm_result_reply(res, list_provider_models(api.provider_paths));
}

void handle_test(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  std::optional<SaveProviderRequest> form;
  // A null body leaves form empty, which tells the test that no settings were sent, as distinct
  // from a form that was. Reading the record without this check would treat null as a form; the
  // registration accepts null for the same reason.
  if (!body_document_of(req).root().is_null()) {
    form = body_record_of(req, read_save_provider_request);
  }
  llm_result_reply(res, test_provider_connection(api.provider_paths, form));
}

void handle_concurrency(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  const ProviderStatus status = provider_status(api.provider_paths);
  // A limit of 0 means that there is no configuration to take a limit from.
  json_reply(res, {{"limit", status.config ? status.config->max_concurrency : 0u}});
}

void handle_get_ark_key(const ApiState& api, const httplib::Request&, httplib::Response& res) {
  const ProviderStatus status = provider_status(api.provider_paths);
  // Both arms of the conditionals below need one type, so the null is held as a JSON value too.
  // With no key stored, masked and source are null; with one, masked is the fixed text "***",
  // which reveals neither the key's characters nor its length.
  const nlohmann::json none = nullptr;
  json_reply(res, {
                      {"configured", status.key_configured},
                      {"deprecated", true},
                      {"masked", status.key_configured ? nlohmann::json("***") : none},
                      {"provider", provider_status_json(status)},
                      {"source", status.key_configured ? nlohmann::json("file") : none},
                  });
}

// Refuses without looking at the body or the settings. It uses error_reply directly, so this
// answer carries deprecated but not manual_supported.
void handle_post_ark_key(const ApiState&, const httplib::Request&, httplib::Response& res) {
  error_reply(res, Error(ErrorKind::bad_input, std::string(kArkKeyNotice), {{"deprecated", true}}));
}

}  // namespace

// The older paths /api/llm_models and DELETE /api/ark_key share handlers with the /api/llm routes,
// so a change to one of those handlers changes both. The test route is the one that also admits a
// null body, as handle_test expects.
void register_llm_routes(RouteRegistry& routes) {
  routes.add(Method::Get, "/api/llm/provider", handle_get_provider);
  routes.add(Method::Post, "/api/llm/provider", handle_save_provider,
             body_record(read_save_provider_request));
  routes.add(Method::Delete, "/api/llm/provider", handle_delete_provider);
  routes.add(Method::Get, "/api/llm/models", handle_models);
  routes.add(Method::Post, "/api/llm/test", handle_test,
             null_or_body_record(read_save_provider_request));
  routes.add(Method::Get, "/api/ark_key", handle_get_ark_key);
  routes.add(Method::Post, "/api/ark_key", handle_post_ark_key);
  routes.add(Method::Delete, "/api/ark_key", handle_delete_provider);
  routes.add(Method::Get, "/api/llm_models", handle_models);
  routes.add(Method::Get, "/api/llm_concurrency", handle_concurrency);
}

}  // namespace vorpix
