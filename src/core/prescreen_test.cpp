/*
 * Checks the pre-screen mainly through one table of cases. Each row builds its metrics from a
 * baseline photo, changes a few fields to sit on or beside a limit, and states the expected codes,
 * reason and sometimes score. A single loop runs the rows, and two further tests cover the
 * rounding of the score and the accepted strength texts. Because rows share the baselines,
 * changing a baseline value moves the results of many rows at once.
 */
#include "core/prescreen.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorpix {
namespace {

// A well-made photo: no rule fires and every score part is at its best.
QualityMetrics clean() {
  // The parts add up to 25 + 35 + 20 + 10 + 10 = 100, so the strict offset of -6 gives 94. Fields
  // not set here keep their defaults, and rows that need an optional measure set it themselves.
  QualityMetrics m;
  m.width = 4000;
  m.height = 3000;
  m.file_size = 5'000'000;
  m.blur_combined = 1.0;
  m.motion_anisotropy = 0.1;
  m.brightness_mean = 128.0;
  m.contrast_score = 64.0;
  m.entropy = 7.0;
  m.composition = 1.0;
  return m;
}

// The worked photo: 19.53125 + 17.5 + 10 + 9 + 5 = 61.03125.
QualityMetrics worked() {
  QualityMetrics m = clean();
  // Being 28 away from 128 costs 25 * 28 / 128 = 5.46875 of the 25 exposure points.
  m.brightness_mean = 100.0;
  m.blur_combined = 0.5;
  m.contrast_score = 32.0;
  // Gives 10 * 6.3 / 7 = 9 points for information.
  m.entropy = 6.3;
  // An absent value scores the neutral 5, not 0.
  m.composition = std::nullopt;
  return m;
}

using Strings = std::vector<std::string>;

// Rows fill this by position. The reason doubles as the expected verdict, so no separate reject
// field is needed.
struct Case {
  const char* name;
  std::function<QualityMetrics()> metrics;
  bool strict;
  Strings issues;
  std::optional<std::string> reason;  // nullopt: not rejected
  std::optional<double> score;        // checked when given
};

// Takes the metrics by value, so the edit touches only this copy and calls can be nested on top of
// another builder.
QualityMetrics with(QualityMetrics m, const std::function<void(QualityMetrics&)>& f) {
  f(m);
  return m;
}

// Motion-blur preconditions on top of the clean photo.
QualityMetrics shaky() {
  return with(clean(), [](QualityMetrics& m) {
    // Above both anisotropy limits, 0.62 lenient and 0.55 strict.
    m.motion_anisotropy = 0.7;
    // Above both edge width limits, 5 lenient and 4 strict.
    m.edge_width_pix = 6.0;
    // Lies between 550 and 750, so the lenient run first adds subject_blurry, which the motion
    // rule must then remove.
    m.salient_sharpness = 700.0;
  });
}

const std::vector<Case>& cases() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid.
  static const std::vector<Case> k{
      {"best lenient", clean, false, {}, std::nullopt, 100.0},
      {"best strict", clean, true, {}, std::nullopt, 94.0},
      {"worked lenient", worked, false, {}, std::nullopt, 61.031},
      {"worked strict", worked, true, {}, std::nullopt, 55.031},
      {"worked with subject blur",
       [] { return with(worked(), [](auto& m) { m.salient_sharpness = 700.0; }); },
       false,
       {"subject_blurry"},
       std::nullopt,
       49.031},

      {"639x480 too small",
       [] {
         // One pixel under the lenient minimum of 640 on the longer side.
         return with(clean(), [](auto& m) {
           m.width = 639;
           m.height = 480;
         });
       },
       false,
       {"too_small"},
       "非拍摄文件（疑似截图）",
       std::nullopt},
      {"640x480 fine",
       [] {
         // The comparison is a strict less-than, so exactly 640 passes.
         return with(clean(), [](auto& m) {
           m.width = 640;
           m.height = 480;
         });
       },
       false,
       {},
       std::nullopt,
       std::nullopt},
      {"portrait uses the longer side",
       [] {
         // The width alone would fail at 480; the height of 640 is what counts.
         return with(clean(), [](auto& m) {
           m.width = 480;
           m.height = 640;
         });
       },
       false,
       {},
       std::nullopt,
       std::nullopt},
      {"899x600 strict too small",
       [] {
         // Large enough for the lenient 640 but one pixel short of the strict 900.
         return with(clean(), [](auto& m) {
           m.width = 899;
           m.height = 600;
         });
       },
       true,
       {"too_small"},
       "非拍摄文件（疑似截图）",
       std::nullopt},

      {"24999 bytes",
       [] { return with(clean(), [](auto& m) { m.file_size = 24999; }); },
       false,
       {"tiny_file"},
       "文件异常小",
       std::nullopt},
      {"25000 bytes",
       [] { return with(clean(), [](auto& m) { m.file_size = 25000; }); },
       false,
       {},
       std::nullopt,
       std::nullopt},
      {"size 0 never judged",
       [] { return with(clean(), [](auto& m) { m.file_size = 0; }); },
       true,
       {},
       std::nullopt,
       std::nullopt},

      {"salient 600 lenient",
       [] { return with(clean(), [](auto& m) { m.salient_sharpness = 600.0; }); },
       false,
       {"subject_blurry"},
       std::nullopt,
       std::nullopt},
      {"salient 600 strict",
       [] { return with(clean(), [](auto& m) { m.salient_sharpness = 600.0; }); },
       true,
       {"very_blurry"},
       "主体失焦",
       std::nullopt},
      {"salient 700 and combined blur 0.2",
       [] {
         // Two separate rules fire here: 700 is below 750, and 0.2 is below 0.28. The low
         // anisotropy of the baseline keeps the motion rule out, so subject_blurry is not erased.
         return with(clean(), [](auto& m) {
           m.salient_sharpness = 700.0;
           m.blur_combined = 0.2;
         });
       },
       false,
       {"subject_blurry", "very_blurry"},
       "主体失焦",
       std::nullopt},
      {"combined blur alone",
       [] { return with(clean(), [](auto& m) { m.blur_combined = 0.27; }); },
       false,
       {"very_blurry"},
       "主体失焦",
       std::nullopt},

      {"motion replaces subject blur",
       shaky,
       false,
       {"motion_blur"},
       "运动模糊 · 手抖或模特动",
       std::nullopt},
      {"motion with very blurry adds nothing",
       [] { return with(shaky(), [](auto& m) { m.blur_combined = 0.2; }); },
       false,
       {"very_blurry"},
       "主体失焦",
       std::nullopt},
      {"motion needs edge width",
       [] { return with(shaky(), [](auto& m) { m.edge_width_pix = std::nullopt; }); },
       false,
       {"subject_blurry"},
       std::nullopt,
       std::nullopt},
      {"motion needs salient sharpness",
       [] { return with(shaky(), [](auto& m) { m.salient_sharpness = std::nullopt; }); },
       false,
       {},
       std::nullopt,
       std::nullopt},
      {"focus ratio 5 stops motion",
       [] { return with(shaky(), [](auto& m) { m.focus_ratio = 5.0; }); },
       false,
       {"subject_blurry"},
       std::nullopt,
       std::nullopt},
      {"focus ratio 4.9 allows motion",
       [] { return with(shaky(), [](auto& m) { m.focus_ratio = 4.9; }); },
       false,
       {"motion_blur"},
       "运动模糊 · 手抖或模特动",
       std::nullopt},

      {"dark zone at mean 60",
       [] {
         // The mean is above 22 and the whole-frame ratio is below 0.82, so only the zone branch
         // can fire: 60 is below 66 and the zone ratio meets its inclusive limit.
         return with(clean(), [](auto& m) {
           m.brightness_mean = 60;
           m.underexposed_ratio = 0.5;
           m.max_zone_underexposed_ratio = 0.82;
         });
       },
       false,
       {"underexposed"},
       "曝光严重不足",
       std::nullopt},
      {"dark zone at mean 66",
       [] {
         // Same ratios as the row before, but 66 is not below 22 * 3 = 66, so the zone branch
         // stays closed.
         return with(clean(), [](auto& m) {
           m.brightness_mean = 66;
           m.underexposed_ratio = 0.5;
           m.max_zone_underexposed_ratio = 0.82;
         });
       },
       false,
       {},
       std::nullopt,
       std::nullopt},
      {"dark fraction exactly at the limit",
       [] { return with(clean(), [](auto& m) { m.underexposed_ratio = 0.82; }); },
       false,
       {"underexposed"},
       "曝光严重不足",
       std::nullopt},
      {"very dark mean",
       [] { return with(clean(), [](auto& m) { m.brightness_mean = 21.9; }); },
       false,
       {"underexposed"},
       "曝光严重不足",
       std::nullopt},
      {"bright zone at mean 216",
       [] {
         // Just above 235 - 20 = 215 and still below 235, which leaves the zone branch as the one
         // that fires.
         return with(clean(), [](auto& m) {
           m.brightness_mean = 216;
           m.max_zone_overexposed_ratio = 0.82;
         });
       },
       false,
       {"overexposed"},
       "高光溢出 · 细节流失",
       std::nullopt},
      {"bright zone at mean 215",
       [] {
         // Exactly at the margin; the comparison is exclusive, so the full zone ratio has no
         // effect.
         return with(clean(), [](auto& m) {
           m.brightness_mean = 215;
           m.max_zone_overexposed_ratio = 0.82;
         });
       },
       false,
       {},
       std::nullopt,
       std::nullopt},
      {"bright fraction strict",
       [] { return with(clean(), [](auto& m) { m.overexposed_ratio = 0.70; }); },
       true,
       {"overexposed"},
       "高光溢出 · 细节流失",
       std::nullopt},

      {"tilt 4.5 lenient",
       [] { return with(clean(), [](auto& m) { m.horizon_tilt_deg = 4.5; }); },
       false,
       {},
       std::nullopt,
       std::nullopt},
      {"tilt 4.5 strict",
       [] { return with(clean(), [](auto& m) { m.horizon_tilt_deg = 4.5; }); },
       true,
       {"horizon_tilt"},
       std::nullopt,
       std::nullopt},
      {"tilt 15 lenient",
       [] { return with(clean(), [](auto& m) { m.horizon_tilt_deg = 15.0; }); },
       false,
       {"horizon_tilt"},
       std::nullopt,
       std::nullopt},
      {"tilt 15 strict",
       [] { return with(clean(), [](auto& m) { m.horizon_tilt_deg = 15.0; }); },
       true,
       {"horizon_severe"},
       "歪斜严重 · 失控构图",
       std::nullopt},

      {"noise, cast and flat tone just past their limits",
       [] {
         // Three codes at 8 points each leave 100 - 24 = 76. None of them forces a rejection and
         // 76 is well above the cut of 35.
         return with(clean(), [](auto& m) {
           m.noise_ratio = 0.76;
           m.color_cast_distance = 28.5;
           m.tonal_range = 29.9;
         });
       },
       false,
       {"color_noise", "color_cast", "flat_tone"},
       std::nullopt,
       76.0},
      {"noise, cast and flat tone at their limits",
       [] {
         // Noise and cast must exceed their limits and tonal range must fall below its own, so
         // equal values add nothing and the score stays whole.
         return with(clean(), [](auto& m) {
           m.noise_ratio = 0.75;
           m.color_cast_distance = 28.0;
           m.tonal_range = 30.0;
         });
       },
       false,
       {},
       std::nullopt,
       100.0},
      {"low information",
       [] { return with(clean(), [](auto& m) { m.entropy = 0.8; }); },
       false,
       {"low_information"},
       "画面缺少内容",
       std::nullopt},

      // Only a non-forcing code: the unrounded score decides.
      {"low contrast scoring 40",
       [] {
         // Contrast earns 20 * 5 / 64 = 1.5625, so the parts are 25 + 15.4375 + 1.5625 + 10 + 0 =
         // 52, and low_contrast takes 12 to leave 40. The combined blur is about 0.44, clear of
         // the 0.28 limit.
         return with(clean(), [](auto& m) {
           m.contrast_score = 5.0;
           m.composition = 0.0;
           m.blur_combined = 15.4375 / 35.0;
         });
       },
       false,
       {"low_contrast"},
       std::nullopt,
       40.0},
      {"low contrast scoring 34.9996",
       [] {
         // The parts give 46.9996 and losing 12 leaves 34.9996. That is below the cut of 35, so
         // the photo is rejected even though the stored score rounds up to 35.0. Comparing the
         // rounded score instead would break this row.
         return with(clean(), [](auto& m) {
           m.contrast_score = 5.0;
           m.composition = 0.0;
           m.blur_combined = 10.4371 / 35.0;
         });
       },
       false,
       {"low_contrast"},
       "综合质量不达标",
       35.0},
      // 19.53125 + 12.6 + 5 + 9 + 0 = 46.13125: above the lenient cut, and
      // 40.13125 strictly, below the strict one.
      {"46 passes leniently",
       [] {
         // A blur of 0.36 and a contrast of 16 pass the lenient and the strict limits alike, so no
         // code is added and the score alone decides.
         return with(worked(), [](auto& m) {
           m.blur_combined = 0.36;
           m.contrast_score = 16;
           m.composition = 0.0;
         });
       },
       false,
       {},
       std::nullopt,
       46.131},
      {"40 fails the strict cut of 45",
       [] {
         // Same metrics as the row before. With an empty issue list the rejection can come only
         // from the cut, and the reason is the general low-score text.
         return with(worked(), [](auto& m) {
           m.blur_combined = 0.36;
           m.contrast_score = 16;
           m.composition = 0.0;
         });
       },
       true,
       {},
       "综合质量不达标",
       40.131},

      // The reason follows the rank, not the order found.
      {"too small and overexposed",
       [] {
         // The size rule runs first, so too_small leads the list, but overexposed stands higher in
         // the code table and supplies the reason. A mean of 240 is over the limit of 235.
         return with(clean(), [](auto& m) {
           m.width = 600;
           m.height = 400;
           m.brightness_mean = 240;
         });
       },
       false,
       {"too_small", "overexposed"},
       "高光溢出 · 细节流失",
       std::nullopt},
      {"subject blur outranks underexposure",
       [] {
         // The rejection comes from underexposed, since subject_blurry does not force one. The
         // reason still names subject_blurry because the rank is compared over all codes found.
         return with(clean(), [](auto& m) {
           m.salient_sharpness = 700.0;
           m.brightness_mean = 10.0;
         });
       },
       false,
       {"subject_blurry", "underexposed"},
       "主体不够清晰",
       std::nullopt},
      {"every rule in its order",
       [] {
         // Starts from default metrics, not the clean photo, so contrast and entropy are low
         // without being set. Eleven codes cost 158 points in total, more than the parts can
         // offset, and the score is clamped to 0. The milder or competing codes motion_blur,
         // subject_blurry and horizon_tilt cannot join: each gives way here to very_blurry or
         // horizon_severe.
         QualityMetrics m;
         m.width = 100;
         m.height = 100;
         m.file_size = 10;
         m.salient_sharpness = 100.0;
         m.brightness_mean = 10.0;
         // A dark mean and a large overexposed share can hold together, since the two exposure
         // rules are tested independently.
         m.overexposed_ratio = 0.9;
         m.horizon_tilt_deg = 30.0;
         m.noise_ratio = 1.0;
         m.color_cast_distance = 50.0;
         m.tonal_range = 1.0;
         return m;
       },
       false,
       {"too_small", "tiny_file", "very_blurry", "underexposed", "overexposed", "low_contrast",
        "low_information", "horizon_severe", "color_noise", "color_cast", "flat_tone"},
       "主体失焦",
       0.0},
      {"raw score above 100 stores 100",
       [] { return with(clean(), [](auto& m) { m.composition = 2.0; }); },
       false,
       {},
       std::nullopt,
       100.0},
  };
  return k;
}

