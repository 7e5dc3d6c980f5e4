/*
 * Finds which parts of a grey image stand out, by the spectral residual method, and scores the
 * image from them. saliency_map shrinks the image to a small square, keeps what is unusual in its
 * log spectrum, and brings the result back to the image's size, scaled to 0..1. SalientMap adds
 * two percentile thresholds with which the scoring functions pick pixels, so the map and the image
 * given to them must have the same size. Each OpenCV filter has a plain loop beside it that takes
 * over when OpenCV gives no usable matrix.
 */
#include <algorithm>
#include <cmath>
#include <complex>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/quality/fast_measures_internal.h"
#include "backend/quality/measure_helpers.h"
#include "backend/quality/measure_helpers_internal.h"
#include "backend/quality/opencv_call.h"
#include "error/propagate.h"

namespace vorpix::quality_internal {

namespace {

constexpr std::uint32_t kSide = 64;  // the map is computed at 64 x 64 whatever the photo

// Mirror without repeating the edge sample (OpenCV's BORDER_REFLECT_101).
std::size_t reflect101(std::ptrdiff_t t, std::size_t n) {
  const auto last = static_cast<std::ptrdiff_t>(n) - 1;
  // With a single sample the loop below would flip the sign of a nonzero t forever.
  if (n == 1) return 0;
  // One reflection is not enough when the side is shorter than the filter's reach: with n = 2, t =
  // -4 goes to 4, -2, 2 and then 0. With n = 64, -1 gives 1 and 64 gives 62.
  while (t < 0 || t > last) {
    if (t < 0) t = -t;
    if (t > last) t = 2 * last - t;
  }
  return static_cast<std::size_t>(t);
}

std::array<double, 9> gaussian9_kernel() {
  std::array<double, 9> k{};
  double sum = 0.0;
  for (int i = 0; i < 9; ++i) {
    // 12.5 is 2 * 2.5 * 2.5, from the sigma that gaussian9_opencv passes; change the two together
    // or the fallback blurs differently.
    k[i] = std::exp(-static_cast<double>((i - 4) * (i - 4)) / 12.5);
    sum += k[i];
  }
  for (double& v : k) v /= sum;
  return k;
}

}  // namespace

std::expected<GrayImageF64, std::string> box3_opencv(const GrayImageF64& in) {
  const auto filter = [&] {
    const float ninth = 0.11111111f;
    float taps[9] = {ninth, ninth, ninth, ninth, ninth, ninth, ninth, ninth, ninth};
    cv::Mat kernel = cv::Mat(1, 9, CV_32FC1, taps).reshape(1, 3).clone();
    cv::Mat dst;
    cv::filter2D(to_float_mat(in), dst, -1, kernel, cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT_101);
    return dst;
  };
  VORPIX_ASSIGN_OR_RETURN(const cv::Mat filtered, opencv_call(filter));
  auto out = from_float_mat(filtered);
  // saliency_map combines the result with its input index by index, so a matrix of another size
  // counts as a failure and leads to box3_direct.
  if (!out || out->width != in.width || out->height != in.height) {
    return std::unexpected(std::string("box filter gave an unexpected matrix"));
  }
  return *out;
}

GrayImageF64 box3_direct(const GrayImageF64& in) {
  GrayImageF64 out(in.width, in.height);
  for (std::size_t y = 0; y < in.height; ++y) {
    for (std::size_t x = 0; x < in.width; ++x) {
      double sum = 0.0;
      for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
          // The casts keep the sum signed: at x = 0 the left neighbour must reach reflect101 as -1
          // instead of wrapping round.
          sum += in.at(reflect101(static_cast<std::ptrdiff_t>(x) + i, in.width),
                       reflect101(static_cast<std::ptrdiff_t>(y) + j, in.height));
        }
      }
      out.at(x, y) = sum / 9.0;
    }
  }
  return out;
}

std::expected<GrayImageF64, std::string> gaussian9_opencv(const GrayImageF64& in) {
  const auto blur = [&] {
    cv::Mat dst;
    cv::GaussianBlur(to_float_mat(in), dst, cv::Size(9, 9), 2.5, 2.5, cv::BORDER_REFLECT_101);
    return dst;
  };
  VORPIX_ASSIGN_OR_RETURN(const cv::Mat blurred, opencv_call(blur));
  auto out = from_float_mat(blurred);
  if (!out || out->width != in.width || out->height != in.height) {
    return std::unexpected(std::string("Gaussian blur gave an unexpected matrix"));
  }
  return *out;
}

