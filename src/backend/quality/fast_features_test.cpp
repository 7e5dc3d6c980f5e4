// compute_fast_features end to end: which measures exist at which size, a
// uniform photo, and the blur series on a photo-like picture.
#include "backend/quality/fast_features.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// POSIX leaves declaring environ to the program. make_photo hands it to posix_spawn so that the
// script runs with this process's environment, PATH included.
extern char** environ;

namespace vorpix {
namespace {

DecodedImage from_mat(const cv::Mat& bgr) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  DecodedImage img{static_cast<std::uint32_t>(rgb.cols), static_cast<std::uint32_t>(rgb.rows), {}};
  // Copying one run of bytes is right only for a matrix without row padding, which a newly
  // allocated cvtColor result is. total() counts pixels, hence the factor 3.
  img.pixels.assign(rgb.data, rgb.data + rgb.total() * 3);
  return img;
}

// Textured noise with hard-edged shapes and long straight lines, so that
// every measure whose size gate opens has something to measure.
DecodedImage scene(std::uint32_t w, std::uint32_t h, unsigned seed = 1) {
  cv::Mat m(static_cast<int>(h), static_cast<int>(w), CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::NORMAL, cv::Scalar(120, 110, 100), cv::Scalar(25, 25, 25));
  cv::rectangle(m, cv::Point(w / 5, h / 4), cv::Point(w / 2, h * 3 / 4), cv::Scalar(240, 230, 220),
                cv::FILLED);
  cv::circle(m, cv::Point(w * 3 / 4, h / 3), std::max(1, static_cast<int>(h / 8)),
             cv::Scalar(20, 30, 200), cv::FILLED);
  // Black lies below the limit of 8 and the block ends well inside the top-left third, so that
  // zone reports underexposure once the image has 9 pixels a side.
  cv::rectangle(m, cv::Point(0, 0), cv::Point(w / 8, h / 8), cv::Scalar(0, 0, 0), cv::FILLED);
  // The line falls by h / 50 over the whole width, which gives the tilt measure something nearly
  // level: at 600 x 400 it runs from row 240 to row 248, about 0.8 degrees.
  cv::line(m, cv::Point(0, h * 6 / 10), cv::Point(w - 1, h * 6 / 10 + h / 50),
           cv::Scalar(10, 10, 10), 3);
  return from_mat(m);
}

DecodedImage uniform(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  return DecodedImage{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, v)};
}

// One sample is enough for the mean but too few for the size gates: the plain numbers stay 0 and
// the optional measures stay empty.
TEST(FastFeatures, OnePixelPhoto) {
  const QualityMetrics m = compute_fast_features(uniform(1, 1, 200), 1234);
  EXPECT_EQ(m.width, 1u);
  EXPECT_EQ(m.height, 1u);
  EXPECT_EQ(m.file_size, 1234u);
  EXPECT_EQ(m.blur_score, 0.0);
  EXPECT_EQ(m.motion_anisotropy, 0.0);
  EXPECT_EQ(m.max_zone_underexposed_ratio, 0.0);
  EXPECT_EQ(m.max_zone_overexposed_ratio, 0.0);
  EXPECT_DOUBLE_EQ(m.brightness_mean, 200.0);
  for (const auto& opt : {m.tonal_range, m.noise_ratio, m.color_cast_distance, m.edge_width_pix,
                          m.salient_sharpness, m.focus_ratio, m.composition, m.horizon_tilt_deg}) {
    EXPECT_FALSE(opt.has_value());
  }
}

