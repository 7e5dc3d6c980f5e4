// The access-token check.
#include "backend/server/token_guard.h"

#include <httplib.h>

namespace vorpix {

std::string_view request_path_of_target(std::string_view target) {
  const auto query = target.find('?');
  std::string_view path = target.substr(0, query);
  if (path.starts_with("/")) return path;
  // Absolute form: scheme "://" authority [path].
  const auto scheme_end = path.find("://");
  if (scheme_end != std::string_view::npos) {
    const auto path_start = path.find('/', scheme_end + 3);
    if (path_start == std::string_view::npos) return "/";
    return path.substr(path_start);
  }
  // Authority form ("host:port") or "*": no path at all.
  return {};
}

bool is_token_exempt_path(std::string_view raw_path) {
  return raw_path == "/" || raw_path.starts_with("/static/");
}

std::string query_token_candidate(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  std::string_view rest = target.substr(mark + 1);
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "token") {
      return std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

std::string header_token_candidate(std::string_view header_value) {
  for (const unsigned char c : header_value) {
    if (c != '\t' && (c < 32 || c > 126)) return {};
  }
  return std::string(header_value);
}

bool require_token(const std::optional<std::string>& expected, const httplib::Request& req) {
  if (is_token_exempt_path(request_path_of_target(req.target))) return true;
  // A server always gets its token at start; should one ever lack it, fail
  // closed rather than open.
  if (!expected || expected->empty()) return false;
  // httplib keeps headers in a case-insensitive multimap in arrival order,
  // so this is the first X-Token, however its name was written.
  const std::string header = header_token_candidate(req.get_header_value("X-Token"));
  if (header == *expected) return true;
  return query_token_candidate(req.target) == *expected;
}

}  // namespace vorpix