// Blurs along the rows and then down the columns, 18 products per pixel instead of 81; the result
// is the same because a Gaussian separates. The second pass must read the finished rows, not the
// input.
GrayImageF64 gaussian9_direct(const GrayImageF64& in) {
  const auto k = gaussian9_kernel();
  GrayImageF64 rows(in.width, in.height);
  for (std::size_t y = 0; y < in.height; ++y) {
    for (std::size_t x = 0; x < in.width; ++x) {
      double sum = 0.0;
      for (int i = 0; i < 9; ++i) {
        sum += k[i] * in.at(reflect101(static_cast<std::ptrdiff_t>(x) + i - 4, in.width), y);
      }
      rows.at(x, y) = sum;
    }
  }
  GrayImageF64 out(in.width, in.height);
  for (std::size_t y = 0; y < in.height; ++y) {
    for (std::size_t x = 0; x < in.width; ++x) {
      double sum = 0.0;
      for (int i = 0; i < 9; ++i) {
        sum += k[i] * rows.at(x, reflect101(static_cast<std::ptrdiff_t>(y) + i - 4, in.height));
      }
      out.at(x, y) = sum;
    }
  }
  return out;
}

std::optional<GrayImageF64> saliency_map(const GrayImageF64& g) {
  if (g.width < 8 || g.height < 8) return std::nullopt;
  const GrayImageF64 small = resize_gray_f64(g, kSide, kSide, ResizeInterpolation::area);
  const std::size_t n = static_cast<std::size_t>(kSide) * kSide;

  std::vector<std::complex<double>> f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = {small.data[i], 0.0};
  fft2d(f, kSide, kSide, FftDirection::forward);

  GrayImageF64 log_amp(kSide, kSide);
  // The small term keeps the logarithm finite for a frequency with no amplitude.
  for (std::size_t i = 0; i < n; ++i) log_amp.data[i] = std::log(std::abs(f[i]) + 1e-8);
  auto smoothed_opencv = box3_opencv(log_amp);
  const GrayImageF64 smooth_log =
      smoothed_opencv ? std::move(*smoothed_opencv) : box3_direct(log_amp);

  // Keep the phase, replace the amplitude by the residual of its log.
  std::vector<std::complex<double>> residual(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double phase = std::atan2(f[i].imag(), f[i].real());
    // Subtracting logs divides the amplitude by its local average: a frequency level with its
    // neighbours gets 1, one whose log lies 0.7 above them gets about 2.
    const double amp = std::exp(log_amp.data[i] - smooth_log.data[i]);
    residual[i] = {amp * std::cos(phase), amp * std::sin(phase)};
  }
  fft2d(residual, kSide, kSide, FftDirection::inverse);
  GrayImageF64 raw(kSide, kSide);
  for (std::size_t i = 0; i < n; ++i) {
    // The stretch to 0..1 further down cancels any constant factor, but the 1e-8 limit on the
    // range does not, so this division affects which images are refused.
    const double re = residual[i].real() / static_cast<double>(n);
    const double im = residual[i].imag() / static_cast<double>(n);
    raw.data[i] = re * re + im * im;
  }
  auto blurred_opencv = gaussian9_opencv(raw);
  const GrayImageF64 blurred = blurred_opencv ? std::move(*blurred_opencv) : gaussian9_direct(raw);

  GrayImageF64 map = resize_gray_f64(blurred, g.width, g.height, ResizeInterpolation::linear);
  const auto [mn_it, mx_it] = std::minmax_element(map.data.begin(), map.data.end());
  const double mn = *mn_it;
  const double range = *mx_it - mn;
  // Written as a negation so that a NaN range is refused too, along with a map too flat to
  // stretch.
  if (!(range >= 1e-8)) return std::nullopt;
  double sum = 0.0;
  for (double& v : map.data) {
    v = (v - mn) / range;
    sum += v;
  }
  const double mean = sum / static_cast<double>(map.size());
  double sq = 0.0;
  for (double v : map.data) sq += (v - mean) * (v - mean);
  // A full range can come from a mere speck: a single 1 among 40,000 zeros deviates by only about
  // 0.005, and such a map says nothing about a subject.
  if (std::sqrt(sq / static_cast<double>(map.size())) < 0.01) return std::nullopt;
  return map;
}

SalientMap::SalientMap(const GrayImageF64& m) : map(m) {
  // The percentile helper works in place, so it gets a copy and the map's pixel order stays
  // intact.
  std::vector<double> values = m.data;
  t80 = percentile_linear_in_place(values, 0.8).value_or(0.0);
  t30 = percentile_linear_in_place(values, 0.3).value_or(0.0);
}

namespace {
// Four times the pixel minus its four neighbours: 0 on a flat area, 40 for a pixel 10 levels above
// its surroundings. The caller must stay one pixel inside the border, since x - 1 and y - 1 are
// unsigned.
double laplacian_at(const GrayImageF64& g, std::size_t x, std::size_t y) {
  return 4.0 * g.at(x, y) - g.at(x, y - 1) - g.at(x, y + 1) - g.at(x - 1, y) - g.at(x + 1, y);
}
constexpr std::size_t kMinRegionPixels = 100;
}  // namespace

