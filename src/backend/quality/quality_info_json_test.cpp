#include "backend/quality/quality_info_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vorpix {
namespace {

std::expected<QualityInfo, std::string> read(std::string_view text) {
  return read_json_text(text, parse_quality_info);
}

std::string written(const QualityInfo& q) {
  JsonWriter w;
  write_quality_info(w, q);
  return std::move(w).take();
}

constexpr std::string_view kAllNull =
    R"({"blur_score":null,"brightness_mean":null,"brightness_std":null,"contrast_score":null,)"
    R"("overexposed_ratio":null,"underexposed_ratio":null,"entropy":null,"width":null,"height":null,)"
    R"("file_size":null,"quality_score":null,"flags":[],"auto_reject":null,"reject_reason":null,)"
    R"("salient_sharpness":null,"blur_combined":null,"motion_anisotropy":null,"edge_width_pix":null,)"
    R"("focus_ratio":null,"horizon_tilt_deg":null,"composition":null})";

TEST(QualityInfoJson, EmptyObjectReadsAsAllAbsentAndWritesEveryKey) {
  const auto q = read("{}");
  ASSERT_TRUE(q.has_value()) << q.error();
  EXPECT_EQ(*q, QualityInfo{});
  EXPECT_EQ(written(*q), kAllNull);
  // The all-null form reads back to the same record.
  const auto again = read(kAllNull);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, QualityInfo{});
}

TEST(QualityInfoJson, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"blur_score": 3})", true},
      {R"({"blur_score": 1.5e2, "entropy": -0})", true},
      {R"({"width": 3.5})", false},
      {R"({"width": -1})", false},
      {R"({"width": 4294967295, "height": 0})", true},
      {R"({"width": 4294967296})", false},
      {R"({"file_size": 18446744073709551615})", true},
      {R"({"file_size": 1e3})", false},
      {R"({"flags": null})", false},
      {R"({"flags": ["a", 1]})", false},
      {R"({"flags": "a"})", false},
      {R"({"auto_reject": null, "reject_reason": null})", true},
      {R"({"auto_reject": 1})", false},
      {R"({"reject_reason": 5})", false},
      {R"({"blur_score": "3"})", false},
      {R"({"Blur_Score": "kept as an extra key"})", true},
      {R"({"entropy": 1, "entropy": 2})", false},
      {R"([])", false},
      {R"(null)", false},
      {R"([1, 2, 3])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.text).has_value(), c.ok);
  }
  EXPECT_EQ(read(R"({"blur_score": 3})")->blur_score, 3.0);
  EXPECT_FALSE(read(R"({"auto_reject": null})")->auto_reject.has_value());
  EXPECT_TRUE(read(R"({"quality_score": 12.5})")->flags.empty());
}

TEST(QualityInfoJson, ErrorsCarryThePosition) {
  const auto bad = read("{\n  \"blur_score\": 1,\n  \"width\": 3.5\n}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("line 3"), std::string::npos) << bad.error();
}

TEST(QualityInfoJson, FurtherKeysRoundTripAfterTheDeclaredOnes) {
  const auto q = read(R"({"musiq_score": 41.25, "entropy": 7.5, "face_boxes": [[1, 2], {"b": 1, "a": null}]})");
  ASSERT_TRUE(q.has_value()) << q.error();
  ASSERT_EQ(q->extra.size(), 2u);
  EXPECT_EQ(q->extra.at("musiq_score"), 41.25);
  EXPECT_EQ(q->extra.at("face_boxes"), nlohmann::json::parse(R"([[1, 2], {"a": null, "b": 1}])"));
  EXPECT_EQ(q->entropy, 7.5);

  const std::string text = written(*q);
  const auto composition = text.find("\"composition\"");
  EXPECT_GT(text.find("\"musiq_score\":41.25"), composition);
  EXPECT_GT(text.find("\"face_boxes\":[[1,2],"), composition);
  const auto back = read(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, *q);
}

TEST(QualityInfoJson, ValueFormKeepsKeysAscending) {
  QualityInfo q;
  q.width = 10;
  q.flags = {"blur"};
  q.extra["aesthetic"] = 3;
  const nlohmann::json v = quality_info_to_json(q);
  EXPECT_EQ(v.size(), 22u);
  EXPECT_EQ(v.at("width"), 10);
  EXPECT_TRUE(v.at("height").is_null());
  EXPECT_EQ(v.at("flags"), nlohmann::json::array({"blur"}));
  EXPECT_EQ(v.begin().key(), "aesthetic");
  const std::string text = dump_json(v);
  EXPECT_LT(text.find("\"auto_reject\""), text.find("\"blur_score\""));
}

TEST(QualityInfoJson, NonFiniteMeasuresAreWrittenAsNull) {
  QualityInfo q;
  q.blur_score = std::numeric_limits<double>::quiet_NaN();
  q.focus_ratio = std::numeric_limits<double>::infinity();
  q.entropy = 1.0;
  const std::string text = written(q);
  EXPECT_NE(text.find(R"("blur_score":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("focus_ratio":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("entropy":1.0)"), std::string::npos);
  EXPECT_TRUE(quality_info_to_json(q).at("blur_score").is_null());
}

TEST(QualityInfoJson, ExtraEntryWithADeclaredNameNeverDuplicatesTheKey) {
  // Written twice, the key would make the whole analysis cache unreadable.
  QualityInfo q;
  q.quality_score = 50.0;
  q.extra["quality_score"] = 10.0;
  const std::string text = written(q);
  const auto back = read(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->quality_score, 50.0);
}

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
    EXPECT_EQ(round_to_decimals(c.value, c.decimals), c.expected);
  }
}

TEST(QualityRecord, FilledFromTheMeasures) {
  QualityMetrics m;
  m.file_size = 5'000'000'000ULL;
  m.width = 2048;
  m.height = 1365;
  m.blur_score = 0.123456;
  m.entropy = 0.123456;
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
  EXPECT_FALSE(q.salient_sharpness.has_value());
  EXPECT_FALSE(q.focus_ratio.has_value());
  EXPECT_EQ(q.width, 2048u);
  EXPECT_EQ(q.height, 1365u);
  EXPECT_EQ(q.file_size, 5'000'000'000ULL);
  EXPECT_TRUE(q.brightness_mean.has_value());
  EXPECT_TRUE(q.flags.empty());
  EXPECT_FALSE(q.quality_score.has_value());
  EXPECT_TRUE(q.extra.empty());
}

}  // namespace
}  // namespace vorpix
