#pragma once
// A photo's colour descriptor: for each cell of a 3 x 3 grid (row-major),
// 16 hue, 16 saturation and 16 value bins, each histogram normalised to sum
// 1, the 432 values (9 x 48) then scaled to unit length. Two descriptors compare by
// their dot product (their cosine similarity).
//
//   auto a = vorpix::compute_color_histogram(photo_a);
//   auto b = vorpix::compute_color_histogram(photo_b);
//   if (a && b) similarity = dot(*a, *b);

#include <optional>
#include <vector>

#include "backend/imaging/image.h"

namespace vorpix {

/// The 432-value descriptor of \p image (RGB, upright). Never fails; nothing
/// when the photo is too thin to give a 16-pixel side even after fitting it
/// inside 384 x 384, or when it yields no colour mass at all.
std::optional<std::vector<float>> compute_color_histogram(const DecodedImage& image);

}  // namespace vorpix
