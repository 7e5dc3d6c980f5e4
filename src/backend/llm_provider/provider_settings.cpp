#include "backend/llm_provider/provider_settings.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "backend/platform/file_safety.h"
#include "backend/platform/user_data_protection.h"
#include "error/propagate.h"
#include "json/json_read.h"
#include "text/utf8.h"

namespace vorpix {
namespace {

constexpr std::array<std::string_view, 3> kProtocolIds = {"openai_chat_completions",
                                                          "openai_responses", "anthropic_messages"};

std::expected<LlmProtocol, std::string> read_protocol(const JsonValue& value) {
  VORPIX_ASSIGN_OR_RETURN(const std::string text, read_json_string(value));
  if (auto p = protocol_from_id(text)) return *p;
  return std::unexpected(value.error_here(
      "unknown variant `" + text +
      "`, expected one of `openai_chat_completions`, `openai_responses`, `anthropic_messages`"));
}

std::expected<ProviderConfig, std::string> read_config_record(const JsonValue& value) {
  JsonRecord rec(value, "ProviderConfig",
                 {"protocol", "base_url", "api_key_ref", "model", "display_name", "max_concurrency",
                  "timeout_seconds"});
  ProviderConfig c;
  c.protocol = rec.required("protocol", read_protocol);
  c.base_url = rec.required("base_url", read_json_string);
  c.api_key_ref = rec.required("api_key_ref", read_json_string);
  c.model = rec.required("model", read_json_string);
  c.display_name = rec.required("display_name", read_json_string);
  c.max_concurrency = rec.required("max_concurrency", read_json_u32);
  c.timeout_seconds = rec.required("timeout_seconds", read_json_u64);
  return rec.finish(std::move(c));
}

}  // namespace

std::string_view protocol_id(LlmProtocol protocol) {
  return kProtocolIds[static_cast<std::size_t>(protocol)];
}

std::optional<LlmProtocol> protocol_from_id(std::string_view id) {
  for (std::size_t i = 0; i < kProtocolIds.size(); ++i) {
    if (kProtocolIds[i] == id) return static_cast<LlmProtocol>(i);
  }
  return std::nullopt;
}

std::expected<std::optional<ProviderConfig>, Error> read_provider_config(
    const ProviderPaths& paths) {
  struct stat st {};
  if (::stat(paths.config_path.c_str(), &st) != 0) return std::optional<ProviderConfig>{};
  auto text = read_file_bytes(paths.config_path);
  if (!text) return fail(ErrorKind::internal, "read provider config failed: " + text.error());
  if (!is_valid_utf8(*text)) {
    return fail(ErrorKind::internal,
                "read provider config failed: stream did not contain valid UTF-8");
  }
  VORPIX_ASSIGN_OR_RETURN(
      ProviderConfig config, read_json_text(*text, read_config_record),
      Error(ErrorKind::internal, "parse provider config failed: " + std::move(_)));
  return std::optional<ProviderConfig>(std::move(config));
}

std::optional<std::string> read_provider_key(const ProviderPaths& paths) {
  auto bytes = read_file_bytes(paths.key_path);
  if (!bytes) return std::nullopt;
  std::string text;
  if (auto plain = unprotect_user_data(*bytes)) {
    text = std::move(*plain);
  } else if (is_sealed_user_data(*bytes)) {
    return std::nullopt;  // sealed for another user or damaged: never a key
  } else {
    // Written by hand, or by an older version: the key as plain text.
    text = std::move(*bytes);
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string key(trim_unicode(text));
  if (key.empty()) return std::nullopt;
  return key;
}

ProviderStatus provider_status(const ProviderPaths& paths) {
  ProviderStatus status;
  if (auto config = read_provider_config(paths); config && *config) status.config = **config;
  status.key_configured = read_provider_key(paths).has_value();
  status.configured = status.config && !trim_unicode(status.config->base_url).empty() &&
                      !trim_unicode(status.config->model).empty() && status.key_configured;
  status.protocols.assign(kProtocolIds.begin(), kProtocolIds.end());
  return status;
}

std::expected<ProviderConfig, Error> require_llm_provider(
    const ProviderPaths& paths, const std::optional<std::string>& model_override) {
  VORPIX_ASSIGN_OR_RETURN(std::optional<ProviderConfig> saved, read_provider_config(paths));
  if (!saved) return fail(ErrorKind::precondition, "请先配置 AI 服务商");
  ProviderConfig config = std::move(*saved);
  if (model_override) {
    std::string model(trim_unicode(*model_override));
    if (!model.empty()) config.model = std::move(model);
  }
  if (trim_unicode(config.base_url).empty() || trim_unicode(config.model).empty()) {
    return fail(ErrorKind::precondition, "AI 服务商配置不完整，请填写协议、Base URL 和模型 ID");
  }
  if (!read_provider_key(paths)) return fail(ErrorKind::precondition, "请先保存 AI 服务商 API Key");
  return config;
}

}  // namespace vorpix
