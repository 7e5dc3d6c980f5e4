/*
 * Measures from the Fourier spectrum how much fine detail a grey image holds and how unevenly that
 * detail is spread over directions. spectrum_measures cuts the central square, shrinks it if it is
 * large and hands it to spectrum_of_patch, which transforms it and sums magnitudes by distance and
 * angle from the centre.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "backend/quality/fast_measures_internal.h"
#include "backend/quality/measure_helpers.h"

namespace vorpix::quality_internal {

namespace {
constexpr std::uint32_t kMaxPatch = 256;  // bounds the transform's cost
constexpr int kDirections = 12;           // sectors of 15 degrees
}  // namespace

SpectrumMeasures spectrum_of_patch(const GrayImageF64& patch) {
  SpectrumMeasures out;
  const std::size_t n = patch.width;
  // Only a square patch is measured; other input returns the default measures.
  if (n == 0 || patch.height != n) return out;

  double mean = 0.0;
  for (double v : patch.data) mean += v;
  mean /= static_cast<double>(patch.size());

  std::vector<double> hann(n, 1.0);
  // A single sample keeps the weight 1, since the formula would divide by n - 1 = 0.
  if (n > 1) {
    for (std::size_t i = 0; i < n; ++i) {
      hann[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                     static_cast<double>(n - 1));
    }
  }
  std::vector<std::complex<double>> z(n * n);
  for (std::size_t y = 0; y < n; ++y) {
    for (std::size_t x = 0; x < n; ++x) {
      // The mean goes before the window is applied; otherwise the window would spread the image's
      // brightness into the lowest frequencies.
      z[y * n + x] = {(patch.at(x, y) - mean) * hann[y] * hann[x], 0.0};
    }
  }
  fft2d(z, n, n, FftDirection::forward);

  // Shifted magnitudes: zero frequency at (n/2, n/2), itself cleared.
  const std::size_t half = n / 2;
  std::vector<double> mag(n * n);
  for (std::size_t y = 0; y < n; ++y) {
    for (std::size_t x = 0; x < n; ++x) {
      mag[y * n + x] = std::abs(z[((y + half) % n) * n + (x + half) % n]);
    }
  }
  mag[half * n + half] = 0.0;

  // For odd n the centre lies half a pixel past the zero frequency.
  const double c = static_cast<double>(n) * 0.5;
  // Starting above zero makes the ratio 0 for a flat patch instead of 0 / 0.
  double total = 1e-8;
  double high = 0.0;
  std::array<double, kDirections> bin_sum{};
  std::array<double, kDirections> bin_count{};
  bin_count.fill(1e-6);
  std::size_t ring = 0;
  for (std::size_t y = 0; y < n; ++y) {
    for (std::size_t x = 0; x < n; ++x) {
      const double m = mag[y * n + x];
      const double dx = static_cast<double>(x) - c;
      const double dy = static_cast<double>(y) - c;
      const double r = std::sqrt(dx * dx + dy * dy);
      total += m;
      if (r > 0.3 * c) high += m;
      // The ring leaves out the lowest and the highest frequencies: for n = 256, c is 128 and
      // radii between 12.8 and 64 count.
      if (r > 0.1 * c && r < 0.5 * c) {
        double a = std::atan2(dy, dx);
        // Opposite directions carry equal magnitudes in a real image's spectrum, so half a turn is
        // enough: -50 degrees becomes 130 and falls in sector 8. An angle of exactly pi would give
        // index 12, which the min brings back to 11.
        if (a < 0.0) a += std::numbers::pi;
        const int k = std::min(static_cast<int>(std::floor(a / std::numbers::pi * kDirections)),
                               kDirections - 1);
        bin_sum[k] += m;
        bin_count[k] += 1.0;
        ++ring;
      }
    }
  }
  out.highfreq_ratio = high / total;
  if (ring >= 50) {
    double mmax = -1.0;
    double mmin = 0.0;
    for (int k = 0; k < kDirections; ++k) {
      const double mk = bin_sum[k] / bin_count[k];
      if (k == 0 || mk > mmax) mmax = mk;
      if (k == 0 || mk < mmin) mmin = mk;
    }
    // 0 when the sectors are equal, near 1 when one is almost empty; sector means of 8 and 2 give
    // 0.75.
    out.motion_anisotropy = (mmax - mmin) / (mmax + 1e-8);
  }
  return out;
}

SpectrumMeasures spectrum_measures(const GrayImageF64& g) {
  if (g.width < 16 || g.height < 16) return {};
  const std::uint32_t s = std::min(g.width, g.height);
  // A 400 x 300 image gives s = 300, x0 = 50 and y0 = 0.
  const std::size_t y0 = (g.height - s) / 2;
  const std::size_t x0 = (g.width - s) / 2;
  GrayImageF64 patch(s, s);
  for (std::size_t y = 0; y < s; ++y) {
    for (std::size_t x = 0; x < s; ++x) patch.at(x, y) = g.at(x0 + x, y0 + y);
  }
  if (s > kMaxPatch) {
    patch = resize_gray_f64(patch, kMaxPatch, kMaxPatch, ResizeInterpolation::area);
  }
  return spectrum_of_patch(patch);
}

}  // namespace vorpix::quality_internal
