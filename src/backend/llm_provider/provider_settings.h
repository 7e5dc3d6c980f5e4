#pragma once
// The AI-provider settings: which wire format the outside language-model
// service speaks, where it is, which model to ask, and its API key. The
// settings live in `provider.json` (never the key) and the key alone in
// `provider.key`, encrypted for the current user (a key file in plain text
// is still read).
//
//   auto config = require_llm_provider(paths, request.llm_model);
//   if (!config) return error_reply(res, config.error());   // 428 "请先配置 AI 服务商"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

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
};

/// Where the two files live.
struct ProviderPaths {
  std::filesystem::path config_path;  ///< provider.json
  std::filesystem::path key_path;     ///< provider.key
};

/// The saved settings; none when provider.json does not exist; internal
/// "read provider config failed: ..." or "parse provider config failed: ..."
/// when it exists but cannot be read or is not a valid record.
std::expected<std::optional<ProviderConfig>, Error> read_provider_config(
    const ProviderPaths& paths);

/// The stored key, trimmed; none when the file is missing, unreadable, holds
/// nothing usable, or cannot be decrypted and is not plain UTF-8 text.
std::optional<std::string> read_provider_key(const ProviderPaths& paths);

/// What the API shows of the settings.
struct ProviderStatus {
  /// Settings saved with a base URL and a model that are not blank, and a key.
  bool configured = false;
  bool key_configured = false;
  /// The saved settings; none when none are saved or they do not read.
  std::optional<ProviderConfig> config;
  /// The three protocol ids, in their order.
  std::vector<std::string> protocols;
};

/// The status of the settings at \p paths; never fails (settings that do not
/// read count as none, a key that does not read as no key).
ProviderStatus provider_status(const ProviderPaths& paths);

/// The settings a review run uses: the saved ones with the model replaced by
/// \p model_override when that is not blank. Fails with the settings read
/// error (internal), or a precondition failure when nothing is saved, the
/// base URL or model is blank, or no key is stored.
std::expected<ProviderConfig, Error> require_llm_provider(
    const ProviderPaths& paths, const std::optional<std::string>& model_override);

}  // namespace vorpix
