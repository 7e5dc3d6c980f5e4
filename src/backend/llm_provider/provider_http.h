#pragma once
// One exchange with the language-model service, as the review call, the
// model listing and the connection test make it: the shared HTTP client with
// the request's total time-out, no redirects (the key would go along to the
// new host), and a cap on the reply's size. The reply's status and body come
// back as they are; what a status means is the caller's business.
//
//   auto reply = provider_exchange({.method = HttpMethod::post, .url = url,
//                                   .headers = *headers, .body = body,
//                                   .timeout_seconds = config.timeout_seconds}, options);
//   if (!reply && reply.error().kind == ExchangeFailureKind::no_reply) retry();

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backend/llm_provider/wire_format.h"
#include "backend/platform/http_client.h"
#include "error/error.h"

namespace vorpix {

/// Largest reply read from the service (8 MiB); a longer one is a failure
/// to read the reply.
inline constexpr std::uint64_t kMaxProviderReplyBytes = 8ull << 20;

/// How the calls to the service are made beyond what the settings say.
struct ProviderHttpOptions {
  /// The wait between two attempts of a review; sleeps on the calling
  /// thread when not set.
  std::function<void(std::chrono::milliseconds)> pause{};
  /// Certificates to trust instead of the system's store.
  std::optional<std::filesystem::path> ca_file{};
};

/// One request to the service.
struct ProviderRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  HttpHeaderList headers;
  std::optional<std::string> body{};
  /// From connecting to the last byte of the reply.
  std::uint64_t timeout_seconds = 45;
  /// The key the request carries: a service may quote it back (an error
  /// page about a wrong key), and it never reaches our texts from there.
  std::string_view key{};
};

/// A reply that arrived and was read whole.
struct ProviderReply {
  int status = 0;
  /// The body as UTF-8, invalid sequences replaced by U+FFFD, the request's
  /// key hidden by hide_provider_key.
  std::string body;
};

/// \p text with every occurrence of \p key replaced by "***": written as
/// itself or JSON-escaped ("sk-a\/b", "\u0073k-a/b", any mix of the two), so
/// that no text taken from a reply, whether shown raw or decoded, can show
/// the key. A key shorter than 8 bytes is left alone.
std::string hide_provider_key(std::string_view text, std::string_view key);

enum class ExchangeFailureKind {
  no_client,   ///< the HTTP client could not be set up
  no_reply,    ///< nothing came back: connection, name, TLS, time-out before a reply
  unreadable,  ///< a reply came, but its body could not be read (time-out, too large)
};

struct ExchangeFailure {
  ExchangeFailureKind kind;
  /// The client's own description.
  std::string text;
};

/// Sends \p request once.
std::expected<ProviderReply, ExchangeFailure> provider_exchange(const ProviderRequest& request,
                                                                const ProviderHttpOptions& options);

/// "503 Service Unavailable"; "599 <unknown status code>" for a code without
/// a standard phrase.
std::string http_status_text(int status);

/// A failed exchange as its caller answers it: internal "create http client
/// failed: " when there was no client, else upstream with \p no_reply_prefix
/// or \p unreadable_prefix before the client's text.
Error exchange_error(const ExchangeFailure& failure, std::string_view no_reply_prefix,
                     std::string_view unreadable_prefix);

}  // namespace vorpix
