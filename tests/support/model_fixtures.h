#pragma once
// The stand-in ONNX models that tests/fixtures/make_models.py writes into the
// build folder at build time: the two model-component folders as installed
// (`expert`, `expert-quality`) and test-only variants beside them.
//
//   auto expert = stand_in_component("expert");          // read only, shared
//   TempDir dir;
//   copy_component(dir / "expert", "expert");             // a copy to edit
//   use_variant(dir / "expert", "models/dinov2-small.onnx", "dinov2_zero.onnx");

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "backend/imaging/image.h"

namespace vorpix::testing {

/// The folder the stand-ins were written to (`fixtures/models` in the build
/// folder); throws when the models are missing.
std::filesystem::path model_fixture_dir();

/// The stand-in component folder \p id ("expert" or "expert-quality"); tests
/// must not change it.
std::filesystem::path stand_in_component(std::string_view id);

/// The test-only model \p name (e.g. "det_6_outputs.onnx").
std::filesystem::path model_variant(std::string_view name);

/// Copies the stand-in component \p id to \p dest (created), so that a test
/// can change its files.
void copy_component(const std::filesystem::path& dest, std::string_view id);

/// Puts a copy of the variant \p name at \p relative under \p component_dir,
/// replacing the file there.
void use_variant(const std::filesystem::path& component_dir, std::string_view relative,
                 std::string_view name);

/// A \p width x \p height photo whose every byte is \p value.
inline DecodedImage uniform_image(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3, value)};
}

}  // namespace vorpix::testing
