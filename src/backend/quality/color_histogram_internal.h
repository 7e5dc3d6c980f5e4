#pragma once
// The two paths of compute_color_histogram, reachable by its tests: the
// OpenCV path and the path of our own that replaces it when OpenCV yields
// nothing.

#include <optional>
#include <vector>

#include "backend/imaging/image.h"

namespace vorpix::quality_internal {

// 3 x 3 cells, each with 16 hue, 16 saturation and 16 value bins.
inline constexpr std::size_t kColorHistogramSize = 9 * 3 * 16;

/// OpenCV reduction (area) to 384 on the longer side and RGB to HSV;
/// nothing under 16 pixels a side, on an OpenCV error or for a zero norm.
std::optional<std::vector<float>> color_histogram_opencv(const DecodedImage& image);

/// Triangle-filter fit inside 384 x 384 (enlarging small photos) and our own
/// HSV; nothing when the fit is under 16 pixels a side or for a zero norm.
std::optional<std::vector<float>> color_histogram_direct(const DecodedImage& image);

/// Separable triangle-filter resize of an RGB image (the filter widens with
/// the shrink factor, plain bilinear when enlarging).
DecodedImage resize_rgb_triangle(const DecodedImage& image, std::uint32_t width,
                                 std::uint32_t height);

}  // namespace vorpix::quality_internal
