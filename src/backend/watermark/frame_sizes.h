#pragma once
// The arithmetic every layout sizes itself with. Sizes are single-precision
// values computed from pixel counts and then truncated, so that the same
// photo size always gives the same frame. Private to this folder.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "backend/watermark/exif_info.h"

namespace vorpix::watermark_internal {

/// To an unsigned 32-bit count by truncation: negative or NaN gives 0, too large the maximum.
inline std::uint32_t trunc_u(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

/// To a signed 32-bit value by truncation, saturating at both ends; NaN gives 0.
inline std::int32_t trunc_s(float v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

/// The larger of v and lo, then the smaller of that and hi.
inline float clampf(float v, float lo, float hi) {
  return std::min(std::max(v, lo), hi);
}

/// a - b, stopping at 0.
inline std::uint32_t minus(std::uint32_t a, std::uint32_t b) {
  return a > b ? a - b : 0;
}
inline std::int64_t minus(std::int64_t a, std::int64_t b) {
  return a > b ? a - b : 0;
}

/// A pixel count or position as a single-precision value.
template <class T>
float f(T v) {
  return static_cast<float>(v);
}

/// A mixed colour value truncated to a byte. Mixes whose exact value is a
/// whole number (255 x 128/255) must not lose one to rounding on the way.
inline std::uint8_t truncate_channel(double v) {
  return static_cast<std::uint8_t>(std::clamp(v + 1e-6, 0.0, 255.0));
}

/// The make with its "CAMERA" fallback, a space and the model, collapsed.
inline std::string brand_title(const ExifInfo& exif) {
  return collapse_whitespace(text_or_default(exif.make, "CAMERA") + " " + exif.model);
}

/// The bare make (no fallback), a space and the model, collapsed.
inline std::string make_and_model(const ExifInfo& exif) {
  return collapse_whitespace(exif.make + " " + exif.model);
}

}  // namespace vorpix::watermark_internal
