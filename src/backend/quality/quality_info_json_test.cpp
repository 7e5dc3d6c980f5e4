/*
 * Pins the JSON form of the quality record in both directions, through two small helpers: one
 * reads a record from text, the other writes one to text. Some cases compare whole output or go
 * out and back, others only ask whether a text is accepted. Together they fix the key order, the
 * treatment of null and non-finite values, the integer ranges and the fate of undeclared keys.
 */
#include "backend/quality/quality_info_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vorpix {
namespace {

// Covers the text parser as well as the field reader, so syntax errors and duplicate keys also
// come back as failures.
std::expected<QualityInfo, std::string> read(std::string_view text) {
  return read_json_text(text, parse_quality_info);
}

std::string written(const QualityInfo& q) {
  JsonWriter w;
  write_quality_info(w, q);
  // take is called on an rvalue, which gives up the writer's text; the writer is not used
  // afterwards.
  return std::move(w).take();
}

// Compared character for character, so adding, renaming or moving a declared key has to be
// reflected here. The flags are the only value that is not null.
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
  // The width rows sit on the edge of 32 bits: 4294967295 is the largest accepted value and the
  // next one fails. The file size row holds the largest 64-bit value. 1e3 is refused although it
  // equals 1000, because an integer field takes no exponent. Key names are case-sensitive, so
  // Blur_Score is an undeclared key and may hold a string.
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
  // Null has to mean absent here, which is different from a stored false.
  EXPECT_FALSE(read(R"({"auto_reject": null})")->auto_reject.has_value());
  EXPECT_TRUE(read(R"({"quality_score": 12.5})")->flags.empty());
}

TEST(QualityInfoJson, ErrorsCarryThePosition) {
  const auto bad = read("{\n  \"blur_score\": 1,\n  \"width\": 3.5\n}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("line 3"), std::string::npos) << bad.error();
}

TEST(QualityInfoJson, FurtherKeysRoundTripAfterTheDeclaredOnes) {
  const auto q = read(
      R"({"musiq_score": 41.25, "entropy": 7.5, "face_boxes": [[1, 2], {"b": 1, "a": null}]})");
  ASSERT_TRUE(q.has_value()) << q.error();
  ASSERT_EQ(q->extra.size(), 2u);
  EXPECT_EQ(q->extra.at("musiq_score"), 41.25);
  // The inner object's keys are given in the other order here; a JSON object compares equal
  // regardless of key order.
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
  // The 21 declared keys plus the one extra entry; absent fields still count because they are
  // present as null.
  EXPECT_EQ(v.size(), 22u);
  EXPECT_EQ(v.at("width"), 10);
  EXPECT_TRUE(v.at("height").is_null());
  EXPECT_EQ(v.at("flags"), nlohmann::json::array({"blur"}));
  // In the sorted form an extra key can come first: aesthetic sorts before auto_reject, while the
  // ordered form would put it after composition.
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
  // A finite whole number keeps its decimal point in the text, so the measure still looks like a
  // floating-point value.
  EXPECT_NE(text.find(R"("entropy":1.0)"), std::string::npos);
  // The tree form has to follow the same rule as the text, not only the writer.
  EXPECT_TRUE(quality_info_to_json(q).at("blur_score").is_null());
}

TEST(QualityInfoJson, ExtraEntryWithADeclaredNameNeverDuplicatesTheKey) {
  // Written twice, the key would make the whole analysis cache unreadable.
  QualityInfo q;
  q.quality_score = 50.0;
  // Set directly on the record; reading could not produce this, since a declared key goes to its
  // own field.
  q.extra["quality_score"] = 10.0;
  const std::string text = written(q);
  const auto back = read(text);
  // The reader refuses an object that has a key twice, so a successful read shows the key was
  // written once. The value 50 then shows that the field won over the entry in extra.
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->quality_score, 50.0);
}

}  // namespace
}  // namespace vorpix
