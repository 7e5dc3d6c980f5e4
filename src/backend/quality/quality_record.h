#pragma once
// The quality record of a freshly analysed photo: its fast measures rounded
// for storage and the pre-screen's verdict.
//
//   QualityMetrics m = compute_fast_features(upright, file_size);
//   PrescreenResult v = prescreen_defects(m, strict);   // judged unrounded
//   QualityInfo q = make_quality_info(m, v);

#include "core/prescreen.h"
#include "core/quality_info.h"
#include "core/quality_metrics.h"

namespace vorpix {

/// \p value rounded to \p decimals places, halves away from zero.
double round_to_decimals(double value, int decimals);

/// The stored copy of the measures: always-present measures rounded (3 or 5
/// decimals; 2 for edge width and tilt), the optional ones present exactly
/// when measured, width, height and file size as they are. The pre-screen's
/// fields are left absent and flags empty; extra starts empty.
QualityInfo quality_info_from_metrics(const QualityMetrics& metrics);

/// quality_info_from_metrics plus the verdict: flags from its issues in
/// order, quality_score from its score, auto_reject from reject (always
/// present), reject_reason from its reason (absent when there is none).
QualityInfo make_quality_info(const QualityMetrics& metrics, const PrescreenResult& verdict);

}  // namespace vorpix
