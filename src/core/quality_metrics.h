#pragma once
// The fast quality measures of one photo, unrounded.
//
// compute_fast_features (backend/quality) fills one record per photo; the
// defect pre-screen judges these exact values, and the stored quality record
// (QualityInfo) keeps rounded copies of most of them.
//
//   QualityMetrics m = compute_fast_features(upright, file_size);
//   if (m.edge_width_pix) { ... }   // optional measures may be absent
//
// A measure that could not be computed is absent (std::nullopt); it is never
// replaced by a default. Grey levels are on the 0..255 scale.

#include <cstdint>
#include <optional>

namespace vorpix {

struct QualityMetrics {
  std::uint64_t file_size = 0;                // bytes, as handed in
  double blur_score = 0.0;                    // Laplacian variance (whole or centre, larger)
  double brightness_mean = 0.0;               // mean grey level
  double brightness_std = 0.0;                // population standard deviation of grey levels
  double contrast_score = 0.0;                // same value as brightness_std
  double overexposed_ratio = 0.0;             // fraction of samples >= 247
  double underexposed_ratio = 0.0;            // fraction of samples <= 8
  double entropy = 0.0;                       // bits, 0..8
  double blur_combined = 0.0;                 // 0..1, higher is sharper
  double motion_anisotropy = 0.0;             // 0..just under 1
  double max_zone_underexposed_ratio = 0.0;   // worst of a 3x3 grid
  double max_zone_overexposed_ratio = 0.0;    // worst of a 3x3 grid
  std::optional<double> salient_sharpness;    // Laplacian variance of the salient fifth
  std::optional<double> edge_width_pix;       // mean edge width along rows, pixels
  std::optional<double> focus_ratio;          // salient vs background sharpness
  std::optional<double> horizon_tilt_deg;     // 0..45 degrees off level or plumb
  std::optional<double> composition;          // 0..1
  std::optional<double> noise_ratio;          // neighbour-difference spread / grey spread
  std::optional<double> color_cast_distance;  // mean colour's distance from grey, 8-bit levels
  std::optional<double> tonal_range;          // 95th minus 5th percentile grey level
  std::uint32_t width = 0;                    // of the upright image handed in (<= 2048 a side)
  std::uint32_t height = 0;
};

}  // namespace vorpix
