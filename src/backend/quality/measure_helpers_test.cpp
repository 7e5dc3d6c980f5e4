/*
 * Checks the numeric helpers against values worked out by hand, against a plain reference
 * computation, or against a second way of getting the same result. The Laplacian, percentile and
 * bilinear cases use small inputs whose answers can be traced on paper. The resize and Fourier
 * cases also reach into quality_internal, so that the OpenCV path and its replacement can each be
 * run by itself and compared. Random inputs come from fixed seeds, which keeps a failure
 * repeatable.
 */
#include "backend/quality/measure_helpers.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "backend/quality/measure_helpers_internal.h"

namespace vorpix {
namespace {

// Whole grey levels from 0 to 255, held as doubles; the same seed gives the same picture on each
// run.
GrayImageF64 random_image(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(0.0, 255.0);
  GrayImageF64 img(w, h);
  for (double& v : img.data) v = std::round(dist(rng));
  return img;
}

// The 5-point stencil needs a neighbour on each side, so a side of 2 or less leaves no interior
// pixel and nothing to average. The empty image must take the same way out instead of dividing by
// a count of zero.
TEST(LaplacianVariance, ThinImagesGiveZero) {
  EXPECT_EQ(laplacian_variance(GrayImageF64(2, 50, 7.0)), 0.0);
  EXPECT_EQ(laplacian_variance(GrayImageF64(50, 2, 7.0)), 0.0);
  EXPECT_EQ(laplacian_variance(GrayImageF64(0, 0)), 0.0);
}

TEST(LaplacianVariance, SingleImpulseMatchesHandComputation) {
  // A 5x5 zero image with one bright pixel in the middle: the 9 interior
  // Laplacians are 4*100 at the centre, -100 at its four neighbours, 0 at
  // the four corners of the interior.
  GrayImageF64 img(5, 5, 0.0);
  img.at(2, 2) = 100.0;
  const double mean = (400.0 - 4 * 100.0) / 9.0;  // 0
  // The nine Laplacians sum to zero, so this is the mean square alone: (160000 + 40000) / 9, about
  // 22222.2. Dividing by 9 and not 8 is what makes it the population variance.
  const double var = (400.0 * 400.0 + 4 * 100.0 * 100.0) / 9.0 - mean * mean;
  EXPECT_DOUBLE_EQ(laplacian_variance(img), var);
}

// On a plane the left and right neighbours average to the centre, and so do the upper and lower
// ones, so each interior Laplacian cancels to zero whatever the slopes are.
TEST(LaplacianVariance, LinearRampHasNone) {
  GrayImageF64 img(20, 10);
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 0; x < 20; ++x) img.at(x, y) = 3.0 * x + 2.0 * y;
  EXPECT_NEAR(laplacian_variance(img), 0.0, 1e-12);
}

TEST(PercentileLinear, Cases) {
  struct Case {
    std::vector<double> values;
    double q;
    std::optional<double> expected;
  };
  // The position is p = q * (n - 1) in the ascending list. A whole p picks one element, as in the
  // last row with 0.3 * 10 = 3; otherwise the two neighbours are blended by the fraction of p. The
  // unsorted inputs show that the caller need not sort.
  const Case cases[] = {
      {{}, 0.5, std::nullopt},
      {{7.0}, 0.8, 7.0},
      {{4.0, 1.0, 3.0, 2.0}, 0.0, 1.0},
      {{4.0, 1.0, 3.0, 2.0}, 1.0, 4.0},
      {{4.0, 1.0, 3.0, 2.0}, 0.5, 2.5},                 // p = 1.5
      {{10.0, 0.0, 5.0}, 0.8, 8.0},                     // p = 1.6: 0.4 * 5 + 0.6 * 10
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0.3, 4.0},  // p = 3 exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.values.size() << " q=" << c.q);
    const auto got = percentile_linear(c.values, c.q);
    // Stops here on a mismatch, because the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected);
    }
  }
}

