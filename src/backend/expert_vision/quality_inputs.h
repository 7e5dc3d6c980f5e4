#pragma once
// The inputs of the aesthetic-quality models, built from one photo exactly as
// the supported profile describes:
//   CLIP-IQA+  the photo limited to 1024, (v / 255 − mean) / std, [1,3,h,w];
//   MUSIQ      the limited photo as values in −1..1, rescaled (bicubic) to
//              longer sides 224 and 384, each cut into 32-pixel patch tokens
//              padded to ceil(L / 32)² rows, then every patch of the limited
//              photo itself, [1, N, 3075];
//   NIMA       the full photo resized (Lanczos) so its shorter side is 224,
//              centre-cropped to 224 x 224, ImageNet-normalised.
// A 6000 x 4000 photo gives MUSIQ 49 + 144 + 704 = 897 token rows, of which
// 35 + 96 + 704 = 835 are real patches.
//
//   WorkingImage limited(photo, profile.max_side);
//   auto musiq = prepare_musiq_input(profile, limited.image());

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "backend/expert_vision/quality_profile.h"
#include "backend/expert_vision/tensor.h"
#include "backend/imaging/image.h"

namespace vorpix {

/// The CLIP-IQA+ input of \p limited (the photo after the longer-side
/// limit). Fails with "Expert quality input image is empty" or "Expert
/// quality preprocessor std must not contain zero".
std::expected<FloatTensor, std::string> prepare_clipiqa_input(
    const ExpertQualityPreprocessor& profile, const DecodedImage& limited);

/// \p x rounded to the nearest integer, a tie (within 1e-12 of .5) to the
/// even neighbour: 10.5 -> 10, 11.5 -> 12, 10.4999 -> 10.
double round_half_even(double x);

/// Planes of \p h_in x \p w_in floats (as many planes as \p source holds)
/// resized to \p h_out x \p w_out by cubic convolution (a = −0.75, four taps
/// per axis at clamped source positions, weights not normalised).
std::vector<float> resize_bicubic_chw(std::span<const float> source, std::uint32_t h_in,
                                      std::uint32_t w_in, std::uint32_t h_out, std::uint32_t w_out);

/// The hashed spatial index of every patch of a \p rows x \p columns patch
/// grid, row-major: grid row min(G−1, i·G/rows) × G + grid column.
std::vector<std::uint64_t> hashed_grid_positions(std::uint64_t rows, std::uint64_t columns,
                                                 std::uint64_t grid);

/// The MUSIQ patch settings of a profile.
struct MusiqPatching {
  std::uint64_t patch = 32;
  std::uint64_t stride = 32;
  std::uint64_t grid = 10;
  /// Floats in one token row: three planes of patch² values, then the hashed
  /// spatial index, the scale index and 1.0.
  std::size_t row_length() const { return 3 * patch * patch + 3; }
};

/// Appends \p row_count token rows of the three \p h x \p w planes \p image
/// to \p tokens: real patches in row-major order (centred, zero outside the
/// image), then zero rows; a negative count takes every patch, 0 none.
void extract_musiq_patches(std::span<const float> image, std::uint32_t h, std::uint32_t w,
                           std::uint64_t scale_index, std::int64_t row_count,
                           const MusiqPatching& patching, std::vector<float>& tokens);

/// The MUSIQ input [1, N, 3075] of \p limited. Fails with "Expert quality
/// input image is empty" for an image without pixels.
std::expected<FloatTensor, std::string> prepare_musiq_input(
    const ExpertQualityPreprocessor& profile, const DecodedImage& limited);

/// What a NIMA-style input is made with.
struct NimaInputShape {
  std::uint32_t input_width = 224;
  std::uint32_t input_height = 224;
  std::uint32_t resize_shorter = 224;
  std::array<float, 3> mean = kImageNetMean;
  std::array<float, 3> std = kImageNetStd;
};

/// The standard NIMA model's input, from the profile's `nima_*` fields.
NimaInputShape nima_input_shape(const ExpertQualityPreprocessor& profile);
/// An extra NIMA-style model's input, from its entry.
NimaInputShape nima_input_shape(const NimaExtraPreprocessor& entry);

/// The new size of a \p width x \p height photo whose shorter side is
/// resized to \p resize_shorter (each side rounded half away from zero, at
/// least 1): 6000 x 4000 to 224 gives 336 x 224.
std::array<std::uint32_t, 2> nima_resized_size(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t resize_shorter);

/// The NIMA input [1, 3, input_height, input_width] of the full \p photo:
/// resized (Lanczos) to nima_resized_size, centre-cropped, each value as
/// (v / 255 − mean) / std. Fails with "NIMA input size must not be zero",
/// "NIMA input size must not exceed 8192", "NIMA input image is empty" or
/// "NIMA resized image is smaller than crop size".
std::expected<FloatTensor, std::string> prepare_nima_input(const NimaInputShape& shape,
                                                           const DecodedImage& photo);

/// prepare_nima_input for several NIMA-style models of one photo: each
/// shorter-side resize is made once and shared by the models that use it.
class NimaInputs {
 public:
  explicit NimaInputs(const DecodedImage& photo) : photo_(photo) {}
  std::expected<FloatTensor, std::string> input(const NimaInputShape& shape);

 private:
  const DecodedImage& photo_;
  std::map<std::uint32_t, DecodedImage> resized_;  // by shorter side
};

}  // namespace vorpix
