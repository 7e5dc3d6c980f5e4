// The measure families, each on images made to show one behaviour.
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "backend/quality/fast_measures_internal.h"
#include "backend/quality/measure_helpers.h"

namespace vorpix::quality_internal {
namespace {

GrayImageF64 filled(std::uint32_t w, std::uint32_t h, double v) {
  return GrayImageF64(w, h, v);
}

template <class F>
GrayImageF64 make(std::uint32_t w, std::uint32_t h, F f) {
  GrayImageF64 img(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) img.at(x, y) = f(x, y);
  return img;
}

GrayImageF64 noise_image(std::uint32_t w, std::uint32_t h, unsigned seed, double mean = 128.0,
                         double sigma = 40.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> dist(mean, sigma);
  return make(w, h, [&](auto, auto) { return std::clamp(std::round(dist(rng)), 0.0, 255.0); });
}

// ---------------------------------------------------------------- exposure

TEST(Exposure, ClippingLimitsAreInclusive) {
  GrayImageF64 img(4, 1);
  img.data = {8.0, 9.0, 246.0, 247.0};
  const ExposureStats s = exposure_stats(img);
  EXPECT_DOUBLE_EQ(s.underexposed_ratio, 0.25);
  EXPECT_DOUBLE_EQ(s.overexposed_ratio, 0.25);
}

TEST(Exposure, HalfBlackHalfWhite) {
  const auto img = make(20, 10, [](auto x, auto) { return x < 10 ? 0.0 : 255.0; });
  const ExposureStats s = exposure_stats(img);
  EXPECT_DOUBLE_EQ(s.entropy, 1.0);
  EXPECT_DOUBLE_EQ(s.brightness_mean, 127.5);
  EXPECT_DOUBLE_EQ(s.brightness_std, 127.5);
  EXPECT_DOUBLE_EQ(s.underexposed_ratio, 0.5);
  EXPECT_DOUBLE_EQ(s.overexposed_ratio, 0.5);
}

TEST(Exposure, EveryLevelOnceGivesEightBits) {
  const auto img = make(16, 16, [](auto x, auto y) { return static_cast<double>(y * 16 + x); });
  EXPECT_NEAR(exposure_stats(img).entropy, 8.0, 1e-12);
}

TEST(Exposure, UniformImage) {
  const auto img = filled(30, 20, 77.0);
  const ExposureStats s = exposure_stats(img);
  EXPECT_EQ(s.brightness_std, 0.0);
  EXPECT_EQ(s.entropy, 0.0);
  EXPECT_EQ(tonal_range(img), 0.0);
}

TEST(Exposure, LeftThirdBlackFillsOneColumnOfZones) {
  const auto img = make(30, 30, [](auto x, auto) { return x < 10 ? 0.0 : 128.0; });
  EXPECT_NEAR(exposure_stats(img).underexposed_ratio, 1.0 / 3.0, 1e-12);
  const ZoneMaxima z = zone_maxima(img);
  EXPECT_EQ(z.underexposed, 1.0);
  EXPECT_EQ(z.overexposed, 0.0);
}

TEST(Exposure, ZonesNeedNinePixelsEachWay) {
  const auto black = filled(8, 40, 0.0);
  EXPECT_EQ(exposure_stats(black).underexposed_ratio, 1.0);
  EXPECT_EQ(zone_maxima(black).underexposed, 0.0);
  EXPECT_EQ(zone_maxima(filled(40, 8, 255.0)).overexposed, 0.0);
  EXPECT_EQ(zone_maxima(filled(9, 9, 255.0)).overexposed, 1.0);
}

TEST(Exposure, TonalRangeIndices) {
  // N = 100: lo = 5, hi = 94 (the upper index is taken from N - 1).
  const auto hundred =
      make(10, 10, [](auto x, auto y) { return static_cast<double>(99 - (y * 10 + x)); });
  EXPECT_EQ(tonal_range(hundred), 89.0);
  // N = 1000: lo = 50, hi = floor(999 * 0.95) = 949.
  const auto thousand =
      make(100, 10, [](auto x, auto y) { return static_cast<double>((y * 100 + x) % 1000) / 4.0; });
  EXPECT_EQ(tonal_range(thousand), (949 - 50) / 4.0);
  EXPECT_FALSE(tonal_range(filled(9, 11, 3.0)).has_value());
  // Shuffled noise against a full sort.
  const auto noisy = noise_image(37, 23, 8);
  std::vector<double> sorted = noisy.data;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(tonal_range(noisy), sorted[(37 * 23 - 1) * 95 / 100] - sorted[37 * 23 * 5 / 100]);
}

// --------------------------------------------------------------- sharpness

TEST(Sharpness, TinyAndFlatImagesScoreZero) {
  for (const auto& img : {filled(2, 2, 100.0), filled(1, 1, 100.0), filled(80, 60, 90.0)}) {
    EXPECT_EQ(blur_score(img), 0.0);
    EXPECT_EQ(gradient_energy(img), 0.0);
    EXPECT_FALSE(edge_width(img, to_gray8(img)).has_value());
  }
  EXPECT_EQ(blur_combined(0.0, 0.0, 0.0, std::nullopt), 0.0);
}

TEST(Sharpness, BlurScoreTakesTheCentreWhenItIsSharper) {
  // Texture only inside the central 60%: the whole-image variance is diluted
  // by the flat border, the central part's is not.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> dist(0, 255);
  const auto img = make(50, 50, [&](auto x, auto y) {
    return (x >= 14 && x < 36 && y >= 14 && y < 36) ? dist(rng) : 128.0;
  });
  GrayImageF64 centre(30, 30);
  for (std::uint32_t y = 0; y < 30; ++y)
    for (std::uint32_t x = 0; x < 30; ++x) centre.at(x, y) = img.at(x + 10, y + 10);
  EXPECT_GT(laplacian_variance(centre), laplacian_variance(img));
  EXPECT_DOUBLE_EQ(blur_score(img), laplacian_variance(centre));
}

TEST(Sharpness, GradientEnergyOfARamp) {
  // Central differences without halving: gx = 2 * 3, gy = 2 * 2.
  const auto ramp = make(20, 15, [](auto x, auto y) { return 3.0 * x + 2.0 * y; });
  EXPECT_DOUBLE_EQ(gradient_energy(ramp), 36.0 + 16.0);
}

TEST(EdgeWidth, StepProfiles) {
  struct Case {
    const char* name;
    double left, right;
    double expected;
  };
  // Falling steps let both walks run their 11 steps through the flat
  // stretches; a rising step stops one walk at once.
  const Case cases[] = {{"falling", 200.0, 50.0, 22.0}, {"rising", 50.0, 200.0, 11.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto img = make(40, 64, [&](auto x, auto) { return x < 20 ? c.left : c.right; });
    const auto width = edge_width(img, to_gray8(img));
    ASSERT_TRUE(width.has_value());
    EXPECT_DOUBLE_EQ(*width, c.expected);
  }
  // Widths of 10 or more score 0 in blur_combined, 3 or less score 1.
  EXPECT_DOUBLE_EQ(blur_combined(0.0, 0.0, 0.0, 22.0), 0.0);
  EXPECT_DOUBLE_EQ(blur_combined(0.0, 0.0, 0.0, 3.0), 0.25);
}

TEST(EdgeWidth, CountThresholds) {
  // Rows of a falling step; positions in column 20 measure 22, positions in
  // column 1 (inside the first three columns) are never measured.
  const auto img = make(40, 100, [](auto x, auto) { return x < 20 ? 200.0 : 50.0; });
  auto positions = [](std::size_t measured, std::size_t edge_only) {
    std::vector<std::size_t> p;
    for (std::size_t r = 0; r < measured; ++r) p.push_back(r * 40 + 20);
    for (std::size_t r = 0; r < edge_only; ++r) p.push_back((50 + r) * 40 + 1);
    return p;
  };
  struct Case {
    std::size_t measured, unmeasured;
    bool present;
  };
  const Case cases[] = {
      {49, 0, false}, {29, 21, false}, {30, 20, true}, {20, 40, false}, {0, 60, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.measured << " measured, " << c.unmeasured << " unmeasured");
    const auto width = edge_width_from_edges(img, positions(c.measured, c.unmeasured));
    ASSERT_EQ(width.has_value(), c.present);
    if (width) {
      EXPECT_DOUBLE_EQ(*width, 22.0);
    }
  }
  // Last three columns are skipped as well.
  std::vector<std::size_t> right_edge;
  for (std::size_t r = 0; r < 60; ++r) right_edge.push_back(r * 40 + 37);
  EXPECT_FALSE(edge_width_from_edges(img, right_edge).has_value());
}

TEST(BlurCombined, ScoreLimits) {
  EXPECT_EQ(blur_combined(900.0, 2000.0, 0.4, std::nullopt), 1.0);
  EXPECT_LT(blur_combined(899.0, 2000.0, 0.4, std::nullopt), 1.0);
  EXPECT_EQ(blur_combined(1e9, 1e9, 5.0, 1.0), 1.0);
  // Negative inputs count as 0.
  EXPECT_EQ(blur_combined(-5.0, -5.0, -1.0, std::nullopt), 0.0);
}

// ---------------------------------------------------------------- spectrum

TEST(Spectrum, SmallAndFlatImagesGiveZero) {
  for (const auto& img :
       {noise_image(15, 100, 1), noise_image(100, 15, 2), filled(64, 64, 100.0)}) {
    const SpectrumMeasures s = spectrum_measures(img);
    EXPECT_EQ(s.highfreq_ratio, 0.0);
    EXPECT_EQ(s.motion_anisotropy, 0.0);
  }
}

TEST(Spectrum, HorizontalStripesAreOneDirection) {
  const auto stripes = make(256, 256, [](auto, auto y) { return (y % 8) < 4 ? 200.0 : 40.0; });
  EXPECT_GT(spectrum_measures(stripes).motion_anisotropy, 0.95);
  // A sine of the same period has no harmonics: all its energy sits at
  // radius 32, inside 0.3 * 128, so almost none counts as high.
  const auto sine = make(256, 256, [](auto, auto y) {
    return 128.0 + 100.0 * std::sin(2.0 * std::numbers::pi * y / 8.0);
  });
  const SpectrumMeasures s = spectrum_measures(sine);
  EXPECT_GT(s.motion_anisotropy, 0.95);
  EXPECT_LT(s.highfreq_ratio, 0.05);
}

TEST(Spectrum, MotionBlurRaisesAnisotropyAndLowersHighFrequencies) {
  // One noise field, sharp and smeared horizontally over 9 pixels, measured on
  // an odd, non-power-of-two side.
  const auto sharp = noise_image(201, 201, 7);
  cv::Mat src(201, 201, CV_64F, const_cast<double*>(sharp.data.data()));
  cv::Mat smeared;
  cv::blur(src, smeared, cv::Size(9, 1), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
  GrayImageF64 blurred(201, 201);
  std::copy(smeared.ptr<double>(0), smeared.ptr<double>(0) + 201 * 201, blurred.data.begin());

  const SpectrumMeasures a = spectrum_measures(sharp);
  const SpectrumMeasures b = spectrum_measures(blurred);
  EXPECT_LT(a.motion_anisotropy, 0.3);
  EXPECT_GT(b.motion_anisotropy, 0.8);
  EXPECT_LT(b.highfreq_ratio, a.highfreq_ratio);

  // An even blur keeps the directions balanced but removes the fine detail.
  cv::Mat even;
  cv::GaussianBlur(src, even, cv::Size(0, 0), 2.0);
  GrayImageF64 soft(201, 201);
  std::copy(even.ptr<double>(0), even.ptr<double>(0) + 201 * 201, soft.data.begin());
  const SpectrumMeasures c = spectrum_measures(soft);
  EXPECT_LT(c.motion_anisotropy, 0.5);
  EXPECT_LT(c.highfreq_ratio, a.highfreq_ratio / 2);
}

TEST(Spectrum, LargePatchIsReducedTo256) {
  // Vertical stripes of period 16 across a 768 x 512 image: the 512 square is
  // reduced to 256, period 8, and still one direction.
  const auto stripes = make(768, 512, [](auto x, auto) { return (x % 16) < 8 ? 220.0 : 30.0; });
  EXPECT_GT(spectrum_measures(stripes).motion_anisotropy, 0.95);
}

// ---------------------------------------------------------------- saliency

TEST(Saliency, FallbackFiltersMatchOpenCv) {
  const auto img = noise_image(64, 64, 11, 0.0, 3.0);
  auto box = box3_opencv(img);
  ASSERT_TRUE(box.has_value()) << box.error();
  const auto box_own = box3_direct(img);
  auto gauss = gaussian9_opencv(img);
  ASSERT_TRUE(gauss.has_value()) << gauss.error();
  const auto gauss_own = gaussian9_direct(img);
  for (std::size_t i = 0; i < img.size(); ++i) {
    // OpenCV filters in 32-bit floats.
    ASSERT_NEAR(box->data[i], box_own.data[i], 1e-4) << i;
    ASSERT_NEAR(gauss->data[i], gauss_own.data[i], 1e-4) << i;
  }
}

GrayImageF64 bright_square_scene(std::uint32_t w, std::uint32_t h) {
  return make(w, h, [&](auto x, auto y) {
    const bool inside = x >= w / 3 && x < w / 2 && y >= h / 3 && y < h / 2;
    return inside ? 230.0 : 60.0 + (x + y) % 3;
  });
}

TEST(Saliency, SizeGates) {
  EXPECT_FALSE(saliency_map(noise_image(100, 7, 1)).has_value());

  const auto small = bright_square_scene(20, 20);
  const auto map = saliency_map(small);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->width, 20u);
  EXPECT_EQ(map->height, 20u);
  const SalientMap sorted(*map);
  EXPECT_FALSE(focus_ratio(small, sorted).has_value());  // needs 32 x 32
  const double c = composition(sorted);
  EXPECT_GE(c, 0.0);
  EXPECT_LE(c, 1.0);
}

TEST(Saliency, MapIsNormalisedAndFindsTheSubject) {
  const auto scene = bright_square_scene(300, 200);
  const auto map = saliency_map(scene);
  ASSERT_TRUE(map.has_value());
  const auto [lo, hi] = std::minmax_element(map->data.begin(), map->data.end());
  EXPECT_DOUBLE_EQ(*lo, 0.0);
  EXPECT_DOUBLE_EQ(*hi, 1.0);
  // The square (x 100..149, y 66..99) draws more attention than a far corner.
  double inside = 0.0, corner = 0.0;
  for (std::uint32_t y = 70; y < 95; ++y)
    for (std::uint32_t x = 105; x < 145; ++x) inside += map->at(x, y);
  for (std::uint32_t y = 170; y < 195; ++y)
    for (std::uint32_t x = 255; x < 295; ++x) corner += map->at(x, y);
  EXPECT_GT(inside, 3 * corner);
}

TEST(Saliency, FocusRatioSeparatesSharpSubjectFromSharpBackground) {
  // Same layout twice: a textured subject on a textured background, with the
  // blur on the background in one and on the subject in the other.
  const auto texture = noise_image(256, 256, 21, 128.0, 50.0);
  cv::Mat tex(256, 256, CV_64F, const_cast<double*>(texture.data.data()));
  cv::Mat soft;
  cv::GaussianBlur(tex, soft, cv::Size(0, 0), 4.0);
  auto compose = [&](bool sharp_subject) {
    return make(256, 256, [&](auto x, auto y) {
      const bool subject = x >= 96 && x < 160 && y >= 96 && y < 160;
      const bool sharp = subject == sharp_subject;
      return sharp ? texture.at(x, y) : soft.at<double>(static_cast<int>(y), static_cast<int>(x));
    });
  };
  const auto good = compose(true);
  const auto bad = compose(false);
  const auto good_map = saliency_map(good);
  const auto bad_map = saliency_map(bad);
  ASSERT_TRUE(good_map && bad_map);
  const auto fr_good = focus_ratio(good, SalientMap(*good_map));
  const auto fr_bad = focus_ratio(bad, SalientMap(*bad_map));
  ASSERT_TRUE(fr_good && fr_bad);
  EXPECT_GT(*fr_good, 5.0 * *fr_bad);
  const auto ss = salient_sharpness(good, SalientMap(*good_map));
  ASSERT_TRUE(ss.has_value());
  EXPECT_GT(*ss, 0.0);
}

TEST(Composition, SubjectOnAThirdsPointScoresOne) {
  // 41 x 41 ones centred on (30, 30) of a 91 x 91 map: centroid exactly at
  // (1/3, 1/3), 20.3% of the pixels salient (area score 1), none within the
  // 4-pixel margins.
  const auto map = make(91, 91, [](auto x, auto y) {
    return (x >= 10 && x <= 50 && y >= 10 && y <= 50) ? 1.0 : 0.0;
  });
  EXPECT_NEAR(composition(SalientMap(map)), 1.0, 1e-7);
}

TEST(Composition, HalfTouchingTheBorderScoresPointOne) {
  // Eight rows: the margin floor(8 * 0.05) = 0 becomes 2. The salient block
  // covers rows 0..3 (half of it in rows 0..1) and columns 20..379 of 400
  // (margin 20): b = 0.5, border score 0.1; area 0.45, score 1.
  const auto map =
      make(400, 8, [](auto x, auto y) { return (y < 4 && x >= 20 && x < 380) ? 1.0 : 0.0; });
  const double cy = 1.5 / 7.0;
  const double cx = 199.5 / 399.0;
  const double d =
      std::sqrt((cy - 1.0 / 3.0) * (cy - 1.0 / 3.0) + (cx - 1.0 / 3.0) * (cx - 1.0 / 3.0));
  const double expected = 0.3 * 1.0 + 0.5 * (1.0 - d / 0.35) + 0.1;
  EXPECT_NEAR(composition(SalientMap(map)), expected, 1e-6);
}

TEST(Composition, AreaScoreFallsForHugeSubjects) {
  // 77.5% salient: area score 0.5. The same map with a border-free subject of
  // 20% differs only in area and border terms.
  const auto huge = make(20, 20, [](auto x, auto y) { return (y * 20 + x) < 310 ? 1.0 : 0.0; });
  const double c = composition(SalientMap(huge));
  // Border: every salient pixel in rows 0..1 or columns 0..1 / 18..19 touches.
  std::size_t touching = 0;
  for (std::uint32_t i = 0; i < 310; ++i) {
    const auto x = i % 20, y = i / 20;
    if (y < 2 || y >= 18 || x < 2 || x >= 18) ++touching;
  }
  const double b = touching / (310.0 + 1e-6);
  const double border = b < 0.25 ? 0.2 : std::max(1.0 - 2.0 * (b - 0.25), 0.0) * 0.2;
  double sy = 0.0, sx = 0.0;
  for (std::uint32_t i = 0; i < 310; ++i) {
    sy += i / 20;
    sx += i % 20;
  }
  const double cy = sy / (310.0 + 1e-8) / 19.0, cx = sx / (310.0 + 1e-8) / 19.0;
  double dist = std::sqrt((cy - 0.5) * (cy - 0.5) + (cx - 0.5) * (cx - 0.5));
  for (double a : {1.0 / 3.0, 2.0 / 3.0})
    for (double bb : {1.0 / 3.0, 2.0 / 3.0})
      dist = std::min(dist, std::sqrt((cy - a) * (cy - a) + (cx - bb) * (cx - bb)));
  const double placement = std::max(1.0 - dist / 0.35, 0.0);
  EXPECT_NEAR(c, 0.3 * 0.5 + 0.5 * placement + border, 1e-6);
}

// ------------------------------------------------------------ horizon tilt

LineSegment at_angle(double degrees, double length) {
  const double r = degrees * std::numbers::pi / 180.0;
  return {0, 0, static_cast<int>(std::lround(length * std::cos(r))),
          static_cast<int>(std::lround(length * std::sin(r)))};
}

TEST(HorizonTilt, SegmentTable) {
  // Lengths scaled up so that whole-pixel endpoints keep the angles to 0.001 deg.
  const std::vector<LineSegment> six = {at_angle(0.5, 30000), at_angle(1, 30000),
                                        at_angle(2, 60000),   at_angle(10, 28000),
                                        at_angle(20, 28000),  at_angle(30, 28000)};
  EXPECT_NEAR(*tilt_from_segments(six, 40), 0.75, 1e-3);

  const std::vector<LineSegment> nearly_vertical = {at_angle(93, 50000)};
  EXPECT_NEAR(*tilt_from_segments(nearly_vertical, 40), 3.0, 1e-3);

  const std::vector<LineSegment> folded = {{0, 0, -1000, -1000}};
  EXPECT_NEAR(*tilt_from_segments(folded, 40), 45.0, 1e-9);

  const std::vector<LineSegment> too_short = {{0, 0, 30, 0}, {5, 5, 5, 44}};
  EXPECT_FALSE(tilt_from_segments(too_short, 40).has_value());
  EXPECT_FALSE(tilt_from_segments({}, 40).has_value());
}

TEST(HorizonTilt, OnlyTheFirst200LinesCount) {
  std::vector<LineSegment> lines(200, at_angle(10, 100000));
  // Longer and perfectly level, but past the cut.
  lines.insert(lines.end(), 50, LineSegment{0, 0, 500000, 0});
  EXPECT_NEAR(*tilt_from_segments(lines, 40), 10.0, 1e-3);
}

TEST(HorizonTilt, DetectsATiltedHorizon) {
  // Sky above, ground below, the boundary falling 3 degrees left to right.
  const std::uint32_t w = 600, h = 400;
  const double slope = std::tan(3.0 * std::numbers::pi / 180.0);
  std::vector<std::uint8_t> img(w * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) img[y * w + x] = y < 180 + slope * x ? 210 : 50;
  const auto tilt = horizon_tilt(img, w, h);
  ASSERT_TRUE(tilt.has_value());
  EXPECT_NEAR(*tilt, 3.0, 0.5);

  std::vector<std::uint8_t> small(64 * 63, 0);
  for (std::size_t i = 0; i < small.size(); ++i) small[i] = (i / 64) < 30 ? 200 : 20;
  EXPECT_FALSE(horizon_tilt(small, 64, 63).has_value());
}

// ------------------------------------------------------------------ noise

TEST(NoiseRatio, GaussianNoiseOfKnownSigma) {
  // Independent samples of spread s: neighbour differences are N(0, 2 s^2),
  // their absolute values spread s * sqrt(2) * sqrt(1 - 2 / pi).
  std::mt19937 rng(9);
  std::normal_distribution<double> dist(128.0, 10.0);
  std::vector<std::uint8_t> img(384 * 384);
  for (auto& v : img) v = static_cast<std::uint8_t>(std::clamp(std::round(dist(rng)), 0.0, 255.0));
  const auto ratio = noise_ratio_of(img, 384, 384);
  ASSERT_TRUE(ratio.has_value());
  EXPECT_NEAR(*ratio, std::sqrt(2.0) * std::sqrt(1.0 - 2.0 / std::numbers::pi), 0.02);
}

TEST(NoiseRatio, FlatAndTinyImages) {
  const std::vector<std::uint8_t> flat(20 * 20, 90);
  EXPECT_EQ(noise_ratio_of(flat, 20, 20), 0.0);
  const std::vector<std::uint8_t> thin(384 * 7, 90);
  EXPECT_FALSE(noise_ratio_of(thin, 384, 7).has_value());
}

// ------------------------------------------------------------- colour cast

std::vector<std::uint8_t> rgb_fill(std::uint32_t w, std::uint32_t h,
                                   std::array<std::uint8_t, 3> c) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < px.size(); i += 3) {
    px[i] = c[0];
    px[i + 1] = c[1];
    px[i + 2] = c[2];
  }
  return px;
}

TEST(ColorCast, PureColoursAndGates) {
  EXPECT_NEAR(*color_cast_distance(rgb_fill(50, 40, {255, 0, 0}), 50, 40),
              std::sqrt(170.0 * 170.0 + 85.0 * 85.0 + 85.0 * 85.0), 1e-9);
  EXPECT_EQ(*color_cast_distance(rgb_fill(50, 40, {90, 90, 90}), 50, 40), 0.0);
  EXPECT_FALSE(color_cast_distance(rgb_fill(15, 200, {255, 0, 0}), 15, 200).has_value());
}

TEST(ColorCast, LargePhotosAreSampledOnASparseGrid) {
  // 2048 x 1365: step 279 on both axes. Only the sampled pixels are red; a
  // denser reading would see an almost grey photo.
  const std::uint32_t w = 2048, h = 1365;
  auto px = rgb_fill(w, h, {128, 128, 128});
  for (std::uint32_t y = 0; y < h; y += 279)
    for (std::uint32_t x = 0; x < w; x += 279) {
      const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
      px[i] = 255;
      px[i + 1] = 0;
      px[i + 2] = 0;
    }
  EXPECT_NEAR(*color_cast_distance(px, w, h), 208.2, 0.05);
}

}  // namespace
}  // namespace vorpix::quality_internal
