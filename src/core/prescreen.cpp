/*
 * Turns one photo's measures into an ordered list of issue codes, a score and a reject decision
 * with its reason. The chosen strength selects a set of limits, the rules append codes to one
 * list, and the code table then supplies the points, the force flag and the rank for each code
 * found. The blur and motion rules read or edit what earlier rules put in the list, so they depend
 * on their order.
 */
#include "core/prescreen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace vorpix {
namespace {

// Both constants below fill this by position. Since each field is a double, a swapped or inserted
// field would compile and silently shift the limits.
struct Limits {
  double min_long_side;
  double min_file_size;
  double salient_very_blurry;
  double salient_subject_blurry;
  double blur_combined;
  double motion_anisotropy;
  double motion_edge_width;
  double dark_mean;
  double bright_mean;
  double exposure_fraction;
  double contrast;
  double entropy;
  double tilt_severe;
  double tilt;
  double noise;
  double color_cast;
  double tonal_range;
  double score_cut;
  double score_offset;
};

constexpr Limits kLenient{640, 25000, 550, 750, 0.28, 0.62, 5,  22, 235, 0.82,
                          10,  0.85,  15,  4.5, 0.75, 28,   30, 35, 0};
constexpr Limits kStrict{900, 40000, 650, 1100, 0.35, 0.55, 4,  28, 228, 0.70,
                         14,  1.2,   12,  3.0,  0.60, 22,   40, 45, -6};

// Fixed for both strengths.
constexpr double kMotionFocusRatioBound = 5.0;
// The zone test for darkness applies below dark_mean times this: 22 * 3 = 66 lenient, 28 * 3 = 84
// strict.
constexpr double kDarkZoneFactor = 3.0;
// The zone test for brightness applies above bright_mean minus this: 235 - 20 = 215 lenient, 228 -
// 20 = 208 strict.
constexpr double kBrightZoneMargin = 20.0;

struct IssueCode {
  std::string_view code;
  bool forces_reject;
  double points;
  std::string_view reason;  // listed in rank order: index 0 is rank 1
};

// Row order decides which reason is shown when several codes are present, so moving a row changes
// results.
constexpr std::array<IssueCode, 14> kCodes{{
    {"motion_blur", true, 22, "运动模糊 · 手抖或模特动"},
    {"very_blurry", true, 22, "主体失焦"},
    {"subject_blurry", false, 12, "主体不够清晰"},
    {"horizon_severe", true, 22, "歪斜严重 · 失控构图"},
    {"underexposed", true, 22, "曝光严重不足"},
    {"overexposed", true, 22, "高光溢出 · 细节流失"},
    {"low_information", true, 22, "画面缺少内容"},
    {"too_small", true, 6, "非拍摄文件（疑似截图）"},
    {"tiny_file", true, 6, "文件异常小"},
    {"horizon_tilt", false, 12, "地平线明显歪斜"},
    {"low_contrast", false, 12, "反差不足"},
    {"color_noise", false, 8, "高 ISO 彩噪明显"},
    {"color_cast", false, 8, "白平衡偏色"},
    {"flat_tone", false, 8, "动态范围不足 · 画面发灰"},
}};

constexpr std::string_view kLowScoreReason = "综合质量不达标";

const IssueCode& find_code(std::string_view code) {
  for (const IssueCode& c : kCodes) {
    if (c.code == code) return c;
  }
  return kCodes.front();  // unreachable: every code we add is in the table
}

// A smaller result wins; an unlisted code gets the table size and so ranks last.
std::size_t rank_of(std::string_view code) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i].code == code) return i;
  }
  return kCodes.size();
}

bool contains(const std::vector<std::string>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

// Skipping duplicates keeps a code's points from being subtracted twice.
void add(std::vector<std::string>& list, std::string_view code) {
  if (!contains(list, code)) list.emplace_back(code);
}

double round3(double v) {
  return std::round(v * 1000.0) / 1000.0;
}

}  // namespace

bool is_strict_prescreen(std::string_view strength) {
  return strength == "aggressive" || strength == "advanced";
}

