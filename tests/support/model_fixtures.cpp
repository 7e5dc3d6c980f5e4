/*
 * Finds the generated models under a folder fixed at compile time and copies them to places where
 * a test may edit them.
 */
#include "support/model_fixtures.h"

#include <stdexcept>
#include <string>

namespace vorpix::testing {

namespace fs = std::filesystem;

fs::path model_fixture_dir() {
  const fs::path dir = VORPIX_MODEL_FIXTURES;
  // One component folder stands for the whole set; its absence means the models weren't built.
  if (!fs::exists(dir / "model_components" / "expert")) {
    throw std::runtime_error("stand-in models missing in " + dir.string() +
                             ": build the model_fixtures target");
  }
  return dir;
}

fs::path stand_in_component(std::string_view id) {
  return model_fixture_dir() / "model_components" / std::string(id);
}

fs::path model_variant(std::string_view name) {
  return model_fixture_dir() / "variants" / std::string(name);
}

void copy_component(const fs::path& dest, std::string_view id) {
  fs::create_directories(dest);
  // Files of the same name are replaced, but others already in dest stay.
  fs::copy(stand_in_component(id), dest,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

void use_variant(const fs::path& component_dir, std::string_view relative, std::string_view name) {
  const fs::path target = component_dir / std::string(relative);
  // Creates the parent first, since copy_file makes no folders.
  fs::create_directories(target.parent_path());
  fs::copy_file(model_variant(name), target, fs::copy_options::overwrite_existing);
}

}  // namespace vorpix::testing
