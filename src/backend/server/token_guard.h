#pragma once
// The access-token check that runs before everything else on every request:
// before routing, before the 404 and 405 answers, before any query or body
// is read. Only the index page "/" and the web pages' files under "/static/"
// pass without the token; everything else needs it in the X-Token header or
// in the `token` query parameter, compared byte for byte, undecoded.

#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
}

namespace vorpix {

/// The path of a request target exactly as received (not decoded, not
/// normalised): "/a/b?x" gives "/a/b", "http://host" gives "/", an authority
/// form ("host:80") gives "".
std::string_view request_path_of_target(std::string_view target);

/// True for the paths that need no token: exactly "/" and "/static/...".
bool is_token_exempt_path(std::string_view raw_path);

/// The value of the first piece named exactly `token` in the raw query of
/// \p target, undecoded; empty when there is none.
std::string query_token_candidate(std::string_view target);

/// \p header_value when every byte is a tab or visible ASCII or space; else "".
std::string header_token_candidate(std::string_view header_value);

/// The guard itself: true when the request may go on. A server without an
/// expected token lets nothing guarded through.
bool require_token(const std::optional<std::string>& expected, const httplib::Request& req);

}  // namespace vorpix