TEST(Prescreen, CasesTable) {
  for (const Case& c : cases()) {
    // Adds the row's name to a failure message; the checks below do not stop the loop, so one run
    // reports each failing row.
    SCOPED_TRACE(c.name);
    const PrescreenResult r = prescreen_defects(c.metrics(), c.strict);
    // Vector equality also compares positions, so this pins the order in which the rules run.
    EXPECT_EQ(r.issues, c.issues);
    // Ties the flag to the reason: a rejected photo has one and a passed photo has none.
    EXPECT_EQ(r.reject, c.reason.has_value());
    EXPECT_EQ(r.reason, c.reason);
    if (c.score) {
      // Tolerates a few units in the last place, since the expected decimals are not all exact in
      // binary.
      EXPECT_DOUBLE_EQ(r.score, *c.score);
    }
  }
}

TEST(Prescreen, ScoreIsRoundedToThreeDecimals) {
  // 61.03125 rounds half away from zero to 61.031; check the stored value
  // carries no leftover digits.
  const PrescreenResult r = prescreen_defects(worked(), false);
  EXPECT_EQ(r.score * 1000.0, 61031.0);
}

TEST(Prescreen, StrengthTexts) {
  EXPECT_TRUE(is_strict_prescreen("aggressive"));
  EXPECT_TRUE(is_strict_prescreen("advanced"));
  // Matching is exact, so a different case, a stray space or an empty text selects the lenient
  // limits.
  for (const char* t : {"standard", "", "Aggressive", "ADVANCED", " advanced", "advanced "}) {
    EXPECT_FALSE(is_strict_prescreen(t)) << '"' << t << '"';
  }
}

}  // namespace
}  // namespace vorpix
