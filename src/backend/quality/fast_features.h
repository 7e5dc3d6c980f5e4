#pragma once
// The fast quality measures of one photo: sharpness and blur, exposure,
// contrast, entropy, tone, spectrum, saliency-based subject measures,
// horizon tilt, noise and colour cast.
//
//   DecodedImage upright = ...;   // oriented, at most 2048 pixels a side
//   QualityMetrics m = vorpix::compute_fast_features(upright, file_size);
//
// A pure function: no file access, no state, safe to call from many threads
// at once. The work is bounded whatever the photo's size (768-pixel working
// image, 256-pixel spectrum, 64-pixel saliency map, 384-pixel noise copy).

#include <cstdint>

#include "backend/imaging/image.h"
#include "core/quality_metrics.h"

namespace vorpix {

/// Measures \p image (RGB, upright). Never fails: a measure that cannot be
/// computed (too small an image, no edges, an OpenCV failure without a
/// replacement) is left absent. width and height report \p image's own size.
QualityMetrics compute_fast_features(const DecodedImage& image, std::uint64_t file_size);

/// The same, for a caller that already holds `rgb_to_gray8(image)` as
/// \p gray (the fast analysis needs that grey image for its hashes too).
QualityMetrics compute_fast_features(const DecodedImage& image, const GrayImage& gray,
                                     std::uint64_t file_size);

}  // namespace vorpix
