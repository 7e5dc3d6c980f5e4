/*
 * Keeps the key names of the stored quality record in one constant array and serves both lookups
 * from it, so the ordered list and the membership test cannot disagree. Neither function changes
 * any state, so they can be called in any order.
 */
#include "core/quality_info.h"

#include <algorithm>
#include <array>

namespace vorpix {
namespace {

// The names follow the field order of QualityInfo, without `extra`. The size is written out: a
// name too many fails to compile, but one too few leaves an empty view at the end, and an empty
// key would then count as declared.
constexpr std::array<std::string_view, 21> kDeclaredKeys = {"blur_score",
                                                            "brightness_mean",
                                                            "brightness_std",
                                                            "contrast_score",
                                                            "overexposed_ratio",
                                                            "underexposed_ratio",
                                                            "entropy",
                                                            "width",
                                                            "height",
                                                            "file_size",
                                                            "quality_score",
                                                            "flags",
                                                            "auto_reject",
                                                            "reject_reason",
                                                            "salient_sharpness",
                                                            "blur_combined",
                                                            "motion_anisotropy",
                                                            "edge_width_pix",
                                                            "focus_ratio",
                                                            "horizon_tilt_deg",
                                                            "composition"};

}  // namespace

std::span<const std::string_view> quality_info_declared_keys() {
  // The span points into the constant array, which has static storage, so it stays valid after the
  // return and nothing is copied.
  return kDeclaredKeys;
}

bool is_quality_info_declared_key(std::string_view key) {
  // Compares whole names byte by byte, one after another: "width" is found, while "Width", "extra"
  // and "noise_ratio" run to the end and give false.
  return std::find(kDeclaredKeys.begin(), kDeclaredKeys.end(), key) != kDeclaredKeys.end();
}

}  // namespace vorpix
