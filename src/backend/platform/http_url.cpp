/*
 * Reduces a URL to scheme, host and port with libcurl's URL parser, then lowers the letters of
 * scheme and host so that origins compare with ==. Any step that fails yields nullopt, so a caller
 * does not see a half-filled origin.
 */
#include "backend/platform/http_url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace vorpix {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct PartDeleter {
  void operator()(char* part) const { curl_free(part); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // libcurl allocated this string, so it needs curl_free once copied.
  const std::unique_ptr<char, PartDeleter> part(raw);
  return std::string(part.get());
}

void ascii_lower(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::optional<HttpOrigin> http_origin(std::string_view url) {
  const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string text(url);
  // c_str() would end at the NUL, and libcurl would judge a shorter URL than the caller passed.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  HttpOrigin origin;
  auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
  auto host = url_part(handle.get(), CURLUPART_HOST);
  auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  ascii_lower(*scheme);
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), origin.port);
  if (ec != std::errc() || end != port->data() + port->size()) return std::nullopt;
  origin.scheme = std::move(*scheme);
  origin.host = std::move(*host);
  ascii_lower(origin.host);
  return origin;
}

}  // namespace vorpix
