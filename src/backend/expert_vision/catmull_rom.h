#pragma once
// The Catmull-Rom resize the DINOv2 input is made with: a separable cubic
// (B = 0, C = 0.5) in 32-bit floats, first down the columns into an unrounded
// float image, then along the rows, each result clamped to 0..255 and rounded
// half away from zero. Shrinking widens the kernel by the shrink factor; the
// weights of each output pixel are divided by their sum.
//
//   auto crop = resize_catmull_rom_crop(photo, 341, 256, 58, 16, 224, 224);
//   // == the 224 x 224 region at (58, 16) of resize_catmull_rom(photo, 341, 256)

#include <cstdint>
#include <vector>

#include "backend/imaging/image.h"

namespace vorpix {

/// The kernel at \p t: (9a³ − 15a² + 6) / 6 for a = |t| < 1,
/// (−3a³ + 15a² − 24a + 12) / 6 for 1 <= a < 2, else 0.
float catmull_rom_kernel(float t);

/// The source taps of one output position along an axis of \p source_size
/// pixels resized to \p output_size: the first tap and the normalised weights.
struct CubicTaps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};
CubicTaps catmull_rom_taps(std::uint32_t source_size, std::uint32_t output_size,
                           std::uint32_t position);

/// \p image resized to \p width x \p height. The same size gives a copy; a
/// source without pixels gives a black image. Never fails.
DecodedImage resize_catmull_rom(const DecodedImage& image, std::uint32_t width,
                                std::uint32_t height);

/// The \p crop_width x \p crop_height region at (\p left, \p top) of
/// resize_catmull_rom(image, width, height), byte for byte, computing only
/// what the region needs (memory and time follow the crop, not the resized
/// size). The region must lie inside width x height.
DecodedImage resize_catmull_rom_crop(const DecodedImage& image, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t left, std::uint32_t top,
                                     std::uint32_t crop_width, std::uint32_t crop_height);

}  // namespace vorpix
