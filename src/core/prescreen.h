// Defect pre-screen: judges one photo from its unrounded fast measures and
// decides whether to set it aside before the user culls its group.
//
//   PrescreenResult r = prescreen_defects(metrics, is_strict_prescreen(strength));
//   if (r.reject) show(*r.reason);
//
// Thirteen rules add issue codes in a fixed order; the score starts from five
// weighted parts and loses points per code; a photo is rejected when a code
// forces it or when the unrounded score falls below the cut. The strict
// limits are tighter everywhere and the strict score sits 6 points lower.
// Pure: no state, no failure, safe to call from many threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/quality_metrics.h"

namespace vorpix {

struct PrescreenResult {
  std::vector<std::string> issues;    ///< codes in the order the rules found them
  std::optional<std::string> reason;  ///< Chinese text; present exactly when rejected
  double score = 0.0;                 ///< 0..100, three decimals
  bool reject = false;
};

/// True exactly for the texts "aggressive" and "advanced" (byte for byte).
bool is_strict_prescreen(std::string_view strength);

/// Runs the rules, the score and the decision on unrounded measures.
PrescreenResult prescreen_defects(const QualityMetrics& metrics, bool strict);

}  // namespace vorpix