TEST(FastFeatures, SizeGates) {
  // The flags name the measures that must be present. The edge and zone gates see the fitted copy,
  // while colour cast reads the photo's own pixels: 2000 x 30 loses noise because 6 rows are under
  // 8, yet keeps its cast because 30 rows pass the limit of 16.
  struct Case {
    std::uint32_t w, h;
    bool spectrum, edge, composition, salient, focus, zones, tilt, noise, cast, tonal;
  };
  // clang-format off
  const Case cases[] = {
      //  w     h    spect edge  comp  sal   focus zones tilt  noise cast  tonal
      {100,    8,   false,false,true, false,false,false,false,false,false,true},
      {100,   12,   false,false,true, false,false,true, false,false,false,true},
      { 15,  200,   false,false,true, false,false,true, false,false,false,true},
      // Fitted to 768 x 12 for the measures and 384 x 6 for noise.
      {2000,  30,   false,false,true, false,false,true, false,false,true, true},
      // Salient sharpness needs 100 interior pixels in the top fifth: 18 x 18
      // interior pixels hold only about 65.
      { 20,   20,   true, true, true, false,false,true, false,true, true, true},
      { 64,   63,   true, true, true, true, true, true, false,true, true, true},
      {600,  400,   true, true, true, true, true, true, true, true, true, true},
      {2000,1000,   true, true, true, true, true, true, true, true, true, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const QualityMetrics m = compute_fast_features(scene(c.w, c.h), 99);
    EXPECT_EQ(m.width, c.w);
    EXPECT_EQ(m.height, c.h);
    if (c.spectrum) {
      EXPECT_GT(m.motion_anisotropy, 0.0);
    } else {
      EXPECT_EQ(m.motion_anisotropy, 0.0);
    }
    EXPECT_EQ(m.edge_width_pix.has_value(), c.edge);
    EXPECT_EQ(m.composition.has_value(), c.composition);
    EXPECT_EQ(m.salient_sharpness.has_value(), c.salient);
    EXPECT_EQ(m.focus_ratio.has_value(), c.focus);
    // The black corner block fills part of the top-left zone.
    EXPECT_EQ(m.max_zone_underexposed_ratio > 0.0, c.zones);
    EXPECT_EQ(m.horizon_tilt_deg.has_value(), c.tilt);
    EXPECT_EQ(m.noise_ratio.has_value(), c.noise);
    EXPECT_EQ(m.color_cast_distance.has_value(), c.cast);
    EXPECT_EQ(m.tonal_range.has_value(), c.tonal);
    EXPECT_GT(m.blur_score, 0.0);
    EXPECT_EQ(m.contrast_score, m.brightness_std);
  }
}

TEST(FastFeatures, UniformGreyPhoto) {
  const QualityMetrics m = compute_fast_features(uniform(300, 200, 128), 10);
  EXPECT_EQ(m.brightness_mean, 128.0);
  EXPECT_EQ(m.brightness_std, 0.0);
  EXPECT_EQ(m.contrast_score, 0.0);
  EXPECT_EQ(m.entropy, 0.0);
  EXPECT_EQ(m.blur_score, 0.0);
  EXPECT_EQ(m.blur_combined, 0.0);
  // Comparing an optional with 0.0 fails when it is empty, so these three lines also prove that
  // the measures were taken. A grey spread under 1 gives a noise ratio of 0 by rule, with no
  // division.
  EXPECT_EQ(m.noise_ratio, 0.0);
  EXPECT_EQ(m.tonal_range, 0.0);
  EXPECT_EQ(m.color_cast_distance, 0.0);
  // Flat grey has no edge pixels, so both are absent although 300 x 200 passes their size gates.
  EXPECT_FALSE(m.edge_width_pix.has_value());
  EXPECT_FALSE(m.horizon_tilt_deg.has_value());
}

TEST(FastFeatures, InconsistentBufferIsMeasuredAsEmpty) {
  // The size calls for 400 x 300 x 3 = 360000 bytes and only 10 are there. The measures then run
  // on an empty grey image, while width still reports the stated size.
  DecodedImage broken{400, 300, std::vector<std::uint8_t>(10, 0)};
  const QualityMetrics m = compute_fast_features(broken, 5);
  EXPECT_EQ(m.width, 400u);
  EXPECT_FALSE(m.noise_ratio.has_value());
  EXPECT_FALSE(m.color_cast_distance.has_value());
}

// Runs the script through /bin/sh and returns the output path, which the caller must delete. An
// empty path means that the shell did not start, was killed or returned a non-zero status.
std::filesystem::path make_photo(std::uint32_t w, std::uint32_t h) {
  const char* src = std::getenv("VORPIX_SOURCE_DIR");
  const std::filesystem::path root = src ? src : ".";
  const auto script = root / "src/backend/quality/testdata/make_photo.sh";
  // The process id keeps test processes running side by side from overwriting each other's photo.
  const auto out = std::filesystem::temp_directory_path() /
                   ("vorpix_quality_photo_" + std::to_string(::getpid()) + ".jpg");
  // argv stores bare pointers into these strings, so they need names that live until posix_spawn
  // has returned.
  const std::string script_s = script.string(), out_s = out.string(), w_s = std::to_string(w),
                    h_s = std::to_string(h);
  char* argv[] = {const_cast<char*>("/bin/sh"),     const_cast<char*>(script_s.c_str()),
                  const_cast<char*>(out_s.c_str()), const_cast<char*>(w_s.c_str()),
                  const_cast<char*>(h_s.c_str()),   nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return {};
  int status = 0;
  // posix_spawn returns while the script may still be running; without the wait the photo could be
  // read half written.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return out;
}

TEST(FastFeatures, BlurSeriesOnAPhoto) {
  const auto path = make_photo(800, 600);
  ASSERT_FALSE(path.empty()) << "could not make the test photo with ImageMagick";
  const cv::Mat photo = cv::imread(path.string(), cv::IMREAD_COLOR);
  std::filesystem::remove(path);
  ASSERT_FALSE(photo.empty());

  double last_blur = 0.0, last_edge = 0.0, last_combined = 0.0;
  // The first round, sigma 0, has nothing to compare with and only records its values. Each later
  // round must differ strictly from the one before, so a measure that stops reacting to blur
  // fails.
  for (double sigma : {0.0, 0.8, 1.5, 2.2, 3.0}) {
    SCOPED_TRACE(testing::Message() << "sigma " << sigma);
    cv::Mat blurred = photo;
    if (sigma > 0.0) cv::GaussianBlur(photo, blurred, cv::Size(0, 0), sigma);
    const QualityMetrics m = compute_fast_features(from_mat(blurred), 1);
    ASSERT_TRUE(m.edge_width_pix.has_value());
    if (sigma > 0.0) {
      EXPECT_LT(m.blur_score, last_blur);
      EXPECT_GT(*m.edge_width_pix, last_edge);
      EXPECT_LT(m.blur_combined, last_combined);
    }
    last_blur = m.blur_score;
    last_edge = *m.edge_width_pix;
    last_combined = m.blur_combined;
  }
}

}  // namespace
}  // namespace vorpix
