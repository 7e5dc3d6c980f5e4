#include "desktop/shell_assets.h"

namespace vorpix {

const ShellAsset* find_shell_asset(std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  for (const ShellAsset& asset : shell_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace vorpix