TEST(PercentileLinear, SelectionAgreesWithAFullSort) {
  // Several quantiles taken in turn from one reordered list, with many ties,
  // against interpolation over a sorted copy.
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> level(0, 20);
  for (std::size_t n : {1u, 2u, 3u, 10u, 101u, 1000u}) {
    std::vector<double> values(n);
    // Only 21 levels exist, so the longer lists are full of ties. Quarters are exact in binary,
    // which adds no rounding of its own.
    for (double& v : values) v = level(rng) / 4.0;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // Deliberately not in ascending order: each call gets the list as the previous one left it, so
    // a selection that relied on an earlier arrangement, or lost an element, would show up in a
    // later quantile.
    for (double q : {0.8, 0.3, 0.05, 0.95, 0.5, 0.0, 1.0}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " q=" << q);
      const double p = q * static_cast<double>(n - 1);
      const auto lo = static_cast<std::size_t>(std::floor(p));
      const auto hi = static_cast<std::size_t>(std::ceil(p));
      const double expected =
          lo == hi ? sorted[lo] : (1.0 - (p - lo)) * sorted[lo] + (p - lo) * sorted[hi];
      EXPECT_EQ(percentile_linear_in_place(values, q), expected);
    }
  }
}

TEST(ResizeBilinear, ZeroSourceAndSameSize) {
  const GrayImageF64 zero = resize_bilinear_f64(GrayImageF64(0, 5), 4, 3);
  EXPECT_EQ(zero.width, 4u);
  EXPECT_EQ(zero.height, 3u);
  for (double v : zero.data) EXPECT_EQ(v, 0.0);

  const GrayImageF64 img = random_image(7, 5, 1);
  EXPECT_EQ(resize_bilinear_f64(img, 7, 5).data, img.data);
}

TEST(ResizeBilinear, HalvingAveragesPairs) {
  // Shrinking by two puts every sample between two source samples.
  GrayImageF64 img(4, 1);
  img.data = {0.0, 10.0, 20.0, 40.0};
  // The first output sample sits at 0.5 * 2 - 0.5 = 0.5, halfway between 0 and 10. The second sits
  // at 1.5 * 2 - 0.5 = 2.5, halfway between 20 and 40.
  const GrayImageF64 out = resize_bilinear_f64(img, 2, 1);
  EXPECT_DOUBLE_EQ(out.data[0], 5.0);
  EXPECT_DOUBLE_EQ(out.data[1], 30.0);
}

TEST(ResizeBilinear, EnlargingExtrapolatesAtTheFirstColumn) {
  // sx = 0.25 * 2 - 0.5 = -0.25 at the first output column: fx is used as it
  // is, so the value runs past the first sample along the ramp.
  GrayImageF64 img(2, 1);
  img.data = {0.0, 100.0};
  const GrayImageF64 out = resize_bilinear_f64(img, 4, 1);
  EXPECT_DOUBLE_EQ(out.data[0], -25.0);
  EXPECT_DOUBLE_EQ(out.data[1], 25.0);
  EXPECT_DOUBLE_EQ(out.data[2], 75.0);
  // At the other end sx = 3.5 * 0.5 - 0.5 = 1.25, beyond the last sample, yet the value stays at
  // 100 and does not run on to 125. The two ends are treated differently, and both results are
  // pinned here.
  EXPECT_DOUBLE_EQ(out.data[3], 100.0);
}

TEST(ResizeGrayF64, FallbackAgreesWithOpenCvLinearInTheInterior) {
  const GrayImageF64 img = random_image(64, 64, 2);
  // The OpenCV path is called directly: through resize_gray_f64 a failure would be replaced by the
  // very function it is compared with.
  auto cv_out =
      quality_internal::resize_gray_f64_opencv(img, 150, 110, ResizeInterpolation::linear);
  ASSERT_TRUE(cv_out.has_value()) << cv_out.error();
  const GrayImageF64 own = resize_bilinear_f64(img, 150, 110);
  // OpenCV clamps the interpolation weight at the first row and column and
  // rounds its weights to float; away from them both are the same filter.
  for (std::uint32_t y = 2; y + 2 < 110; ++y)
    for (std::uint32_t x = 2; x + 2 < 150; ++x)
      ASSERT_NEAR(cv_out->at(x, y), own.at(x, y), 0.05) << x << "," << y;
}

