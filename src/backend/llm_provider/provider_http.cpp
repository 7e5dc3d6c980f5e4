#include "backend/llm_provider/provider_http.h"

#include <fmt/core.h>

#include <algorithm>

#include "text/utf8.h"

namespace vorpix {
namespace {

// A time-out of 0 (a hand-edited settings file) would mean no limit to the
// client, and a huge one would overflow its milliseconds: keep it sane.
constexpr std::uint64_t kShortestTimeoutSeconds = 1;
constexpr std::uint64_t kLongestTimeoutSeconds = 24 * 60 * 60;
// Shorter keys are no real keys, and hiding them would garble the text.
constexpr std::size_t kShortestHiddenKey = 8;

std::string hide_key(std::string text, std::string_view key) {
  if (key.size() < kShortestHiddenKey) return text;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
    text.replace(at, key.size(), "***");
  }
  return text;
}

}  // namespace

std::expected<ProviderReply, ExchangeFailure> provider_exchange(
    const ProviderRequest& request, const ProviderHttpOptions& options) {
  const auto timeout = std::chrono::seconds(
      std::clamp(request.timeout_seconds, kShortestTimeoutSeconds, kLongestTimeoutSeconds));
  HttpRequest http;
  http.url = request.url;
  http.method = request.method;
  http.headers = request.headers;
  http.body = request.body;
  // The settings' time-out covers the whole exchange, connecting included.
  http.connect_timeout = timeout;
  http.total_timeout = timeout;
  http.follow_redirects = false;
  http.max_body_bytes = kMaxProviderReplyBytes;
  http.ca_file = options.ca_file;
  auto response = http_fetch(http);
  if (!response) {
    HttpError& error = response.error();
    ExchangeFailureKind kind = ExchangeFailureKind::no_reply;
    if (error.kind == HttpErrorKind::setup) {
      kind = ExchangeFailureKind::no_client;
    } else if (error.head) {
      kind = ExchangeFailureKind::unreadable;
    }
    return std::unexpected(ExchangeFailure{kind, std::move(error.text)});
  }
  return ProviderReply{response->status, hide_key(utf8_lossy(response->body), request.key)};
}

std::string http_status_text(int status) {
  const std::string_view reason = canonical_reason(status);
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

Error exchange_error(const ExchangeFailure& failure, std::string_view no_reply_prefix,
                     std::string_view unreadable_prefix) {
  switch (failure.kind) {
    case ExchangeFailureKind::no_client:
      return Error(ErrorKind::internal, "create http client failed: " + failure.text);
    case ExchangeFailureKind::unreadable:
      return Error(ErrorKind::upstream, std::string(unreadable_prefix) + failure.text);
    case ExchangeFailureKind::no_reply:
      break;
  }
  return Error(ErrorKind::upstream, std::string(no_reply_prefix) + failure.text);
}

}  // namespace vorpix
