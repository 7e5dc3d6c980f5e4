#pragma once
// The two services of the settings form: the models the configured service
// offers, and a connection test that sends one small review-shaped request
// with the form's settings (or the saved ones). Each sends at most one
// request, never retries, holds no lock and changes no file.
//
//   auto listed = list_provider_models(paths);
//   if (!listed) return llm_error_response(res, listed.error());
//   json_reply(res, *listed);     // {"manual_supported":true,"models":[...]} (+ "error")

#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/llm_provider/provider_http.h"
#include "backend/llm_provider/provider_settings.h"
#include "error/error.h"

namespace vorpix {

/// The image of the connection test: a data URL of a 1 × 1 baseline JPEG.
extern const std::string_view connection_test_image;

/// The prompt of the connection test: asks for a fixed one-line verdict.
extern const std::string_view connection_test_prompt;

/// The saved service's model list: {manual_supported: true, models: [...]},
/// plus `error` (and no models) for an Anthropic service, which is not asked,
/// and for a reply outside 2xx. Fails (precondition) without saved settings
/// or key, with the settings' read error, and (upstream) when no reply
/// comes, it cannot be read, or a 2xx reply is not JSON.
std::expected<nlohmann::json, Error> list_provider_models(const ProviderPaths& paths,
                                                          const ProviderHttpOptions& options = {});

/// Sends the test request with the saved settings (\p form none) or with the
/// form's, and answers {model, ok: true, protocol, response_preview} for any
/// 2xx reply. A form without a key uses the saved key only when the form's
/// base URL goes to the saved one's scheme, host and port; otherwise it
/// fails with precondition "请填写 AI 服务商 API Key". Fails (upstream) when
/// no reply comes, it cannot be read, or it is not 2xx.
std::expected<nlohmann::json, Error> test_provider_connection(
    const ProviderPaths& paths, const std::optional<SaveProviderRequest>& form,
    const ProviderHttpOptions& options = {});

}  // namespace vorpix
