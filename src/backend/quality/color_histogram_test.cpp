#include "backend/quality/color_histogram.h"

#include <cmath>
#include <numeric>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "backend/quality/color_histogram_internal.h"

namespace vorpix {
namespace {

using quality_internal::color_histogram_direct;
using quality_internal::color_histogram_opencv;

DecodedImage fill(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                  std::uint8_t b) {
  DecodedImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  return img;
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

// A smooth colour field with hue, saturation and value all varying.
DecodedImage colour_field(std::uint32_t w, std::uint32_t h) {
  cv::Mat hsv(static_cast<int>(h), static_cast<int>(w), CV_8UC3);
  for (int y = 0; y < hsv.rows; ++y)
    for (int x = 0; x < hsv.cols; ++x)
      hsv.at<cv::Vec3b>(y, x) = {
          static_cast<std::uint8_t>(x * 179 / (hsv.cols - 1)),
          static_cast<std::uint8_t>(60 + y * 195 / (hsv.rows - 1)),
          static_cast<std::uint8_t>(80 + (x + y) * 175 / (hsv.cols + hsv.rows))};
  cv::Mat rgb;
  cv::cvtColor(hsv, rgb, cv::COLOR_HSV2RGB);
  return DecodedImage{w, h, std::vector<std::uint8_t>(rgb.data, rgb.data + rgb.total() * 3)};
}

TEST(ColorHistogram, PureColoursFillOneBinPerHistogram) {
  struct Case {
    const char* name;
    std::uint8_t r, g, b;
    int hue_bin, sat_bin, val_bin;
  };
  const Case cases[] = {{"red", 255, 0, 0, 0, 15, 15}, {"black", 0, 0, 0, 0, 0, 0}};
  const float expected = static_cast<float>(1.0 / std::sqrt(27.0));
  for (const auto& c : cases) {
    for (bool own_path : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (own_path ? " (own path)" : " (OpenCV path)"));
      const auto img = fill(60, 45, c.r, c.g, c.b);
      const auto hist = own_path ? color_histogram_direct(img) : color_histogram_opencv(img);
      ASSERT_TRUE(hist.has_value());
      ASSERT_EQ(hist->size(), 432u);
      for (std::size_t cell = 0; cell < 9; ++cell) {
        for (std::size_t i = 0; i < 48; ++i) {
          const std::size_t bin = i % 16;
          const int want = i < 16 ? c.hue_bin : i < 32 ? c.sat_bin : c.val_bin;
          ASSERT_NEAR((*hist)[cell * 48 + i], static_cast<int>(bin) == want ? expected : 0.0f, 1e-6)
              << "cell " << cell << " slot " << i;
        }
      }
    }
  }
}

TEST(ColorHistogram, SizeRules) {
  // 10 x 10 skips the OpenCV path; our own enlarges it to 384 x 384.
  const auto tiny = fill(10, 10, 30, 140, 200);
  EXPECT_FALSE(color_histogram_opencv(tiny).has_value());
  EXPECT_TRUE(compute_color_histogram(tiny).has_value());
  // 1000 x 10 fits to 384 x 4: too thin for any descriptor.
  EXPECT_FALSE(compute_color_histogram(fill(1000, 10, 30, 140, 200)).has_value());
  // 16 pixels a side is enough for the OpenCV path.
  EXPECT_TRUE(color_histogram_opencv(fill(16, 16, 1, 2, 3)).has_value());
  // A buffer that does not match its size gives nothing rather than a read
  // past its end.
  EXPECT_FALSE(
      compute_color_histogram(DecodedImage{400, 300, std::vector<std::uint8_t>(12)}).has_value());
}

TEST(ColorHistogram, CellsFollowTheReducedGrid) {
  // 400 x 300 is reduced to 384 x 288: cells of 128 x 96. The left third is
  // red and the rest blue, so the left column of cells sees only red (hue bin
  // 0) and the others only blue (hue 120 -> 8-bit 120 -> bin 10).
  auto img = fill(400, 300, 0, 0, 255);
  for (std::uint32_t y = 0; y < 300; ++y)
    for (std::uint32_t x = 0; x < 400 / 3 + 1; ++x) {
      // Column 133 maps to 127.7 after reduction: the area filter mixes it
      // only into column 127.
      const std::size_t i = (static_cast<std::size_t>(y) * 400 + x) * 3;
      img.pixels[i] = 255;
      img.pixels[i + 2] = 0;
    }
  const auto hist = compute_color_histogram(img);
  ASSERT_TRUE(hist.has_value());
  for (std::size_t cell = 0; cell < 9; ++cell) {
    SCOPED_TRACE(testing::Message() << "cell " << cell);
    const float* h = hist->data() + cell * 48;
    if (cell % 3 == 0) {
      EXPECT_GT(h[0], 0.18f);
    } else {
      EXPECT_EQ(h[0], 0.0f);
      EXPECT_GT(h[10], 0.18f);
    }
  }
}

TEST(ColorHistogram, UnitLengthAndSelfSimilarity) {
  const auto hist = compute_color_histogram(colour_field(500, 320));
  ASSERT_TRUE(hist.has_value());
  EXPECT_NEAR(dot(*hist, *hist), 1.0, 1e-5);
  for (float v : *hist) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
}

TEST(ColorHistogram, OwnPathAgreesWithOpenCvPath) {
  // The two paths round hue and saturation slightly differently and resample
  // with different filters; on the same photo they must still describe the
  // same colours.
  for (auto [w, h] : {std::pair{500u, 320u}, std::pair{384u, 200u}, std::pair{120u, 90u}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const auto img = colour_field(w, h);
    const auto a = color_histogram_opencv(img);
    const auto b = color_histogram_direct(img);
    ASSERT_TRUE(a && b);
    EXPECT_GT(dot(*a, *b), 0.95);
  }
  // Different photos are told apart by both.
  const auto a = compute_color_histogram(colour_field(300, 200));
  const auto red = compute_color_histogram(fill(300, 200, 250, 10, 10));
  EXPECT_LT(dot(*a, *red), 0.6);
}

TEST(ResizeRgbTriangle, KeepsFlatColourAndAverages) {
  const auto flat = quality_internal::resize_rgb_triangle(fill(37, 23, 10, 200, 77), 384, 239);
  for (std::size_t i = 0; i < flat.pixels.size(); i += 3) {
    ASSERT_EQ(flat.pixels[i], 10);
    ASSERT_EQ(flat.pixels[i + 1], 200);
    ASSERT_EQ(flat.pixels[i + 2], 77);
  }
  // Halving a 0/200 column pattern averages each pair.
  DecodedImage stripes = fill(8, 2, 0, 0, 0);
  for (std::uint32_t x = 1; x < 8; x += 2)
    for (std::uint32_t y = 0; y < 2; ++y) stripes.pixels[(y * 8 + x) * 3] = 200;
  const auto half = quality_internal::resize_rgb_triangle(stripes, 4, 1);
  for (std::size_t x = 1; x < 3; ++x) EXPECT_NEAR(half.pixels[x * 3], 100, 1) << x;
}

}  // namespace
}  // namespace vorpix
