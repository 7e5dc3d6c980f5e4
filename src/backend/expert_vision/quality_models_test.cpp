#include "backend/expert_vision/quality_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/expert_vision/model_files.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

using testing::uniform_image;

using testing::TempDir;
using testing::write_bytes;

// The stand-in NIMA of a uniform photo: offset + the mean of the three
// normalised channels (the Lanczos resize keeps a uniform value). The model
// averages 150528 values in single precision, hence the tolerance.
double nima_of_uniform(std::uint8_t v, double offset) {
  const float x = float(v) / 255.0f;
  double sum = 0.0;
  for (int c = 0; c < 3; ++c) sum += (x - kImageNetMean[c]) / kImageNetStd[c];
  return offset + sum / 3.0;
}

class QualityModels : public ::testing::Test {
 protected:
  void SetUp() override { testing::copy_component(dir_.path(), "expert-quality"); }
  // The stand-in profile with some members replaced or added.
  void profile_with(const std::string& members) {
    auto profile = nlohmann::ordered_json::parse(testing::read_bytes(
        testing::stand_in_component("expert-quality") / "quality_preprocessor.json"));
    const auto changes = nlohmann::ordered_json::parse("{" + members + "}");
    for (const auto& [key, value] : changes.items()) profile[key] = value;
    write_bytes(dir_ / "quality_preprocessor.json", profile.dump());
  }
  std::expected<ExpertQualityModels, std::string> load() {
    return load_expert_quality_models(dir_.path());
  }
  TempDir dir_;
};

TEST_F(QualityModels, ScoresAPhotoWithEveryModel) {
  auto models = load();
  ASSERT_TRUE(models) << models.error();
  ASSERT_TRUE(models->nima);
  ASSERT_EQ(models->nima_extras.size(), 3u);

  const DecodedImage photo = uniform_image(1500, 1000, 51);
  auto scores = score_expert_quality(*models, WorkingImage(photo, 1024));
  ASSERT_TRUE(scores) << scores.error();
  ASSERT_TRUE(scores->musiq_score && scores->clipiqa_score);
  ASSERT_TRUE(scores->nima_score);
  EXPECT_NEAR(*scores->nima_score, nima_of_uniform(51, 5.0), 3e-4);
  ASSERT_EQ(scores->extra_scores.size(), 3u);
  EXPECT_EQ(scores->extra_scores[0].first, "nima_inception_ava_score");
  EXPECT_NEAR(scores->extra_scores[0].second, nima_of_uniform(51, 4.0), 3e-4);
  EXPECT_EQ(scores->extra_scores[1].first, "nima_koniq_score");
  EXPECT_NEAR(scores->extra_scores[2].second, nima_of_uniform(51, 3.0), 3e-4);

  // The same photo scores the same, whether the working image is shared
  // with the face models or made here.
  auto again = score_expert_quality(*models, WorkingImage(photo, 0));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->musiq_score, scores->musiq_score);
  EXPECT_EQ(again->clipiqa_score, scores->clipiqa_score);
  EXPECT_NE(
      score_expert_quality(*models, WorkingImage(uniform_image(300, 200, 200), 1024))->musiq_score,
      scores->musiq_score);
}

TEST_F(QualityModels, InputsReachTheModelsAsBuilt) {
  // The stand-ins' probe outputs report what they were given.
  struct Case {
    const char* name;
    std::string members;
    std::uint32_t w, h;
    double musiq, clipiqa;
    double musiq_tolerance = 0.0;  // the model sums 600,000 values in single precision
  };
  // MUSIQ sees each byte v as (v / 255 − 0.5) · 2; a 64 x 3 photo of 51 is
  // patched at its own size and at 224 x 10 and 384 x 18, and every pixel of
  // the three lies in one patch (stride = patch size).
  const double musiq_value = (51.0 / 255.0 - 0.5) * 2.0;
  const double musiq_pixels = 64 * 3 + 224 * 10 + 384 * 18;
  const Case cases[] = {
      // A 3000 x 2000 photo is limited to 1024 x 682: 897 token rows, 835 real.
      {"token rows", R"("musiq_output_name":"N","clipiqa_output_name":"W")", 3000, 2000, 897, 1024},
      {"real patches", R"("musiq_output_name":"n_real","clipiqa_output_name":"H")", 3000, 2000, 835,
       682},
      // Scale indices: 96 patches of scale 1, 704 of scale 2.
      {"scale indices", R"("musiq_output_name":"scale_sum")", 3000, 2000, 96 + 2 * 704, 0},
      {"small photo at its own size", R"("musiq_output_name":"N","clipiqa_output_name":"W")", 64, 3,
       195, 64},
      {"MUSIQ pixel values", R"("musiq_output_name":"pixel_sum")", 64, 3,
       musiq_value * 3 * musiq_pixels, 0, 2.0},
      // No mean and std: CLIP-IQA+ sees v / 255; with scale_255 the bytes.
      {"plain values", R"("mean":null,"std":null,"clipiqa_output_name":"mean")", 30, 20, -1, 0.2},
      {"bytes", R"("mean":null,"std":null,"scale_255":true,"clipiqa_output_name":"mean")", 30, 20,
       -1, 51},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::copy_component(dir_.path(), "expert-quality");
    profile_with(c.members);
    ASSERT_TRUE(quality_models_usable(dir_.path()));
    auto models = load();
    ASSERT_TRUE(models) << models.error();
    auto scores = score_expert_quality(*models, WorkingImage(uniform_image(c.w, c.h, 51), 1024));
    ASSERT_TRUE(scores) << scores.error();
    if (c.musiq_tolerance > 0) {
      ASSERT_TRUE(scores->musiq_score);
      EXPECT_NEAR(*scores->musiq_score, c.musiq, c.musiq_tolerance);
    } else if (c.musiq >= 0) {
      EXPECT_EQ(scores->musiq_score, c.musiq);
    }
    if (c.clipiqa > 0) {
      EXPECT_EQ(scores->clipiqa_score, c.clipiqa);
    }
  }
}

