#pragma once
// The AI-provider settings: which wire format the outside language-model
// service speaks, where it is, which model to ask, and its API key. The
// settings live in `provider.json` (never the key) and the key alone in
// `provider.key`, encrypted for the current user (a key file in plain text
// is still read). Nothing is cached: every call reads the two files.
//
//   auto config = require_llm_provider(paths, request.llm_model);
//   if (!config) return error_reply(res, config.error());   // 428 "请先配置 AI 服务商"
//
//   auto status = save_provider_config(paths, body);        // validates, writes both files
//   if (!status) return llm_error_response(res, status.error());
//   json_reply(res, provider_status_json(*status));

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.h"
#include "json/json_read.h"

namespace vorpix {

/// The wire format of the provider.
enum class LlmProtocol { openai_chat_completions, openai_responses, anthropic_messages };

/// The id of a protocol as stored and answered ("openai_chat_completions", ...).
std::string_view protocol_id(LlmProtocol protocol);

/// The protocol with exactly this id; none for any other text.
std::optional<LlmProtocol> protocol_from_id(std::string_view id);

/// The saved settings, as stored in provider.json.
struct ProviderConfig {
  LlmProtocol protocol = LlmProtocol::openai_chat_completions;
  std::string base_url;
  std::string api_key_ref;
  std::string model;
  std::string display_name;
  std::uint32_t max_concurrency = 4;
  std::uint64_t timeout_seconds = 45;

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

/// The settings form (save, connection test): every field optional.
struct SaveProviderRequest {
  std::optional<LlmProtocol> protocol;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> display_name;
  std::optional<std::uint32_t> max_concurrency;
  std::optional<std::uint64_t> timeout_seconds;
};

/// What the API shows of the settings; never the key.
struct ProviderStatus {
  /// A configuration with a base URL and a model, and a stored key.
  bool configured = false;
  bool key_configured = false;
  std::optional<ProviderConfig> config;
};

/// Where the two files live.
struct ProviderPaths {
  std::filesystem::path config_path;  ///< provider.json
  std::filesystem::path key_path;     ///< provider.key
};

/// \p folder / provider.json and \p folder / provider.key; touches no file.
ProviderPaths provider_paths(const std::filesystem::path& folder);

/// Reads the settings form from a request body: unknown keys ignored, null
/// as absent; an unknown protocol id or a number out of its range fails.
std::expected<SaveProviderRequest, std::string> read_save_provider_request(const JsonValue& value);

/// The configuration a form describes, with its defaults and limits
/// (display name "AI Provider", max_concurrency 1..32 (4), timeout_seconds
/// 5..300 (45)). Fails (bad_input) without a protocol, a base URL or a
/// model, and for a base URL that is not an http or https URL with a host.
/// The form's key plays no part.
std::expected<ProviderConfig, Error> validate_provider_request(const SaveProviderRequest& request);

/// Validates \p request, writes provider.json and, when the form carries a
/// key that is not blank, the sealed key; a form without a key keeps the
/// stored one. Answers the status read back from the files.
std::expected<ProviderStatus, Error> save_provider_config(const ProviderPaths& paths,
                                                          const SaveProviderRequest& request);

/// The saved settings; none when provider.json does not exist; internal
/// "read provider config failed: ..." or "parse provider config failed: ..."
/// when it exists but cannot be read or is not a valid record.
std::expected<std::optional<ProviderConfig>, Error> read_provider_config(
    const ProviderPaths& paths);

/// The stored key, trimmed; none when the file is missing, unreadable, holds
/// nothing usable, or cannot be decrypted and is not plain UTF-8 text.
std::optional<std::string> read_provider_key(const ProviderPaths& paths);

/// The status of the two files; an unreadable provider.json shows as no
/// configuration. Never fails.
ProviderStatus provider_status(const ProviderPaths& paths);

/// The configuration as the API answers it (keys ascending).
nlohmann::json provider_config_json(const ProviderConfig& config);

/// {config, configured, key_configured, protocols} as the API answers it.
nlohmann::json provider_status_json(const ProviderStatus& status);

/// The settings a review run uses: the saved ones with the model replaced by
/// \p model_override when that is not blank. Fails with the settings read
/// error (internal), or a precondition failure when nothing is saved, the
/// base URL or model is blank, or no key is stored.
std::expected<ProviderConfig, Error> require_llm_provider(
    const ProviderPaths& paths, const std::optional<std::string>& model_override);

/// Removes one file; a file that is not there is no error.
std::expected<void, Error> remove_file_if_exists(const std::filesystem::path& path);

/// Removes provider.json, then provider.key (the first failure stops it).
std::expected<void, Error> delete_provider_config(const ProviderPaths& paths);

}  // namespace vorpix