TEST(ResizeGrayF64, AreaReductionOfBlocksIsTheirMean) {
  GrayImageF64 img(4, 4);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x)
      img.at(x, y) = (x < 2 ? 10.0 : 30.0) + (y < 2 ? 0.0 : 100.0);
  // Each output pixel covers one uniform 2x2 block, so its mean is the block's own level: 10 or 30
  // from the column half, plus 100 in the lower half. The tolerance below leaves room for the
  // 32-bit float samples.
  const GrayImageF64 out = resize_gray_f64(img, 2, 2, ResizeInterpolation::area);
  ASSERT_EQ(out.width, 2u);
  EXPECT_NEAR(out.at(0, 0), 10.0, 1e-5);
  EXPECT_NEAR(out.at(1, 0), 30.0, 1e-5);
  EXPECT_NEAR(out.at(0, 1), 110.0, 1e-5);
  EXPECT_NEAR(out.at(1, 1), 130.0, 1e-5);
}

// The textbook definition, kept apart from the code under test.
std::vector<std::complex<double>> naive_dft2(const std::vector<std::complex<double>>& in,
                                             std::size_t n, std::size_t m, double sign) {
  std::vector<std::complex<double>> out(n * m);
  for (std::size_t v = 0; v < m; ++v)
    for (std::size_t u = 0; u < n; ++u) {
      std::complex<double> acc = 0.0;
      for (std::size_t y = 0; y < m; ++y)
        for (std::size_t x = 0; x < n; ++x) {
          // The products are converted to double before dividing; integer division would drop the
          // fraction of a turn that carries the phase. The sign is -1 for forward and 1 for
          // inverse, and no scale is applied.
          const double a = sign * 2.0 * std::numbers::pi *
                           (static_cast<double>(u * x) / n + static_cast<double>(v * y) / m);
          acc += in[y * n + x] * std::polar(1.0, a);
        }
      out[v * n + u] = acc;
    }
  return out;
}

TEST(Fft2d, MatchesNaiveDftOnOddAndPrimeSizes) {
  // Pairs of row length and number of rows. The first two have a side of 1, which reduces the
  // transform to a single row or column, and the unequal sides would expose swapped dimensions.
  const std::pair<std::size_t, std::size_t> shapes[] = {{5, 1},   {1, 7},   {3, 5},
                                                        {13, 11}, {17, 17}, {9, 15}};
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (auto [n, m] : shapes) {
    for (auto dir : {FftDirection::forward, FftDirection::inverse}) {
      SCOPED_TRACE(testing::Message()
                   << n << "x" << m << (dir == FftDirection::forward ? " fwd" : " inv"));
      std::vector<std::complex<double>> buf(n * m);
      for (auto& c : buf) c = {dist(rng), dist(rng)};
      const auto expected = naive_dft2(buf, n, m, dir == FftDirection::forward ? -1.0 : 1.0);
      // Both functions overwrite their buffer, so each gets its own copy of the input. fft2d is
      // checked as callers see it, whichever path answers, and dft_direct separately, since it
      // would otherwise run only when OpenCV fails.
      auto via_opencv = buf;
      fft2d(via_opencv, n, m, dir);
      auto direct = buf;
      quality_internal::dft_direct(direct, n, m, dir);
      for (std::size_t i = 0; i < buf.size(); ++i) {
        ASSERT_NEAR(std::abs(via_opencv[i] - expected[i]), 0.0, 1e-9) << i;
        ASSERT_NEAR(std::abs(direct[i] - expected[i]), 0.0, 1e-9) << i;
      }
    }
  }
}

TEST(Fft2d, RoundTripIsUnscaled) {
  std::vector<std::complex<double>> buf(21 * 10);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = {static_cast<double>(i % 7), 0.5};
  const auto original = buf;
  fft2d(buf, 21, 10, FftDirection::forward);
  fft2d(buf, 21, 10, FftDirection::inverse);
  // Neither direction divides by the element count, so forward then inverse multiplies each value
  // by 21 * 10 = 210. A caller that wants its input back has to divide by that itself.
  for (std::size_t i = 0; i < buf.size(); ++i) {
    ASSERT_NEAR(std::abs(buf[i] - original[i] * 210.0), 0.0, 1e-9);
  }
}

}  // namespace
}  // namespace vorpix
