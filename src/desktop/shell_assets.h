// The shell page's three files, carried inside the executable and served to
// the web view under our own URI scheme.
//
//   if (const ShellAsset* a = vorpix::find_shell_asset("/index.html"))
//     serve(a->body, a->content_type);
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vorpix {

struct ShellAsset {
  std::string_view path;          // "/index.html", "/assets/..."
  std::string_view content_type;  // a MIME type without parameters
  std::string_view body;
};

/// Every embedded file of the shell page.
std::span<const ShellAsset> shell_assets();

/// The file served for \p path (the path of a request, without query or
/// fragment); "/" is the page itself. Null for anything else.
const ShellAsset* find_shell_asset(std::string_view path);

/// What the vorpix:// handler answers for one request: the file and every
/// header sent with it (its content type and the content security policy).
struct ShellResponse {
  const ShellAsset* asset = nullptr;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
};

/// The answer to a request of \p uri: the file that vorpix://app/<path>
/// names (query and fragment aside); none for anything else.
std::optional<ShellResponse> shell_scheme_response(const char* uri);

/// Content security policy sent with every shell asset. Besides our own
/// origin and inline code, it admits the backend on any loopback port: images
/// and requests from the page, and the frame that shows the culling pages.
inline constexpr std::string_view kShellContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' blob: data: http://127.0.0.1:*; connect-src 'self' http://127.0.0.1:*; "
    "frame-src http://127.0.0.1:*";

}  // namespace vorpix
