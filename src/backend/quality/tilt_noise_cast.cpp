/*
 * Provides three independent measures of a photo: how far its straight lines lean, how noisy its
 * grey levels are, and how far its average colour is from grey. For the lean, horizon_tilt finds
 * edges, horizon_tilt_from_map turns them into line segments, and tilt_from_segments reduces those
 * to one angle in degrees; a caller can enter at any of the three. An empty result means that
 * nothing could be measured, which differs from a measured 0.
 */
#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/quality/fast_measures_internal.h"
#include "backend/quality/measure_helpers_internal.h"
#include "backend/quality/opencv_call.h"

namespace vorpix::quality_internal {

namespace {
constexpr std::size_t kMaxLines = 200;  // later lines are never looked at
constexpr double kDegreesPerRadian = 57.29577951308232;
}  // namespace

std::optional<double> tilt_from_segments(std::span<const LineSegment> segments, int min_length) {
  struct Kept {
    double deviation;
    double length;
  };
  std::vector<Kept> kept;
  // The cap applies before the length test, so short segments use up places too.
  const std::size_t examined = std::min(segments.size(), kMaxLines);
  for (std::size_t i = 0; i < examined; ++i) {
    const auto& s = segments[i];
    const double dx = static_cast<double>(s[2]) - static_cast<double>(s[0]);
    const double dy = static_cast<double>(s[3]) - static_cast<double>(s[1]);
    const double length = std::sqrt(dx * dx + dy * dy);
    if (length < static_cast<double>(min_length)) continue;
    double angle = std::atan2(dy, dx) * kDegreesPerRadian;
    // A line has no direction, so the angle is folded into -90..90: 170 degrees becomes -10.
    if (angle > 90.0) {
      angle -= 180.0;
    } else if (angle < -90.0) {
      angle += 180.0;
    }
    // The distance to the nearer axis, from 0 to 45 degrees: a line at 85 is 5 away from plumb,
    // one at -10 is 10 away from level.
    const double deviation = std::min(std::abs(angle), std::abs(90.0 - std::abs(angle)));
    kept.push_back({deviation, length});
  }
  if (kept.empty()) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return a.deviation < b.deviation; });
  // Only the third of the lines nearest to level or plumb count: the rest
  // are the scene's own diagonals.
  const std::size_t k = std::max<std::size_t>(kept.size() / 3, 1);
  double weighted = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    // Longer lines weigh more: 1 degree over 100 pixels and 4 degrees over 50 give 300 / 150 = 2.
    weighted += kept[i].deviation * kept[i].length;
    total += kept[i].length;
  }
  return weighted / std::max(total, 1e-8);
}

std::optional<double> horizon_tilt_from_map(std::span<const std::uint8_t> edge_map,
                                            std::uint32_t width, std::uint32_t height) {
  // The matrix below is laid over the caller's bytes without a copy, so the length must match
  // exactly or OpenCV would read past the end.
  if (width < 64 || height < 64 || edge_map.size() != static_cast<std::size_t>(width) * height) {
    return std::nullopt;
  }
  // A shorter side of 1001 asks for 350 pixels; one of 64 would ask for 22 and is raised to 40.
  const int min_length = std::max(static_cast<int>(std::floor(std::min(width, height) * 0.35)), 40);
  auto lines = opencv_call([&] {
    const cv::Mat edges(static_cast<int>(height), static_cast<int>(width), CV_8UC1,
                        const_cast<std::uint8_t*>(edge_map.data()));
    std::vector<cv::Vec4i> found;
    // Distances are searched in steps of 1 pixel and angles in steps of 1 degree; a line needs
    // more than 80 votes and may bridge gaps of up to 10 pixels.
    cv::HoughLinesP(edges, found, 1.0, 0.017453292519943295, 80, static_cast<double>(min_length),
                    10.0);
    return found;
  });
  if (!lines || lines->empty()) return std::nullopt;
  std::vector<LineSegment> segments;
  segments.reserve(lines->size());
  for (const auto& l : *lines) segments.push_back({l[0], l[1], l[2], l[3]});
  return tilt_from_segments(segments, min_length);
}

std::optional<double> horizon_tilt(std::span<const std::uint8_t> gray8, std::uint32_t width,
                                   std::uint32_t height) {
  if (width < 64 || height < 64) return std::nullopt;
  auto edges = canny_edges(gray8, width, height);
  if (!edges) return std::nullopt;
  return horizon_tilt_from_map(*edges, width, height);
}

// Divides the deviation of the steps between horizontal neighbours by the deviation of the levels,
// so contrast alone does not raise the result. A regular pattern gives 0: columns alternating
// between 0 and 255 have equal steps everywhere. The buffer must hold width * height bytes.
std::optional<double> noise_ratio_of(std::span<const std::uint8_t> gray, std::uint32_t width,
                                     std::uint32_t height) {
  if (width < 8 || height < 8) return std::nullopt;
  std::vector<double> levels(gray.begin(), gray.end());
  const double spread = std::sqrt(population_variance(levels));
  // A nearly uniform image is reported as free of noise, which also avoids dividing by a spread
  // close to 0.
  if (spread < 1.0) return 0.0;
  std::vector<double> diffs;
  diffs.reserve(static_cast<std::size_t>(width - 1) * height);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 1; x < width; ++x) {
      const double a = gray[y * width + x];
      const double b = gray[y * width + x - 1];
      diffs.push_back(std::abs(a - b));
    }
  }
  return std::sqrt(population_variance(diffs)) / spread;
}

std::optional<double> color_cast_distance(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                          std::uint32_t height) {
  if (width < 16 || height < 16) return std::nullopt;
  // The step is the pixel count over 10,000 on both axes, so large photos are
  // read very sparsely; small ones are read whole.
  std::size_t step = (static_cast<std::size_t>(width) * height) / 10000;
  // 400 x 300 gives a step of 12 and 34 * 25 = 850 samples. Pixel (0, 0) is read at any step, so
  // the sample count is never 0.
  if (step < 2) step = 1;
  double r = 0.0;
  double g = 0.0;
  double b = 0.0;
  std::size_t samples = 0;
  for (std::size_t y = 0; y < height; y += step) {
    for (std::size_t x = 0; x < width; x += step) {
      const std::size_t i = (y * width + x) * 3;
      r += rgb[i];
      g += rgb[i + 1];
      b += rgb[i + 2];
      ++samples;
    }
  }
  const auto n = static_cast<double>(samples);
  r /= n;
  g /= n;
  b /= n;
  const double m = (r + g + b) / 3.0;
  // The distance of the mean colour from the grey of equal brightness: means of 120, 100 and 80
  // give about 28.3, equal means give 0.
  return std::sqrt((r - m) * (r - m) + (g - m) * (g - m) + (b - m) * (b - m));
}

}  // namespace vorpix::quality_internal