TEST_F(QualityModels, ExtraModelsFollowTheProfile) {
  // Without the standard NIMA there is no NIMA score; the extras still run.
  std::filesystem::remove(dir_ / "models/quality/nima_vgg16_ava.onnx");
  std::filesystem::remove(dir_ / "models/quality/nima_koniq.onnx");  // skipped silently
  testing::use_variant(dir_.path(), "models/quality/probe.onnx", "nima_dynamic.onnx");
  write_bytes(dir_ / "quality_preprocessor.json",
              R"({"musiq_input_kind":"pyiqa_multiscale_patches","clipiqa_input_width":null,)"
              R"("clipiqa_input_height":null,"nima_extra_models":[)"
              R"({"field":"koniq","path":"models/quality/nima_koniq.onnx"},)"
              R"({"field":"probe_h","path":"models/quality/probe.onnx","input_width":100,)"
              R"("input_height":80,"resize_shorter":90,"output_name":"H"},)"
              R"({"field":"probe_w","path":"models/quality/probe.onnx","input_width":100,)"
              R"("input_height":80,"resize_shorter":90,"output_name":"W"}]})");
  auto models = load();
  ASSERT_TRUE(models) << models.error();
  EXPECT_FALSE(models->nima);
  auto scores = score_expert_quality(*models, WorkingImage(uniform_image(400, 300, 90), 1024));
  ASSERT_TRUE(scores) << scores.error();
  EXPECT_FALSE(scores->nima_score);
  EXPECT_EQ(scores->extra_scores,
            (std::vector<std::pair<std::string, double>>{{"probe_h", 80}, {"probe_w", 100}}));

  // An extra whose shorter side is below its crop fails every photo.
  write_bytes(dir_ / "quality_preprocessor.json",
              R"({"musiq_input_kind":"pyiqa_multiscale_patches","clipiqa_input_width":null,)"
              R"("clipiqa_input_height":null,"nima_extra_models":[)"
              R"({"field":"probe","path":"models/quality/probe.onnx","resize_shorter":100}]})");
  auto small = load();
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(score_expert_quality(*small, WorkingImage(uniform_image(400, 300, 90), 1024)).error(),
            "NIMA resized image is smaller than crop size");
}

TEST_F(QualityModels, LoadAndScoreFailures) {
  struct Case {
    const char* name;
    const char* remove;       // a file to delete first
    const char* members;      // profile members to add
    const char* variant_at;   // a file to replace ...
    const char* variant;      // ... by this variant
    std::string load_error;   // a prefix of the load's text ("" when it loads)
    std::string score_error;  // a prefix of the scoring's text
  };
  const Case cases[] = {
      {"no MUSIQ", "models/quality/musiq.onnx", nullptr, nullptr, nullptr,
       "Expert 组件缺少质量模型 ONNX 文件: ", ""},
      {"unparsable profile", nullptr, R"("max_side":1.5)", nullptr, nullptr,
       "解析 Expert quality_preprocessor.json 失败: ", ""},
      {"broken CLIP-IQA+", nullptr, nullptr, "models/quality/clipiqa_plus.onnx", "garbage.onnx",
       "加载 CLIP-IQA+ ONNX 失败: ", ""},
      {"broken extra, labelled by its field", nullptr, nullptr, "models/quality/nima_spaq.onnx",
       "garbage.onnx", "加载 nima_spaq_score ONNX 失败: ", ""},
      {"MUSIQ output missing", nullptr, R"("musiq_output_name":"quality")", nullptr, nullptr, "",
       "MUSIQ output missing field: quality"},
      {"CLIP-IQA+ input name", nullptr, R"("clipiqa_input_name":"pixels")", nullptr, nullptr, "",
       "run CLIP-IQA+ failed: "},
      {"NIMA output of int64", nullptr, R"("nima_input_name":null,"nima_output_name":null)",
       "models/quality/nima_vgg16_ava.onnx", "int64_output.onnx", "", "read NIMA output failed: "},
      {"zero std", nullptr, R"("std":[1,0,1])", nullptr, nullptr, "",
       "Expert quality preprocessor std must not contain zero"},
      {"NIMA size too large", nullptr, R"("nima_resize_shorter":9000)", nullptr, nullptr, "",
       "NIMA input size must not exceed 8192"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::copy_component(dir_.path(), "expert-quality");
    if (c.remove) std::filesystem::remove(dir_ / c.remove);
    if (c.members) profile_with(c.members);
    if (c.variant) testing::use_variant(dir_.path(), c.variant_at, c.variant);
    auto models = load();
    if (!c.load_error.empty()) {
      ASSERT_FALSE(models);
      EXPECT_EQ(models.error().rfind(c.load_error, 0), 0u) << models.error();
      continue;
    }
    ASSERT_TRUE(models) << models.error();
    auto scores = score_expert_quality(*models, WorkingImage(uniform_image(300, 300, 128), 1024));
    ASSERT_FALSE(scores);
    EXPECT_EQ(scores.error().rfind(c.score_error, 0), 0u) << scores.error();
  }
  EXPECT_EQ(score_expert_quality(load().value(), WorkingImage(DecodedImage{}, 1024)).error(),
            "Expert quality input image is empty");
}

}  // namespace
}  // namespace vorpix
