/*
 * Turns stored or submitted provider settings into a single call to the service and shapes the
 * reply as JSON. Both public functions run the same path: settle the configuration and key, build
 * headers with llm_request_headers, send through provider_exchange, then sort the reply by status.
 * The listing reads its settings from disk, while the connection test prefers a submitted form. A
 * status outside 2xx becomes an "error" field in the listing's answer but a failed result in the
 * connection test.
 */
#include "backend/llm_provider/provider_checks.h"

#include <string>

#include "backend/platform/http_url.h"
#include "error/propagate.h"
#include "json/json_write.h"
#include "text/utf8.h"

namespace vorpix {

// The adjacent literals join into one string with nothing between them, so a space or line break
// added inside the quotes would become part of the base64 text. The unit test decodes the result
// and checks the image's structure.
const std::string_view connection_test_image =
    "data:image/jpeg;base64,"
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgMCAgMDAwMEAwMEBQgFBQQEBQoHBwYIDAoMDAsKCwsNDhIQDQ4R"
    "DgsLEBYQERMUFRUVDA8XGBYUGBIUFRT/2wBDAQMEBAUEBQkFBQkUDQsNFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU"
    "FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBT/wAARCAABAAEDAREAAhEBAxEB/8QAFAABAAAAAAAAAAAAAAAAAAAA"
    "AP/EABQQAQAAAAAAAAAAAAAAAAAAAAD/xAAUAQEAAAAAAAAAAAAAAAAAAAAA/8QAFBEBAAAAAAAAAAAAAAAAAAAA"
    "AP/aAAwDAQACEQMRAD8AA//Z";

const std::string_view connection_test_prompt =
    R"(只输出一行 JSON：{"verdict":"pass","reason":"连接测试","flaws":"无","fixable":"无"})";

namespace {

// Both limits apply to a body in which provider_exchange has already hidden the key. Cutting first
// could leave part of a key that hide_provider_key no longer matches.
constexpr std::size_t kStatusPreviewChars = 180;
constexpr std::size_t kResponsePreviewChars = 240;

// The saved settings, which the route needs: the read error, or
// precondition when there are none.
std::expected<ProviderConfig, Error> saved_config(const ProviderPaths& paths) {
  VORPIX_ASSIGN_OR_RETURN(std::optional<ProviderConfig> saved, read_provider_config(paths));
  // A missing settings file is a successful read with an empty optional, so it needs its own check
  // after the read error has been passed on.
  if (!saved) return fail(ErrorKind::precondition, "请先配置 AI 服务商");
  return std::move(*saved);
}

// read_provider_key gives no reason for an empty result, so a missing file, a blank key and one
// sealed for another user end in the same message.
std::expected<std::string, Error> saved_key(const ProviderPaths& paths) {
  auto key = read_provider_key(paths);
  if (!key) return fail(ErrorKind::precondition, "请先保存 AI 服务商 API Key");
  return std::move(*key);
}

// The saved key, for a form that brings none, when the form sends it where
// the saved settings would: a form may point anywhere, and the stored key
// must not go to a server the user never saved it for.
std::optional<std::string> saved_key_for(const ProviderPaths& paths, const ProviderConfig& form) {
  auto saved = read_provider_config(paths);
  // Unreadable and absent settings both mean there is no key to reuse; the caller then asks the
  // user for one.
  if (!saved || !*saved) return std::nullopt;
  // The saved URL may come from a hand-edited file and is trimmed here; the form's URL was trimmed
  // by validate_provider_request.
  const auto saved_origin = http_origin(trim_unicode((*saved)->base_url));
  const auto form_origin = http_origin(form.base_url);
  // A changed path such as /v1 to /v2 still matches, a changed port does not. Two URLs without an
  // origin must not count as equal, hence the separate checks.
  if (!saved_origin || !form_origin || *saved_origin != *form_origin) return std::nullopt;
  return read_provider_key(paths);
}

}  // namespace

std::expected<nlohmann::json, Error> list_provider_models(const ProviderPaths& paths,
                                                          const ProviderHttpOptions& options) {
  VORPIX_ASSIGN_OR_RETURN(const ProviderConfig config, saved_config(paths));
  VORPIX_ASSIGN_OR_RETURN(const std::string key, saved_key(paths));
  // Built before the branches so that the early returns carry the same fields and an empty model
  // list.
  nlohmann::json answer = {{"manual_supported", true}, {"models", nlohmann::json::array()}};
  if (config.protocol == LlmProtocol::anthropic_messages) {
    answer["error"] = "Anthropic Messages API 第一版不自动拉取模型，请手填 model id";
    return answer;
  }
  VORPIX_ASSIGN_OR_RETURN(HttpHeaderList headers, llm_request_headers(config, key));
  VORPIX_ASSIGN_OR_RETURN(const auto reply,
                          provider_exchange({.method = HttpMethod::get,
                                             .url = join_provider_url(config, "models"),
                                             .headers = std::move(headers),
                                             .timeout_seconds = config.timeout_seconds,
                                             .key = key},
                                            options),
                          exchange_error(_, "拉取模型列表失败: ", "读取模型列表失败: "));
  // Redirects are not followed, so a 302 also ends here and its target is not asked.
  if (reply.status < 200 || reply.status > 299) {
    answer["error"] = "模型列表接口返回 HTTP " + http_status_text(reply.status) + ": " +
                      truncate_preview(reply.body, kStatusPreviewChars);
    return answer;
  }
  VORPIX_ASSIGN_OR_RETURN(const auto parsed, parse_reply_json(reply.body),
                          Error(ErrorKind::upstream, "模型列表 JSON 解析失败: " + _));
  answer["models"] = model_list_from_reply(parsed);
  return answer;
}

std::expected<nlohmann::json, Error> test_provider_connection(
    const ProviderPaths& paths, const std::optional<SaveProviderRequest>& form,
    const ProviderHttpOptions& options) {
  ProviderConfig config;
  std::string key;
  if (!form) {
    VORPIX_ASSIGN_OR_RETURN(config, saved_config(paths));
    VORPIX_ASSIGN_OR_RETURN(key, saved_key(paths));
  } else {
    // The form passes the same checks as when it is saved, so a successful test covers the trimmed
    // and clamped values that saving would store.
    VORPIX_ASSIGN_OR_RETURN(config, validate_provider_request(*form));
    // An absent key and a blank one both become empty text and lead to the saved key.
    const std::string_view form_key = form->api_key ? trim_unicode(*form->api_key) : "";
    if (!form_key.empty()) {
      key = form_key;
    } else if (auto reused = saved_key_for(paths, config)) {
      key = std::move(*reused);
    } else {
      return fail(ErrorKind::precondition, "请填写 AI 服务商 API Key");
    }
  }
  VORPIX_ASSIGN_OR_RETURN(HttpHeaderList headers, llm_request_headers(config, key));
  VORPIX_ASSIGN_OR_RETURN(
      const auto reply,
      provider_exchange({.method = HttpMethod::post,
                         .url = join_provider_url(config, endpoint_path(config.protocol)),
                         .headers = std::move(headers),
                         .body = dump_json(build_llm_request(config, connection_test_image,
                                                             connection_test_prompt)),
                         .timeout_seconds = config.timeout_seconds,
                         .key = key},
                        options),
      exchange_error(_, "AI 服务商连接失败: ", "读取 AI 服务商响应失败: "));
  if (reply.status < 200 || reply.status > 299) {
    return fail(ErrorKind::upstream, "AI 服务商返回 HTTP " + http_status_text(reply.status) + ": " +
                                         truncate_preview(reply.body, kStatusPreviewChars));
  }
  // The reply is not parsed: a 2xx status alone gives ok, and the preview shows the user what the
  // service really said.
  return nlohmann::json{
      {"model", config.model},
      {"ok", true},
      {"protocol", protocol_id(config.protocol)},
      {"response_preview", truncate_preview(reply.body, kResponsePreviewChars)},
  };
}

}  // namespace vorpix
