#pragma once
// File: http_url.h
//
// The parts of an http or https URL that say where a request goes, read by
// the same parser the HTTP client connects with, so that a check made here
// holds for the connection too ("http://a\@b/" goes to b, and says so).
//
//   auto saved = vorpix::http_origin(config.base_url);
//   auto asked = vorpix::http_origin(form.base_url);
//   if (saved && asked && *saved == *asked) reuse_saved_key();

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorpix {

/// Scheme, host and port of a URL: the place its requests are sent.
struct HttpOrigin {
  std::string scheme;      ///< "http" or "https"
  std::string host;        ///< ASCII letters in lower case; an IPv6 address in brackets
  std::uint16_t port = 0;  ///< the default port of the scheme when the URL names none

  friend bool operator==(const HttpOrigin&, const HttpOrigin&) = default;
};

/// The origin of \p url; none when it is not an absolute http or https URL
/// with a host (any letter case of the scheme is accepted).
std::optional<HttpOrigin> http_origin(std::string_view url);

}  // namespace vorpix
