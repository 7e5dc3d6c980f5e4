/*
 * Checks how measures and verdict end up in the stored record. The rounding rule is tested by
 * itself first, then through the full copy of the measures, and last the verdict fields are
 * checked for a kept and a rejected photo. Presence matters as much as value: several checks tell
 * an absent field from one that holds zero or false.
 */
#include "backend/quality/quality_record.h"

#include <gtest/gtest.h>

namespace vorpix {
namespace {

TEST(QualityRecord, RoundingHalvesAwayFromZero) {
  struct Case {
    double value;
    int decimals;
    double expected;
  };
  const Case cases[] = {{0.123456, 3, 0.123}, {0.123456, 5, 0.12346}, {2.125, 2, 2.13},
                        {-1.125, 2, -1.13},   {0.0005, 3, 0.001},     {-0.0005, 3, -0.001},
                        {1234.5, 0, 1235.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " to " << c.decimals);
    // Exact comparison is intended: the result must be the same double as the decimal literal.
    EXPECT_EQ(round_to_decimals(c.value, c.decimals), c.expected);
  }
}

TEST(QualityRecord, FilledFromTheMeasures) {
  QualityMetrics m;
  // Larger than 32 bits can hold, so a narrowing copy would change it.
  m.file_size = 5'000'000'000ULL;
  m.width = 2048;
  m.height = 1365;
  m.blur_score = 0.123456;
  m.entropy = 0.123456;
  // At five decimals this is 0.4 of a step, so it is stored as 0 but still present.
  m.overexposed_ratio = 0.000004;
  m.blur_combined = 0.4444;
  m.motion_anisotropy = 0.0;
  m.edge_width_pix = 2.125;
  m.horizon_tilt_deg = -1.125;
  m.composition = 0.66666;
  m.noise_ratio = 0.5;  // pre-screen only: not stored
  const QualityInfo q = quality_info_from_metrics(m);
  EXPECT_EQ(q.blur_score, 0.123);
  EXPECT_EQ(q.entropy, 0.12346);
  EXPECT_EQ(q.overexposed_ratio, 0.0);
  EXPECT_EQ(q.blur_combined, 0.444);
  EXPECT_EQ(q.motion_anisotropy, 0.0);
  EXPECT_EQ(q.edge_width_pix, 2.13);
  EXPECT_EQ(q.horizon_tilt_deg, -1.13);
  EXPECT_EQ(q.composition, 0.667);
  // These two optional measures were not set above and must stay absent, not turn into 0.
  EXPECT_FALSE(q.salient_sharpness.has_value());
  EXPECT_FALSE(q.focus_ratio.has_value());
  EXPECT_EQ(q.width, 2048u);
  EXPECT_EQ(q.height, 1365u);
  EXPECT_EQ(q.file_size, 5'000'000'000ULL);
  // Not set above either, but this is a plain value in the metrics, so it is present in the
  // record.
  EXPECT_TRUE(q.brightness_mean.has_value());
  EXPECT_TRUE(q.flags.empty());
  EXPECT_FALSE(q.quality_score.has_value());
  EXPECT_TRUE(q.extra.empty());
}

TEST(QualityRecord, VerdictFields) {
  QualityMetrics m;
  m.blur_score = 10.0;
  // The values are positional: issues, reason, score, reject.
  PrescreenResult kept{{"low_contrast", "tilted"}, std::nullopt, 71.031, false};
  const QualityInfo a = make_quality_info(m, kept);
  EXPECT_EQ(a.flags, (std::vector<std::string>{"low_contrast", "tilted"}));
  EXPECT_EQ(a.quality_score, 71.031);
  ASSERT_TRUE(a.auto_reject.has_value());  // false, not absent
  EXPECT_FALSE(*a.auto_reject);
  EXPECT_FALSE(a.reject_reason.has_value());
  EXPECT_EQ(a.blur_score, 10.0);

  // The reason is text outside ASCII and has to arrive unchanged.
  PrescreenResult rejected{{"blur"}, std::string("画面模糊"), 12.5, true};
  const QualityInfo b = make_quality_info(m, rejected);
  EXPECT_EQ(b.auto_reject, true);
  EXPECT_EQ(b.reject_reason, "画面模糊");
  EXPECT_EQ(b.quality_score, 12.5);
}

}  // namespace
}  // namespace vorpix
