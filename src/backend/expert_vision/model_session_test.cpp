/*
 * Exercises session opening, scalar runs and rounding, together with the conversion of RGB images
 * to OpenCV matrices. The fixture model used for the runs exposes values that can be worked out by
 * hand, such as the height and width of its input, so a wrong output choice or tensor layout shows
 * up as a wrong number. Where an error text ends in a message from the engine, only its fixed
 * beginning is compared.
 */
#include "backend/expert_vision/model_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/expert_vision/opencv_internal.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

using testing::model_variant;
using testing::stand_in_component;

std::filesystem::path clipiqa_file() {
  return stand_in_component("expert-quality") / "models/quality/clipiqa_plus.onnx";
}

// The element count is the product of the shape, so {1, 3, 2, 5} gives 30 values. It is worked out
// before the shape is moved away.
FloatTensor filled(std::vector<std::int64_t> shape, float value) {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  return {std::move(shape), std::vector<float>(n, value)};
}

TEST(ModelSession, OpenReadsNamesOrFailsWithTheLabel) {
  auto clip = open_model_session(clipiqa_file(), "CLIP-IQA+");
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->label(), "CLIP-IQA+");
  EXPECT_EQ(clip->input_names(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(clip->output_names(), (std::vector<std::string>{"score", "mean", "H", "W"}));

  testing::TempDir dir;
  // No engine message is involved for a missing file, so the whole text can be compared.
  auto missing = open_model_session(dir / "models/none.onnx", "NIMA");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "加载 NIMA ONNX 失败: File at `" + dir.str("models/none.onnx") + "` does not exist");

  auto garbage = open_model_session(model_variant("garbage.onnx"), "MUSIQ");
  ASSERT_FALSE(garbage);
  // rfind with start 0 can match only at the beginning, which makes this a prefix test. The size
  // check after it makes sure that a reason follows the label.
  EXPECT_EQ(garbage.error().rfind("加载 MUSIQ ONNX 失败: ", 0), 0u) << garbage.error();
  EXPECT_GT(garbage.error().size(), std::string("加载 MUSIQ ONNX 失败: ").size());
}

TEST(ModelSession, ScalarRunPicksTheOutputAndRounds) {
  auto clip = open_model_session(clipiqa_file(), "CLIP-IQA+");
  ASSERT_TRUE(clip) << clip.error();
  using Name = std::optional<std::string>;
  // The probes report the input's own shape: the tensor went in as built.
  EXPECT_EQ(run_scalar_model(*clip, filled({1, 3, 2, 5}, 0.0f), Name("x"), Name("H")), 2.0);
  // Height 2 and width 5 differ, so swapped axes would be noticed.
  EXPECT_EQ(run_scalar_model(*clip, filled({1, 3, 2, 5}, 0.0f), std::nullopt, Name("W")), 5.0);
  // Without a name the first output, sigmoid(0) = 0.5, is read.
  EXPECT_EQ(run_scalar_model(*clip, filled({1, 3, 2, 2}, 0.0f), std::nullopt, std::nullopt), 0.5);
  // Four decimals, halves away from zero, on the value widened from 32 bits.
  EXPECT_EQ(run_scalar_model(*clip, filled({1, 3, 1, 1}, 0.12344f), std::nullopt, Name("mean")),
            0.1234);
  // -0.56789 x 10000 is about -5678.9, which rounds to -5679 and gives -0.5679.
  EXPECT_EQ(run_scalar_model(*clip, filled({1, 3, 1, 1}, -0.56789f), std::nullopt, Name("mean")),
            -0.5679);

  struct Case {
    const char* name;
    FloatTensor input;
    Name input_name;
    Name output_name;
    std::string error_start;
    bool exact = false;  // the whole text, not a prefix followed by the engine's message
  };
  // Five values where 1 x 3 x 4 x 4 calls for 48: creating the tensor fails, before the model
  // runs.
  FloatTensor short_buffer{{1, 3, 4, 4}, std::vector<float>(5, 0.0f)};
  const Case cases[] = {
      {"missing output", filled({1, 3, 2, 2}, 0), std::nullopt, Name("nope"),
       "CLIP-IQA+ output missing field: nope", true},
      {"empty output name", filled({1, 3, 2, 2}, 0), std::nullopt, Name(""),
       "CLIP-IQA+ output missing field: ", true},
      {"unknown input name", filled({1, 3, 2, 2}, 0), Name("pixels"), std::nullopt,
       "run CLIP-IQA+ failed: "},
      {"wrong rank", filled({1, 3, 4}, 0), std::nullopt, std::nullopt, "run CLIP-IQA+ failed: "},
      {"buffer smaller than the shape", short_buffer, std::nullopt, std::nullopt,
       "create CLIP-IQA+ input failed: "},
  };
  for (const auto& c : cases) {
    // The input is passed by value, so each run consumes a copy and the const table stays intact.
    auto got = run_scalar_model(*clip, c.input, c.input_name, c.output_name);
    ASSERT_FALSE(got) << c.name;
    if (c.exact) {
      EXPECT_EQ(got.error(), c.error_start) << c.name;
    } else {
      EXPECT_EQ(got.error().rfind(c.error_start, 0), 0u) << c.name << ": " << got.error();
      EXPECT_GT(got.error().size(), c.error_start.size()) << c.name;
    }
  }
  // A failed run leaves the session usable.
  EXPECT_EQ(run_scalar_model(*clip, filled({1, 3, 2, 7}, 0.0f), std::nullopt, Name("W")), 7.0);

  auto int64 = open_model_session(model_variant("int64_output.onnx"), "NIMA");
  ASSERT_TRUE(int64) << int64.error();
  // The run itself succeeds; the failure comes from reading, because the output's elements are not
  // 32-bit floats.
  auto unreadable =
      run_scalar_model(*int64, filled({1, 3, 2, 2}, 1.0f), std::nullopt, std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().rfind("read NIMA output failed: ", 0), 0u) << unreadable.error();
}