std::optional<double> salient_sharpness(const GrayImageF64& g, const SalientMap& map) {
  if (g.width < 16 || g.height < 16) return std::nullopt;
  const double t80 = map.t80;
  std::vector<double> lap;
  for (std::size_t y = 1; y + 1 < g.height; ++y) {
    for (std::size_t x = 1; x + 1 < g.width; ++x) {
      if (map.map.at(x, y) >= t80) lap.push_back(laplacian_at(g, x, y));
    }
  }
  // An image that passes the size test can still fail here: 16 x 16 has 196 inner pixels, and a
  // fifth of them is about 39.
  if (lap.size() < kMinRegionPixels) return std::nullopt;
  return population_variance(lap);
}

std::optional<double> focus_ratio(const GrayImageF64& g, const SalientMap& map) {
  if (g.width < 32 || g.height < 32) return std::nullopt;
  const double t80 = map.t80;
  const double t30 = map.t30;
  std::vector<double> subject;
  std::vector<double> background;
  for (std::size_t y = 1; y + 1 < g.height; ++y) {
    for (std::size_t x = 1; x + 1 < g.width; ++x) {
      const double s = map.map.at(x, y);
      // The tests are not exclusive: when both thresholds are equal, a pixel at that value joins
      // both groups.
      const bool in_subject = s >= t80;
      const bool in_background = s <= t30;
      if (!in_subject && !in_background) continue;
      const double l = laplacian_at(g, x, y);
      if (in_subject) subject.push_back(l);
      if (in_background) background.push_back(l);
    }
  }
  if (subject.size() < kMinRegionPixels || background.size() < kMinRegionPixels) {
    return std::nullopt;
  }
  // Above 1 the subject has more fine detail than the background; the small term avoids dividing
  // by zero when the background is flat.
  return population_variance(subject) / (population_variance(background) + 1e-6);
}

// Adds three parts that reach 0.3, 0.5 and 0.2, so the score lies in 0..1: the size of the salient
// area, the position of its centre of mass, and how little of it lies at the frame's border.
double composition(const SalientMap& sm) {
  const GrayImageF64& m = sm.map;
  const std::size_t w = m.width;
  const std::size_t h = m.height;
  double mass = 0.0;
  double sy = 0.0;
  double sx = 0.0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const double s = m.at(x, y);
      mass += s;
      sy += static_cast<double>(y) * s;
      sx += static_cast<double>(x) * s;
    }
  }
  // Keeps the centroid defined for an all-zero map, where it becomes (0, 0).
  mass += 1e-8;
  const double cy = sy / mass / static_cast<double>(std::max<std::size_t>(h - 1, 1));
  const double cx = sx / mass / static_cast<double>(std::max<std::size_t>(w - 1, 1));

  constexpr double kThirds[2] = {1.0 / 3.0, 2.0 / 3.0};
  double best = std::sqrt((cy - 0.5) * (cy - 0.5) + (cx - 0.5) * (cx - 0.5));
  for (double a : kThirds) {
    for (double b : kThirds)
      best = std::min(best, std::sqrt((cy - a) * (cy - a) + (cx - b) * (cx - b)));
  }
  // The nearest of the image centre and the four thirds points counts: on such a point placement
  // is 1, at 0.175 from it 0.5, and from 0.35 on 0.
  const double placement = std::max(1.0 - best / 0.35, 0.0);

  const double t80 = sm.t80;
  std::size_t my = static_cast<std::size_t>(std::floor(static_cast<double>(h) * 0.05));
  std::size_t mx = static_cast<std::size_t>(std::floor(static_cast<double>(w) * 0.05));
  // The margin is a twentieth of the side but at least 2 pixels: 20 rows give 1, raised to 2, and
  // 100 rows give 5.
  if (my < 3) my = 2;
  if (mx < 3) mx = 2;
  std::size_t salient = 0;
  std::size_t touching = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (m.at(x, y) < t80) continue;
      ++salient;
      if (y < my || y + my >= h || x < mx || x + mx >= w) ++touching;
    }
  }
  const double f = static_cast<double>(salient) / static_cast<double>(w * h);
  double area = 1.0;
  // Full marks from 4% to 55% of the image; 2% gives 0.5, and so does 77.5%.
  if (f < 0.04) {
    area = f / 0.04;
  } else if (f > 0.55) {
    area = std::max(1.0 - (f - 0.55) / 0.45, 0.0);
  }
  const double b = static_cast<double>(touching) / (static_cast<double>(salient) + 1e-6);
  // Up to a quarter of the salient pixels may lie in the margin at no cost; half of them leave
  // 0.1, three quarters or more leave 0.
  const double border = b < 0.25 ? 0.2 : std::max(1.0 - 2.0 * (b - 0.25), 0.0) * 0.2;
  return 0.3 * area + 0.5 * placement + border;
}

}  // namespace vorpix::quality_internal
