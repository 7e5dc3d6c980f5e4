/*
 * Shrinks a photo so its longer side meets a limit, or borrows it untouched: the constructor keeps
 * the scale, gets the target size from limited_size and resamples only when that size differs.
 */
#include "backend/expert_vision/working_image.h"

#include <algorithm>

#include "backend/imaging/resample.h"

namespace vorpix {
namespace {

float limit_scale(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  const std::uint32_t longer = std::max(width, height);
  if (max_side == 0 || longer <= max_side) return 1.0f;
  // The early return leaves longer above a nonzero max_side, so the divisor is never zero.
  return static_cast<float>(max_side) / static_cast<float>(longer);
}

}  // namespace

std::array<std::uint32_t, 2> limited_size(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t max_side) {
  const std::uint32_t longer = std::max(width, height);
  if (max_side == 0 || longer <= max_side) return {width, height};
  const float scale = limit_scale(width, height, max_side);
  const auto side = [scale](std::uint32_t v) {
    // Truncation can reach 0 on a thin photo: 5000 x 2 limited to 1024 scales 2 to 0.4096, which
    // the floor lifts to 1.
    return std::max(static_cast<std::uint32_t>(static_cast<float>(v) * scale), 1u);
  };
  return {side(width), side(height)};
}

WorkingImage::WorkingImage(const DecodedImage& photo, std::uint32_t max_side)
    : photo_(&photo),
      scale_(limit_scale(photo.width, photo.height, max_side)),
      max_side_(max_side) {
  const auto [w, h] = limited_size(photo.width, photo.height, max_side);
  if (w != photo.width || h != photo.height) resized_ = resize_rgb8(photo, w, h);
}

}  // namespace vorpix
