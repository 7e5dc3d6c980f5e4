/*
 * Keeps the provider settings in a JSON file and the API key in a separate sealed file beside it.
 * A submitted form is parsed, validated into a ProviderConfig and written, and the returned status
 * is read back from disk. Nothing is cached between calls, so an edit to either file shows at the
 * next read. The settings reader tells an absent file from a broken one, while the key reader
 * reports just a key or none; the status and the check before a model call build on both.
 */
#include "backend/llm_provider/provider_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "backend/platform/file_safety.h"
#include "backend/platform/http_url.h"
#include "backend/platform/user_data_protection.h"
#include "error/propagate.h"
#include "json/json_read.h"
#include "json/json_write.h"
#include "text/utf8.h"

namespace vorpix {
namespace {

// The order must match the enumerators of LlmProtocol: protocol_id uses the enum value as an index
// and protocol_from_id casts the index back. A new protocol needs an entry at the same position.
constexpr std::array<std::string_view, 3> kProtocolIds = {"openai_chat_completions",
                                                          "openai_responses", "anthropic_messages"};
// Stored in the settings as a fixed label in place of the key itself, which goes to the key file.
constexpr std::string_view kKeyRef = "local_secret";
constexpr std::string_view kDefaultDisplayName = "AI Provider";
constexpr std::uint32_t kDefaultConcurrency = 4;
constexpr std::uint32_t kMaxConcurrency = 32;
constexpr std::uint64_t kDefaultTimeoutSeconds = 45;
constexpr std::uint64_t kMinTimeoutSeconds = 5;
constexpr std::uint64_t kMaxTimeoutSeconds = 300;

std::expected<LlmProtocol, std::string> read_protocol(const JsonValue& value) {
  VORPIX_ASSIGN_OR_RETURN(const std::string text, read_json_string(value));
  if (auto p = protocol_from_id(text)) return *p;
  // The names in this message are written out by hand and must be changed together with
  // kProtocolIds.
  return std::unexpected(value.error_here(
      "unknown variant `" + text +
      "`, expected one of `openai_chat_completions`, `openai_responses`, `anthropic_messages`"));
}

// Checks that the fields are there and have the right types, not that they make sense: a blank
// base_url or model passes, which is why later readers test for blanks again. The record may be
// used only after finish, which gives either it or the error.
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

// The trimmed text, or bad_input \p message when it is absent or blank.
std::expected<std::string, Error> require_trimmed(const std::optional<std::string>& text,
                                                  std::string_view message) {
  if (!text) return fail(ErrorKind::bad_input, std::string(message));
  std::string trimmed(trim_unicode(*text));
  if (trimmed.empty()) return fail(ErrorKind::bad_input, std::string(message));
  return trimmed;
}

// provider.json as stored: indented, fields in declared order.
std::string config_file_text(const ProviderConfig& c) {
  // A plain nlohmann::json object would sort the fields by name.
  nlohmann::ordered_json rec;
  rec["protocol"] = protocol_id(c.protocol);
  rec["base_url"] = c.base_url;
  rec["api_key_ref"] = c.api_key_ref;
  rec["model"] = c.model;
  rec["display_name"] = c.display_name;
  rec["max_concurrency"] = c.max_concurrency;
  rec["timeout_seconds"] = c.timeout_seconds;
  return dump_json(rec, JsonLayout::indented);
}

}  // namespace

// Both files share one folder, and save_provider_config relies on that: it creates only the parent
// folder of the settings file.
ProviderPaths provider_paths(const std::filesystem::path& folder) {
  return ProviderPaths{folder / "provider.json", folder / "provider.key"};
}

// Reads shape and types only, leaving fields optional. Which ones must be filled in, and what the
// others default to, is decided by validate_provider_request.
std::expected<SaveProviderRequest, std::string> read_save_provider_request(const JsonValue& value) {
  JsonRecord rec(value, "SaveProviderRequest",
                 {"protocol", "base_url", "api_key", "model", "display_name", "max_concurrency",
                  "timeout_seconds"});
  SaveProviderRequest r;
  r.protocol = rec.nullable("protocol", read_protocol);
  r.base_url = rec.nullable("base_url", read_json_string);
  r.api_key = rec.nullable("api_key", read_json_string);
  r.model = rec.nullable("model", read_json_string);
  r.display_name = rec.nullable("display_name", read_json_string);
  r.max_concurrency = rec.nullable("max_concurrency", read_json_u32);
  r.timeout_seconds = rec.nullable("timeout_seconds", read_json_u64);
  return rec.finish(std::move(r));
}

// Touches no file, so the connection test can use it on a form that is not saved. The checks run
// in the order protocol, base URL, model, origin, and the first failure decides the message.
// Trailing slashes are dropped from the URL, so a path of /v1// is stored as /v1.
std::expected<ProviderConfig, Error> validate_provider_request(const SaveProviderRequest& request) {
  if (!request.protocol) return fail(ErrorKind::bad_input, "请选择 AI 协议");
  VORPIX_ASSIGN_OR_RETURN(std::string base_url,
                          require_trimmed(request.base_url, "请填写 Base URL"));
  VORPIX_ASSIGN_OR_RETURN(std::string model, require_trimmed(request.model, "请填写模型 ID"));
  while (base_url.ends_with('/')) base_url.pop_back();
  // The key travels in the request headers: only web URLs we can reach
  // directly are accepted, never another scheme.
  if (!http_origin(base_url)) {
    return fail(ErrorKind::bad_input, "Base URL 必须是 http:// 或 https:// 开头的网址");
  }
  ProviderConfig config;
  config.protocol = *request.protocol;
  config.base_url = std::move(base_url);
  config.api_key_ref = kKeyRef;
  config.model = std::move(model);
  // Unlike the URL and the model, a missing or blank name is no error and gets the default.
  const std::string_view name =
      request.display_name ? trim_unicode(*request.display_name) : std::string_view();
  config.display_name = name.empty() ? std::string(kDefaultDisplayName) : std::string(name);
  // An absent value gives 4, 0 is raised to 1 and 100 is lowered to 32.
  config.max_concurrency =
      std::clamp(request.max_concurrency.value_or(kDefaultConcurrency), 1u, kMaxConcurrency);
  // An absent value gives 45 seconds, 2 is raised to 5 and 600 is lowered to 300.
  config.timeout_seconds = std::clamp(request.timeout_seconds.value_or(kDefaultTimeoutSeconds),
                                      kMinTimeoutSeconds, kMaxTimeoutSeconds);
  return config;
}

std::expected<ProviderStatus, Error> save_provider_config(const ProviderPaths& paths,
                                                          const SaveProviderRequest& request) {
  // Validation comes before any change on disk, so a refused form leaves the stored settings and
  // key as they were.
  VORPIX_ASSIGN_OR_RETURN(const ProviderConfig config, validate_provider_request(request));
  const std::filesystem::path folder = paths.config_path.parent_path();
  // A bare file name has an empty parent path, which names no folder to create.
  if (folder.empty()) return fail(ErrorKind::internal, "invalid provider config path");
  std::error_code ec;
  // A folder that already exists is not an error for create_directories.
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return fail(ErrorKind::internal,
                "create provider config dir failed: " + os_error_text(ec.value()));
  }
  VORPIX_RETURN_IF_ERROR(write_file_atomic(paths.config_path, config_file_text(config)),
                         Error(ErrorKind::internal, "write provider config failed: " + _));
  // A form without a key, or with a blank one, leaves the stored key file alone, so the other
  // settings can be changed without typing the key again.
  if (request.api_key) {
    const std::string_view key = trim_unicode(*request.api_key);
    if (!key.empty()) {
      VORPIX_ASSIGN_OR_RETURN(const std::string sealed, protect_user_data(key),
                              Error(ErrorKind::internal, "write provider api key failed: " + _));
      // Mode 0600 lets only the file's owner read and write it.
      VORPIX_RETURN_IF_ERROR(write_file_atomic(paths.key_path, sealed, 0600),
                             Error(ErrorKind::internal, "write provider api key failed: " + _));
    }
  }
  // Read back from disk, so the answer shows what later readers will find.
  return provider_status(paths);
}

