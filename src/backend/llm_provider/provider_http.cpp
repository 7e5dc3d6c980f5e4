#include "backend/llm_provider/provider_http.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "text/ascii.h"
#include "text/utf8.h"

namespace vorpix {
namespace {

// A time-out of 0 (a hand-edited settings file) would mean no limit to the
// client, and a huge one would overflow its milliseconds: keep it sane.
constexpr std::uint64_t kShortestTimeoutSeconds = 1;
constexpr std::uint64_t kLongestTimeoutSeconds = 24 * 60 * 60;
// Shorter keys are no real keys, and hiding them would garble the text.
constexpr std::size_t kShortestHiddenKey = 8;

// The bytes of one character of the key and its code point (none for a byte
// that starts no valid UTF-8 sequence: it can only appear as itself).
struct KeyChar {
  std::string_view bytes;
  std::optional<char32_t> code_point;
};

// The code unit of a "\uXXXX" escape at text[at], any letter case.
std::optional<char32_t> unicode_escape_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit_value(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit << 4 | static_cast<char32_t>(digit);
  }
  return unit;
}

// The one-letter JSON escape of a code point, if it has one.
std::optional<char> short_escape(char32_t c) {
  switch (c) {
    case U'"':
      return '"';
    case U'\\':
      return '\\';
    case U'/':
      return '/';
    case U'\b':
      return 'b';
    case U'\f':
      return 'f';
    case U'\n':
      return 'n';
    case U'\r':
      return 'r';
    case U'\t':
      return 't';
    default:
      return std::nullopt;
  }
}

// Length of a JSON string escape of \p c at text[at] ("\/", "\u002F",
// "\ud83d\ude00", ...), 0 when there is none.
std::size_t escape_length(std::string_view text, std::size_t at, char32_t c) {
  if (at + 1 < text.size() && text[at] == '\\' && short_escape(c) == text[at + 1]) return 2;
  const auto unit = unicode_escape_at(text, at);
  if (!unit) return 0;
  if (c <= 0xFFFF) return *unit == c ? 6 : 0;
  const char32_t high = 0xD800 + ((c - 0x10000) >> 10);
  const char32_t low = 0xDC00 + ((c - 0x10000) & 0x3FF);
  return *unit == high && unicode_escape_at(text, at + 6) == low ? 12 : 0;
}

// Where a reading of the key failed before: (key character, text offset).
using FailedReadings = std::set<std::pair<std::size_t, std::size_t>>;

// End of the key written from text[at] on, its characters from \p i on each
// as itself or escaped, in any mix; none when the key does not start there.
// Only a backslash of the key can be read both ways ("\\" is the escape of
// one backslash, or two of them); the readings that failed are remembered,
// so a key full of backslashes costs no more than a plain one.
std::optional<std::size_t> key_end(std::string_view text, std::size_t at, std::size_t i,
                                   std::span<const KeyChar> key, FailedReadings& failed) {
  for (; i < key.size(); ++i) {
    const KeyChar& k = key[i];
    const bool as_itself = text.substr(at).starts_with(k.bytes);
    const std::size_t escaped = k.code_point ? escape_length(text, at, *k.code_point) : 0;
    if (as_itself && escaped > 0) {
      if (failed.contains({i + 1, at + k.bytes.size()})) {
        at += escaped;
        continue;
      }
      if (auto end = key_end(text, at + k.bytes.size(), i + 1, key, failed)) return end;
      failed.insert({i + 1, at + k.bytes.size()});
      at += escaped;
    } else if (as_itself) {
      at += k.bytes.size();
    } else if (escaped > 0) {
      at += escaped;
    } else {
      return std::nullopt;
    }
  }
  return at;
}

}  // namespace

std::string hide_provider_key(std::string_view text, std::string_view key) {
  if (key.size() < kShortestHiddenKey) return std::string(text);
  std::vector<KeyChar> chars;
  for (std::size_t i = 0; i < key.size();) {
    const Utf8Sequence s = decode_utf8(key, i);
    chars.push_back(
        {key.substr(i, s.length), s.valid ? std::optional<char32_t>(s.code_point) : std::nullopt});
    i += s.length;
  }
  std::string out;
  out.reserve(text.size());
  FailedReadings failed;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    const bool may_start = c == '\\' || c == key.front();
    failed.clear();
    if (const auto end = may_start ? key_end(text, at, 0, chars, failed) : std::nullopt) {
      out += "***";
      at = *end;
    } else {
      out += c;
      ++at;
    }
  }
  return out;
}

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
  return ProviderReply{response->status,
                       hide_provider_key(utf8_lossy(response->body), request.key)};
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