// The halves 0.125 and 2.5 are exact in binary, so these cases really test ties. Both signs are
// needed to tell rounding away from zero from rounding up.
TEST(ModelSession, RoundHalfAway) {
  struct Case {
    double value;
    int decimals;
    double expected;
  };
  const Case cases[] = {{0.125, 2, 0.13}, {-0.125, 2, -0.13},     {2.5, 0, 3.0},
                        {-2.5, 0, -3.0},  {61.23456, 4, 61.2346}, {0.0, 5, 0.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(round_half_away(c.value, c.decimals), c.expected) << c.value;
  }
}

TEST(RgbToMat, KeepsRgbOrderAndRefusesWhatDoesNotFit) {
  DecodedImage img{3, 2, {}};
  for (std::uint8_t i = 0; i < 18; ++i) img.pixels.push_back(i);
  auto mat = expert_vision_internal::rgb_to_mat(img);
  ASSERT_TRUE(mat) << mat.error();
  EXPECT_EQ(mat->rows, 2);
  EXPECT_EQ(mat->cols, 3);
  EXPECT_EQ(mat->type(), CV_8UC3);
  EXPECT_EQ(mat->at<cv::Vec3b>(0, 0), cv::Vec3b(0, 1, 2));
  // Pixel (1, 2) starts at byte (1 x 3 + 2) x 3 = 15, the last pixel of the 18 bytes.
  EXPECT_EQ(mat->at<cv::Vec3b>(1, 2), cv::Vec3b(15, 16, 17));
  img.pixels[0] = 200;
  EXPECT_EQ(mat->at<cv::Vec3b>(0, 0)[0], 0) << "the matrix owns a copy";

  // 50000 x 20000 x 3 bytes exceed a signed 32-bit length: refused before
  // the (absent) pixels are touched.
  auto huge = expert_vision_internal::rgb_to_mat(DecodedImage{50000, 20000, {}});
  // The request is for 3,000,000,000 bytes against a limit of 2,147,483,647.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().rfind("create OpenCV RGB Mat failed: ", 0), 0u) << huge.error();
  EXPECT_NE(huge.error().find("(code: StsOutOfRange, -211)"), std::string::npos) << huge.error();

  EXPECT_EQ(expert_vision_internal::opencv_error_text("bad", -5), "bad (code: StsBadArg, -5)");
  EXPECT_EQ(expert_vision_internal::opencv_error_text("odd", 12345), "odd (code: 12345)");
}

}  // namespace
}  // namespace vorpix
