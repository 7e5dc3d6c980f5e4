/*
 * Builds the stored quality record from the measured values and the pre-screen's verdict. The
 * measures are copied first, with rounding, and the verdict is then laid over that record, so the
 * two steps fill separate fields. Rounding happens only in the copy; the metrics passed in are
 * left as they are.
 */
#include "backend/quality/quality_record.h"

#include <cmath>
#include <optional>

namespace vorpix {

namespace {

// Keeps absent as absent, so a measure that was not taken is not stored as 0.
std::optional<double> rounded(std::optional<double> v, int decimals) {
  if (!v) return std::nullopt;
  return round_to_decimals(*v, decimals);
}

}  // namespace

double round_to_decimals(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // For 2.125 and 2 decimals: 212.5 rounds to 213, giving 2.13; -1.125 gives -1.13 in the same
  // way.
  return std::round(value * scale) / scale;
}

QualityInfo quality_info_from_metrics(const QualityMetrics& m) {
  QualityInfo q;
  q.blur_score = round_to_decimals(m.blur_score, 3);
  q.brightness_mean = round_to_decimals(m.brightness_mean, 3);
  q.brightness_std = round_to_decimals(m.brightness_std, 3);
  q.contrast_score = round_to_decimals(m.contrast_score, 3);
  // Ratios are small, so they keep five places: 0.00042 would be lost at three.
  q.overexposed_ratio = round_to_decimals(m.overexposed_ratio, 5);
  q.underexposed_ratio = round_to_decimals(m.underexposed_ratio, 5);
  q.entropy = round_to_decimals(m.entropy, 5);
  q.width = m.width;
  q.height = m.height;
  q.file_size = m.file_size;
  q.salient_sharpness = rounded(m.salient_sharpness, 3);
  q.blur_combined = round_to_decimals(m.blur_combined, 3);
  q.motion_anisotropy = round_to_decimals(m.motion_anisotropy, 3);
  q.edge_width_pix = rounded(m.edge_width_pix, 2);
  q.focus_ratio = rounded(m.focus_ratio, 3);
  q.horizon_tilt_deg = rounded(m.horizon_tilt_deg, 2);
  q.composition = rounded(m.composition, 3);
  return q;
}

QualityInfo make_quality_info(const QualityMetrics& metrics, const PrescreenResult& verdict) {
  QualityInfo q = quality_info_from_metrics(metrics);
  q.flags = verdict.issues;
  // The score is taken over as the verdict gives it, without rounding here.
  q.quality_score = verdict.score;
  q.auto_reject = verdict.reject;
  q.reject_reason = verdict.reason;
  return q;
}

}  // namespace vorpix