PrescreenResult prescreen_defects(const QualityMetrics& m, bool strict) {
  const Limits& lim = strict ? kStrict : kLenient;
  PrescreenResult out;
  auto& issues = out.issues;

  if (static_cast<double>(std::max(m.width, m.height)) < lim.min_long_side)
    add(issues, "too_small");
  // A size of 0 skips this rule instead of counting as tiny.
  if (m.file_size != 0 && static_cast<double>(m.file_size) < lim.min_file_size) {
    add(issues, "tiny_file");
  }
  if (m.salient_sharpness) {
    if (*m.salient_sharpness < lim.salient_very_blurry) {
      add(issues, "very_blurry");
    } else if (*m.salient_sharpness < lim.salient_subject_blurry) {
      add(issues, "subject_blurry");
    }
  }
  // This second route to very_blurry leaves an earlier subject_blurry in place, so both can cost
  // points: 12 + 22 = 34.
  if (!contains(issues, "very_blurry") && m.blur_combined < lim.blur_combined) {
    add(issues, "very_blurry");
  }
  // A missing edge width or salient sharpness blocks this verdict, while a missing focus ratio
  // does not.
  const bool motion = m.motion_anisotropy > lim.motion_anisotropy && m.edge_width_pix &&
                      *m.edge_width_pix > lim.motion_edge_width && m.salient_sharpness &&
                      *m.salient_sharpness < lim.salient_subject_blurry &&
                      (!m.focus_ratio || *m.focus_ratio < kMotionFocusRatioBound);
  // Motion takes the place of the milder blur code, but an existing very_blurry stands and no
  // motion code is added.
  if (motion) {
    std::erase(issues, std::string("subject_blurry"));
    if (!contains(issues, "very_blurry")) add(issues, "motion_blur");
  }
  // One dark zone counts only when the whole frame is fairly dark too; the mean limits are
  // exclusive, the fraction limits inclusive.
  if (m.brightness_mean < lim.dark_mean || m.underexposed_ratio >= lim.exposure_fraction ||
      (m.brightness_mean < lim.dark_mean * kDarkZoneFactor &&
       m.max_zone_underexposed_ratio >= lim.exposure_fraction)) {
    add(issues, "underexposed");
  }
  if (m.brightness_mean > lim.bright_mean || m.overexposed_ratio >= lim.exposure_fraction ||
      (m.brightness_mean > lim.bright_mean - kBrightZoneMargin &&
       m.max_zone_overexposed_ratio >= lim.exposure_fraction)) {
    add(issues, "overexposed");
  }
  if (m.contrast_score < lim.contrast) add(issues, "low_contrast");
  if (m.entropy < lim.entropy) add(issues, "low_information");
  if (m.horizon_tilt_deg) {
    if (*m.horizon_tilt_deg > lim.tilt_severe) {
      add(issues, "horizon_severe");
    } else if (*m.horizon_tilt_deg > lim.tilt) {
      add(issues, "horizon_tilt");
    }
  }
  if (m.noise_ratio && *m.noise_ratio > lim.noise) add(issues, "color_noise");
  if (m.color_cast_distance && *m.color_cast_distance > lim.color_cast) add(issues, "color_cast");
  if (m.tonal_range && *m.tonal_range < lim.tonal_range) add(issues, "flat_tone");

  // Peaks at 25 for a mean of 128 and falls evenly on both sides: a mean of 100 gives 25 - 25 * 28
  // / 128 = 19.53125.
  const double exposure = std::max(0.0, 25.0 - 25.0 * std::abs(m.brightness_mean - 128.0) / 128.0);
  const double sharpness = 35.0 * m.blur_combined;
  const double contrast = std::min(20.0, 20.0 * m.contrast_score / 64.0);
  const double information = std::min(10.0, 10.0 * m.entropy / 7.0);
  // An unknown composition earns half of the 10 points.
  const double composition = m.composition ? 10.0 * *m.composition : 5.0;
  double score = lim.score_offset + exposure + sharpness + contrast + information + composition;
  for (const std::string& code : issues) score -= find_code(code).points;
  score = std::clamp(score, 0.0, 100.0);
  out.score = round3(score);

  // Points into issues, which must not change from here on.
  const std::string* best = nullptr;
  bool forced = false;
  for (const std::string& code : issues) {
    forced = forced || find_code(code).forces_reject;
    if (!best || rank_of(code) < rank_of(*best)) best = &code;
  }
  // A forcing code guarantees that best is set. The reason comes from the best rank among all
  // codes, which may be one that does not force.
  if (forced) {
    out.reject = true;
    // The score compared below is clamped but not rounded, so 34.9996 fails a cut of 35 although
    // 35.0 is stored.
    out.reason = std::string(find_code(*best).reason);
  } else if (score < lim.score_cut) {
    out.reject = true;
    out.reason = std::string(kLowScoreReason);
  }
  return out;
}

}  // namespace vorpix
