#include "desktop/shell_assets.h"

#include <glib.h>

namespace vorpix {

const ShellAsset* find_shell_asset(std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  for (const ShellAsset& asset : shell_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::optional<ShellResponse> shell_scheme_response(const char* uri) {
  const ShellAsset* asset = nullptr;
  if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
    // g_strcmp0 accepts the null host of an address such as vorpix:app/index.html, which then
    // fails to match.
    if (g_strcmp0(g_uri_get_scheme(parsed), "vorpix") == 0 &&
        g_strcmp0(g_uri_get_host(parsed), "app") == 0) {
      asset = find_shell_asset(g_uri_get_path(parsed));
    }
    // asset points into the embedded table, not into parsed, so it stays valid.
    g_uri_unref(parsed);
  }
  if (asset == nullptr) return std::nullopt;
  return ShellResponse{asset,
                       {{"Content-Security-Policy", kShellContentSecurityPolicy},
                        {"Content-Type", asset->content_type}}};
}

}  // namespace vorpix
