#pragma once
// The review of one photo by the language-model service: one request in the
// saved wire format, retried on transport failures and on 429 and 5xx
// replies (at most four attempts), and the model's verdict taken from the
// reply. It blocks the calling thread (the analysis job's) until it answers;
// it holds no lock and changes no file.
//
//   auto config = require_llm_provider(paths, start.llm_model);   // once per run
//   ...
//   auto review = call_llm_provider(paths, *config, data_url, prompt);
//   if (!review) return end_job(review.error().text);            // e.g. "AI provider API key
//   missing" apply(review->verdict, review->reason);

#include <expected>
#include <string_view>

#include "backend/llm_provider/provider_http.h"
#include "backend/llm_provider/provider_settings.h"
#include "backend/llm_provider/wire_format.h"
#include "error/error.h"

namespace vorpix {

/// Attempts of one review call.
inline constexpr int kReviewAttempts = 4;

/// Reviews the photo \p image_data_url ("data:image/jpeg;base64,...") with
/// \p prompt. The key is read from \p paths at every call (precondition "AI
/// provider API key missing" without one); \p config is used as given (its
/// protocol, base URL, model and time-out). After attempt n fails it waits
/// 300·n ms (no reply) or 400·n ms (429, 5xx). Fails with upstream for what
/// the service did ("AI provider request failed: ", "read AI response
/// failed: ", "AI provider returned HTTP ", "parse AI response failed: ",
/// and the verdict texts), bad_input for a key with control bytes, internal
/// when the HTTP client cannot be made.
std::expected<LlmReview, Error> call_llm_provider(const ProviderPaths& paths,
                                                  const ProviderConfig& config,
                                                  std::string_view image_data_url,
                                                  std::string_view prompt,
                                                  const ProviderHttpOptions& options = {});

}  // namespace vorpix
