/*
 * Performs one photo review from stored key to finished verdict. The key is read and the request
 * built once, then a loop sends it until a reply can be judged or the attempts run out. The
 * wire-format functions shape the request and interpret the reply, while provider_exchange does
 * the transport.
 */
#include "backend/llm_provider/review_call.h"

#include <thread>

#include "error/propagate.h"
#include "json/json_write.h"

namespace vorpix {
namespace {

constexpr std::size_t kStatusPreviewChars = 180;

// A caller can supply its own pause function, which then replaces the real sleep and can make
// retries immediate.
void wait(const ProviderHttpOptions& options, std::chrono::milliseconds pause) {
  if (options.pause) {
    options.pause(pause);
  } else {
    std::this_thread::sleep_for(pause);
  }
}

// Covers 429 (too many requests) and 500 to 599, conditions that may pass. Other statuses, such as
// 401, go straight to the error.
bool asks_to_retry(int status) {
  return status == 429 || (status >= 500 && status <= 599);
}

}  // namespace

std::expected<LlmReview, Error> call_llm_provider(const ProviderPaths& paths,
                                                  const ProviderConfig& config,
                                                  std::string_view image_data_url,
                                                  std::string_view prompt,
                                                  const ProviderHttpOptions& options) {
  const auto key = read_provider_key(paths);
  if (!key) return fail(ErrorKind::precondition, "AI provider API key missing");
  ProviderRequest request{
      .method = HttpMethod::post,
      .url = join_provider_url(config, endpoint_path(config.protocol)),
      .headers = {},
      .body = dump_json(build_llm_request(config, image_data_url, prompt)),
      .timeout_seconds = config.timeout_seconds,
      .key = *key,
  };
  // Needs no end condition, because the last attempt returns on every path. Waits total at most
  // 300 + 600 + 900 ms without replies, or 400 + 800 + 1200 ms for retried statuses.
  for (int attempt = 1;; ++attempt) {
    VORPIX_ASSIGN_OR_RETURN(request.headers, llm_request_headers(config, *key));
    auto reply = provider_exchange(request, options);
    if (!reply) {
      // Only a request that got no reply is sent again; a reply that began
      // to arrive is never asked for twice.
      if (reply.error().kind != ExchangeFailureKind::no_reply || attempt >= kReviewAttempts) {
        return std::unexpected(exchange_error(
            reply.error(), "AI provider request failed: ", "read AI response failed: "));
      }
      wait(options, std::chrono::milliseconds(300 * attempt));
      continue;
    }
    // On the last attempt a 429 or 5xx falls through to the check below and is reported with its
    // body.
    if (asks_to_retry(reply->status) && attempt < kReviewAttempts) {
      wait(options, std::chrono::milliseconds(400 * attempt));
      continue;
    }
    if (reply->status < 200 || reply->status > 299) {
      return fail(ErrorKind::upstream, "AI provider returned HTTP " +
                                           http_status_text(reply->status) + ": " +
                                           truncate_preview(reply->body, kStatusPreviewChars));
    }
    // From here nothing is retried: a successful status with an unusable body ends the call.
    VORPIX_ASSIGN_OR_RETURN(const auto parsed, parse_reply_json(reply->body),
                            Error(ErrorKind::upstream, "parse AI response failed: " + _));
    VORPIX_ASSIGN_OR_RETURN(const auto answer, parse_llm_verdict(config.protocol, parsed),
                            Error(ErrorKind::upstream, std::move(_)));
    return review_from_answer(answer);
  }
}

}  // namespace vorpix