std::string_view protocol_id(LlmProtocol protocol) {
  return kProtocolIds[static_cast<std::size_t>(protocol)];
}

// The comparison is exact, letter case included; an unknown id gives an empty result, which
// read_protocol turns into its error.
std::optional<LlmProtocol> protocol_from_id(std::string_view id) {
  for (std::size_t i = 0; i < kProtocolIds.size(); ++i) {
    if (kProtocolIds[i] == id) return static_cast<LlmProtocol>(i);
  }
  return std::nullopt;
}

// The result has two layers: an error means the file is there but unusable, an empty optional
// means there are no settings yet. Callers must check both before using the value.
std::expected<std::optional<ProviderConfig>, Error> read_provider_config(
    const ProviderPaths& paths) {
  struct stat st {};
  // Any failure of stat counts as no settings. Once it succeeds, a failed read below is an error.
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
  // Unsealing is tried first, and only bytes that do not look sealed may pass as plain text.
  // Without the second check, a sealed key that cannot be opened could be sent to the service as
  // if it were the key.
  if (auto plain = unprotect_user_data(*bytes)) {
    text = std::move(*plain);
  } else if (is_sealed_user_data(*bytes)) {
    return std::nullopt;  // sealed for another user or damaged: never a key
  } else {
    // Written by hand, or by an older version: the key as plain text.
    text = std::move(*bytes);
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  // Trimming drops the line break that an editor may leave at the end of a hand-written key file.
  std::string key(trim_unicode(text));
  if (key.empty()) return std::nullopt;
  return key;
}

// Cannot fail: a settings file that is broken shows up as no config, the same as a missing one.
// The key itself does not enter the status, only whether there is one.
ProviderStatus provider_status(const ProviderPaths& paths) {
  ProviderStatus status;
  if (auto read = read_provider_config(paths); read && *read) status.config = std::move(**read);
  status.key_configured = read_provider_key(paths).has_value();
  // The blank checks matter for hand-edited files, since validate_provider_request refuses blanks
  // before saving.
  status.configured = status.config && !trim_unicode(status.config->base_url).empty() &&
                      !trim_unicode(status.config->model).empty() && status.key_configured;
  return status;
}

nlohmann::json provider_config_json(const ProviderConfig& c) {
  return nlohmann::json{
      {"protocol", protocol_id(c.protocol)},  {"base_url", c.base_url},
      {"api_key_ref", c.api_key_ref},         {"model", c.model},
      {"display_name", c.display_name},       {"max_concurrency", c.max_concurrency},
      {"timeout_seconds", c.timeout_seconds},
  };
}

// Without settings, config is an explicit null. The protocol list comes from kProtocolIds, so the
// form can offer the ids that read_protocol accepts.
nlohmann::json provider_status_json(const ProviderStatus& status) {
  nlohmann::json protocols = nlohmann::json::array();
  for (const auto id : kProtocolIds) protocols.push_back(id);
  return nlohmann::json{
      {"config", status.config ? provider_config_json(*status.config) : nlohmann::json(nullptr)},
      {"configured", status.configured},
      {"key_configured", status.key_configured},
      {"protocols", std::move(protocols)},
  };
}

// Gives the settings for a model call, or a precondition error naming the first thing missing:
// settings, then complete fields, then the key. The key is only checked for here and is not part
// of the result, so a caller has to read it separately.
std::expected<ProviderConfig, Error> require_llm_provider(
    const ProviderPaths& paths, const std::optional<std::string>& model_override) {
  VORPIX_ASSIGN_OR_RETURN(std::optional<ProviderConfig> saved, read_provider_config(paths));
  if (!saved) return fail(ErrorKind::precondition, "请先配置 AI 服务商");
  ProviderConfig config = std::move(*saved);
  // The override changes this copy and not the saved file; a blank one keeps the saved model. It
  // is applied before the completeness check, so it can also stand in for a blank saved model.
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

std::expected<void, Error> remove_file_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  // errno is copied at once because later calls may overwrite it.
  const int err = errno;
  // A file or folder that is already gone is the wanted outcome, so deleting twice succeeds.
  if (err == ENOENT || err == ENOTDIR) return {};
  return fail(ErrorKind::internal, "remove file failed: " + os_error_text(err));
}

std::expected<void, Error> delete_provider_config(const ProviderPaths& paths) {
  // The settings go first; if they cannot be removed, the error is returned and the key file is
  // not touched.
  VORPIX_RETURN_IF_ERROR(remove_file_if_exists(paths.config_path));
  return remove_file_if_exists(paths.key_path);
}

}  // namespace vorpix
