/*
 * Checks how the expert stages write face, aesthetic and DINOv2 results into a photo's record. A
 * test builds a record, calls a writer on it and reads back the flags, the rejection, the score,
 * the JSON extras or the embeddings. The two table tests build a fresh record for each row, so
 * rows cannot influence each other. What the record already carries is part of the input, because
 * the writers are expected to add to earlier flags and keep an earlier reason. The last test
 * instead passes one record through several writers in turn.
 */
#include "backend/job/expert_stages.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorpix {
namespace {

using Flags = std::vector<std::string>;

// Fills the summary and its single detail entry from the same arguments. A missing eye score stays
// missing in both, but a missing sharpness becomes 0.0 in the detail. The area ratio and detection
// score are fixed because a later test compares the written JSON digit for digit.
FaceSummary one_face(std::optional<double> sharpness, std::optional<double> eyes,
                     bool clipped = false) {
  FaceSummary s;
  s.face_count = 1;
  s.face_sharpness = sharpness;
  s.eyes_open_score = eyes;
  s.face_clipped = clipped;
  s.face_area_ratio = 0.12345;
  s.det_score = 0.875;
  FaceDetail d;
  d.bbox = {10, 20, 110, 140};
  d.sharpness = sharpness.value_or(0.0);
  d.eye_score = eyes;
  d.det_score = 0.875;
  d.area_ratio = 0.12345;
  s.faces_detail.push_back(d);
  return s;
}

// A record as the fast analysis leaves it: the pre-screen may already have
// flagged and rejected it.
FastImageInfo prescreened(Flags flags = {}, std::optional<std::string> reason = {},
                          std::optional<double> score = 70.0) {
  FastImageInfo info;
  info.path = "/shoot/IMG_0001.JPG";
  QualityInfo q;
  q.flags = std::move(flags);
  q.reject_reason = reason;
  // Follows from the reason, so a case that gives prior flags but no prior reason starts out as
  // not rejected.
  q.auto_reject = reason.has_value();
  q.quality_score = score;
  info.quality = q;
  return info;
}

// Each limit is tried from both sides (59.9 and 60, 119.9 and 120, 0.2199 and 0.22), so a
// comparison changed from "below" to "at or below" fails a row.
TEST(ExpertStages, FaceFlags) {
  struct Case {
    const char* name;
    FaceSummary summary;
    Flags prior;
    std::optional<std::string> prior_reason;
    Flags flags;
    bool rejected;
    // Empty means that no reason may be stored, which also covers photos that are flagged but
    // kept.
    std::optional<std::string> reason;
  };
  const std::string kFace = "人脸质量不达标";
  // Not every flag rejects: face_blurry alone keeps the photo, while face_very_blurry,
  // eyes_closed, face_clipped and an all_eyes_closed carried in from before each reject it.
  const std::vector<Case> cases = {
      {"sharp, eyes open", one_face(150.0, 0.3), {}, {}, {}, false, {}},
      {"59.9 is very blurry", one_face(59.9, 0.3), {}, {}, {"face_very_blurry"}, true, kFace},
      {"60 is blurry, not very", one_face(60.0, 0.3), {}, {}, {"face_blurry"}, false, {}},
      {"119.9 is blurry", one_face(119.9, 0.3), {}, {}, {"face_blurry"}, false, {}},
      {"120 is sharp enough", one_face(120.0, 0.3), {}, {}, {}, false, {}},
      {"eyes below 0.22 are closed", one_face(150.0, 0.2199), {}, {}, {"eyes_closed"}, true, kFace},
      {"eyes at 0.22 are open", one_face(150.0, 0.22), {}, {}, {}, false, {}},
      {"no eye score, no eye flag", one_face(150.0, std::nullopt), {}, {}, {}, false, {}},
      {"clipped face", one_face(150.0, 0.3, true), {}, {}, {"face_clipped"}, true, kFace},
      {"a NaN sharpness is stored as null and counts as absent",
       one_face(std::nan(""), 0.3),
       {},
       {},
       {},
       false,
       {}},
      {"every flag at once, in order",
       one_face(10.0, 0.1, true),
       {},
       {},
       {"face_very_blurry", "eyes_closed", "face_clipped"},
       true,
       kFace},
      {"the pre-screen's reason stays, its flags come first",
       one_face(10.0, 0.3),
       {"overexposed"},
       std::string("过曝"),
       {"overexposed", "face_very_blurry"},
       true,
       std::string("过曝")},
      {"a flag is never listed twice",
       one_face(150.0, 0.1),
       {"eyes_closed"},
       {},
       {"eyes_closed"},
       true,
       kFace},
      {"an existing all_eyes_closed rejects",
       one_face(150.0, 0.3),
       {"all_eyes_closed"},
       {},
       {"all_eyes_closed"},
       true,
       kFace},
  };
  for (const auto& c : cases) {
    FastImageInfo info = prescreened(c.prior, c.prior_reason);
    FaceAnalysis faces(1);
    // Expected back unscaled, so the exact float comparison below holds: the same literals stand
    // on both sides.
    faces[0].embedding = {0.6f, 0.8f};
    write_face_results(info, faces, c.summary);
    const QualityInfo& q = *info.quality;
    EXPECT_EQ(q.flags, c.flags) << c.name;
    // An absent auto_reject counts as not rejected here, so the rows do not tell absent from
    // false.
    EXPECT_EQ(q.auto_reject.value_or(false), c.rejected) << c.name;
    EXPECT_EQ(q.reject_reason, c.reason) << c.name;
    EXPECT_EQ(q.quality_score, 70.0) << c.name << ": faces never change the score";
    EXPECT_EQ(info.face_embeddings, (std::vector<std::vector<float>>{{0.6f, 0.8f}})) << c.name;
  }
}

// Values a summary lacks must leave their keys out of the extras altogether, whereas inside
// faces_detail a missing eye score is written as null.
TEST(ExpertStages, FaceKeysOfAPhotoWithAndWithoutFaces) {
  FastImageInfo info = prescreened();
  // An embedding from an earlier run. It must be gone afterwards, which shows that the writer
  // replaces the list even when no face was found.
  info.face_embeddings = {{1.0f}};
  FaceSummary none;
  write_face_results(info, {}, none);
  const auto& extra = info.quality->extra;
  EXPECT_EQ(extra.at("face_count"), 0u);
  // nlohmann::json compares a boolean as unequal to 0 or null, so the key must hold a real false.
  EXPECT_EQ(extra.at("face_clipped"), false);
  EXPECT_EQ(extra.at("faces_detail"), nlohmann::json::array());
  for (const char* key : {"face_sharpness", "eyes_open_score", "face_area_ratio", "det_score"})
    EXPECT_FALSE(extra.contains(key)) << key;
  EXPECT_TRUE(info.quality->flags.empty());
  EXPECT_TRUE(info.face_embeddings.empty());

  FastImageInfo with = prescreened();
  FaceAnalysis faces(2);
  faces[0].embedding = {1.0f, 0.0f};
  faces[1].embedding = {0.0f, 1.0f};
  // The second face was left out of the summary; its embedding still counts.
  write_face_results(with, faces, one_face(150.0, std::nullopt));
  const auto& e = with.quality->extra;
  EXPECT_EQ(e.at("face_count"), 1u);
  EXPECT_EQ(e.at("face_sharpness"), 150.0);
  EXPECT_EQ(e.at("det_score"), 0.875);
  EXPECT_FALSE(e.contains("eyes_open_score"));
  // The keys stand in alphabetical order, as nlohmann::json's default object keeps them, so the
  // text is stable. The box prints as integers and the sharpness keeps its ".0".
  EXPECT_EQ(e.at("faces_detail").dump(),
            R"([{"area_ratio":0.12345,"bbox":[10,20,110,140],"det_score":0.875,)"
            R"("eye_score":null,"sharpness":150.0}])");
  // Two embeddings beside a face_count of 1: the embeddings come from the analysis, the count from
  // the summary.
  EXPECT_EQ(with.face_embeddings.size(), 2u);
  EXPECT_EQ(with.face_embeddings[1], (std::vector<float>{0.0f, 1.0f}));
}

// The flag needs both scores present and both below their limits. One good or missing score is
// enough to keep the photo, however low the other is.
TEST(ExpertStages, AestheticFlagAndScores) {
  struct Case {
    const char* name;
    const char* strength;
    std::optional<double> musiq;
    std::optional<double> clipiqa;
    std::optional<double> prior_score;
    // One value stands for three expectations: the flag, the rejection and its reason appear
    // together or not at all.
    bool low;
    std::optional<double> score_after;
  };
  // A low photo loses 8 points: 70 becomes 62, while 5 would become -3 and is held at 0.
  const std::vector<Case> cases = {
      {"advanced uses the strict limits", "advanced", 60.0, 0.60, 70.0, true, 62.0},
      {"aggressive too", "aggressive", 67.9, 0.649, 70.0, true, 62.0},
      {"standard keeps 60/0.60", "standard", 60.0, 0.60, 70.0, false, 70.0},
      {"a capital letter is not the strict word", "Advanced", 60.0, 0.60, 70.0, false, 70.0},
      {"MUSIQ exactly at the limit", "standard", 55.0, 0.3, 70.0, false, 70.0},
      {"both below", "standard", 54.9, 0.549, 70.0, true, 62.0},
      {"no CLIP-IQA+ score", "standard", 10.0, std::nullopt, 70.0, false, 70.0},
      {"no MUSIQ score", "standard", std::nullopt, 0.1, 70.0, false, 70.0},
      {"the score goes no lower than 0", "standard", 10.0, 0.1, 5.0, true, 0.0},
      {"an absent score stays absent", "standard", 10.0, 0.1, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    FastImageInfo info = prescreened({}, {}, c.prior_score);
    ExpertQualityScores scores;
    scores.musiq_score = c.musiq;
    scores.clipiqa_score = c.clipiqa;
    write_quality_scores(info, scores, c.strength);
    const QualityInfo& q = *info.quality;
    EXPECT_EQ(q.flags, c.low ? Flags{"low_aesthetic"} : Flags{}) << c.name;
    EXPECT_EQ(q.auto_reject.value_or(false), c.low) << c.name;
    EXPECT_EQ(q.reject_reason, c.low ? std::optional<std::string>("美学评分偏低") : std::nullopt)
        << c.name;
    EXPECT_EQ(q.quality_score, c.score_after) << c.name;
    // The key must exist and hold null, since at() throws on a missing key.
    EXPECT_EQ(q.extra.at("aesthetic_score"), nullptr) << c.name << ": no NIMA";
    EXPECT_EQ(q.extra.at("nima_legacy_unavailable"), true) << c.name;
  }

  // A photo already rejected by a face flag keeps its reason; the flag is
  // not added twice.
  FastImageInfo info =
      prescreened({"face_clipped", "low_aesthetic"}, std::string("人脸质量不达标"));
  ExpertQualityScores low;
  low.musiq_score = 10.0;
  low.clipiqa_score = 0.1;
  low.nima_score = 4.25;
  // The second entry shares its name with the measured score of 10.0 above, to show which of the
  // two ends up in the record.
  low.extra_scores = {{"nima_koniq_score", 3.5}, {"musiq_score", 12.0}};
  write_quality_scores(info, low, "standard");
  const QualityInfo& q = *info.quality;
  EXPECT_EQ(q.flags, (Flags{"face_clipped", "low_aesthetic"}));
  EXPECT_EQ(q.reject_reason, "人脸质量不达标");
  // The penalty applies although the flag was already there: 70 - 8 = 62.
  EXPECT_EQ(q.quality_score, 62.0);
  EXPECT_EQ(q.extra.at("quality_models"), true);
  EXPECT_EQ(q.extra.at("nima_legacy_unavailable"), false);
  EXPECT_EQ(q.extra.at("nima_score"), 4.25);
  EXPECT_EQ(q.extra.at("aesthetic_score"), 4.25);
  EXPECT_EQ(q.extra.at("nima_koniq_score"), 3.5);
  EXPECT_EQ(q.extra.at("musiq_score"), 12.0) << "an extra named like a score replaces it";
}

TEST(ExpertStages, StateKeysWithoutScores) {
  FastImageInfo info;
  write_quality_state(info, false);
  // Stops the test on failure, because the lines below dereference quality.
  ASSERT_TRUE(info.quality.has_value()) << "a record without quality gets a fresh one";
  EXPECT_EQ(info.quality->extra.at("quality_models"), false);
  EXPECT_EQ(info.quality->extra.at("nima_legacy_unavailable"), true);
  // Writing the state alone makes no verdict: the field stays empty rather than becoming false.
  EXPECT_FALSE(info.quality->auto_reject.has_value());

  write_quality_unavailable(info, "run MUSIQ failed: boom");
  EXPECT_EQ(info.quality->extra.at("quality_models_unavailable"), "run MUSIQ failed: boom");
  EXPECT_FALSE(info.quality->extra.contains("musiq_score"));

  write_face_unavailable(info, "InsightFace detector did not return 5-point landmarks");
  EXPECT_EQ(info.quality->extra.at("face_unavailable"),
            "InsightFace detector did not return 5-point landmarks");

  write_dinov2_result(info, {0.6f, 0.8f, 0.0f});
  // The dimension is the length of the vector passed in, here 3.
  EXPECT_EQ(info.quality->extra.at("dinov2_dim"), 3u);
  EXPECT_EQ(info.quality->extra.at("expert_stage"), "dinov2");
  EXPECT_EQ(info.dinov2, (std::vector<float>{0.6f, 0.8f, 0.0f}));
}

}  // namespace
}  // namespace vorpix
