/*
 * Turns grey levels on a 0 to 255 scale into exposure measures: mean, spread, clipped shares and
 * entropy for the whole image, the worst clipped shares among nine grid cells, and the distance
 * between two percentiles. The three functions are independent and keep no state; the first two
 * share the clipping limits. Too small an image gives zeros or nothing.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "backend/quality/fast_measures_internal.h"

namespace vorpix::quality_internal {

namespace {
constexpr double kUnderLimit = 8.0;   // this level and below is crushed black
constexpr double kOverLimit = 247.0;  // this level and above is blown white
}  // namespace

ExposureStats exposure_stats(const GrayImageF64& g) {
  ExposureStats s;
  const std::size_t n = g.size();
  if (n == 0) return s;
  const auto count = static_cast<double>(n);
  double sum = 0.0;
  std::size_t under = 0;
  std::size_t over = 0;
  std::array<std::uint64_t, 256> hist{};
  for (double v : g.data) {
    sum += v;
    if (v <= kUnderLimit) ++under;
    if (v >= kOverLimit) ++over;
    // Clamping keeps the index inside the 256 bins; 127.6 counts as level 128.
    const double level = std::clamp(std::round(v), 0.0, 255.0);
    ++hist[static_cast<std::size_t>(level)];
  }
  s.brightness_mean = sum / count;
  double sq = 0.0;
  for (double v : g.data) sq += (v - s.brightness_mean) * (v - s.brightness_mean);
  s.brightness_std = std::sqrt(sq / count);
  s.underexposed_ratio = static_cast<double>(under) / count;
  s.overexposed_ratio = static_cast<double>(over) / count;
  double entropy = 0.0;
  for (std::uint64_t c : hist) {
    // An empty level must be skipped, as 0 * log2(0) is not a number. Two equally full levels give
    // 1 bit.
    if (c == 0) continue;
    const double p = static_cast<double>(c) / count;
    entropy -= p * std::log2(p);
  }
  s.entropy = entropy;
  return s;
}

ZoneMaxima zone_maxima(const GrayImageF64& g) {
  ZoneMaxima z;
  const std::size_t w = g.width;
  const std::size_t h = g.height;
  if (w < 9 || h < 9) return z;
  // The last bound is the full size, so the third cell takes the remainder: 10 rows split at 0, 3,
  // 6 and 10.
  const std::array<std::size_t, 4> rows{0, h / 3, (2 * h) / 3, h};
  const std::array<std::size_t, 4> cols{0, w / 3, (2 * w) / 3, w};
  for (std::size_t cy = 0; cy < 3; ++cy) {
    for (std::size_t cx = 0; cx < 3; ++cx) {
      std::size_t under = 0;
      std::size_t over = 0;
      std::size_t pixels = 0;
      for (std::size_t y = rows[cy]; y < rows[cy + 1]; ++y) {
        for (std::size_t x = cols[cx]; x < cols[cx + 1]; ++x) {
          const double v = g.at(x, y);
          if (v <= kUnderLimit) ++under;
          if (v >= kOverLimit) ++over;
          ++pixels;
        }
      }
      if (pixels == 0) continue;
      z.underexposed = std::max(z.underexposed, static_cast<double>(under) / pixels);
      z.overexposed = std::max(z.overexposed, static_cast<double>(over) / pixels);
    }
  }
  return z;
}

std::optional<double> tonal_range(const GrayImageF64& g) {
  const std::size_t n = g.size();
  if (n < 100) return std::nullopt;
  // The lower index is taken from n, the upper from n - 1. Two selections
  // give the same two values as a full sort.
  const auto lo = static_cast<std::ptrdiff_t>(std::floor(static_cast<double>(n) * 0.05));
  // For n = 100, lo is 5 and hi is 94.
  const auto hi = static_cast<std::ptrdiff_t>(std::floor(static_cast<double>(n - 1) * 0.95));
  std::vector<double> values = g.data;
  std::nth_element(values.begin(), values.begin() + hi, values.end());
  const double v_hi = values[static_cast<std::size_t>(hi)];
  // The first selection left nothing larger than v_hi in front of hi, so the lower value can be
  // found in that part alone. This needs lo < hi, which the gate of 100 samples ensures.
  std::nth_element(values.begin(), values.begin() + lo, values.begin() + hi);
  return v_hi - values[static_cast<std::size_t>(lo)];
}

}  // namespace vorpix::quality_internal
