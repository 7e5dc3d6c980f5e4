/*
 * Turns an RGB photo into a colour signature of 432 floats: hue, saturation and value histograms
 * of 16 bins for each cell of a 3 x 3 grid, scaled to unit length. The OpenCV route is tried
 * first; when it yields nothing, a route with its own resize and HSV arithmetic takes over. Both
 * supply a bin lookup per pixel to GridHistogram, which counts and scales, so the values come in
 * the same order.
 */
#include "backend/quality/color_histogram.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/quality/color_histogram_internal.h"
#include "backend/quality/opencv_call.h"

namespace vorpix {

namespace quality_internal {

namespace {

constexpr std::uint32_t kBox = 384;
constexpr std::uint32_t kMinSide = 16;
// The bin formulas below also contain a literal 16 (p[1] / 16, 16.0f), so changing this alone
// would leave them out of step.
constexpr int kBins = 16;

// Bins of one 3 x 3 grid over an image, filled pixel by pixel.
class GridHistogram {
 public:
  GridHistogram(std::size_t width, std::size_t height) : width_(width), height_(height) {}

  // Calls bins(x, y) -> {hue, saturation, value} bin for every pixel, cell by cell.
  template <class BinsOf>
  std::optional<std::vector<float>> build(BinsOf bins_of) const {
    std::vector<float> out;
    out.reserve(kColorHistogramSize);
    for (std::size_t c = 0; c < 3; ++c) {
      // Integer bounds share out every row once even when the height is no multiple of 3: 100 rows
      // give 0-33, 33-66 and 66-100, each end excluded. Below 3 rows some cells are empty and keep
      // their zeros.
      const std::size_t y0 = c * height_ / 3;
      const std::size_t y1 = (c + 1) * height_ / 3;
      for (std::size_t j = 0; j < 3; ++j) {
        const std::size_t x0 = j * width_ / 3;
        const std::size_t x1 = (j + 1) * width_ / 3;
        std::array<std::array<float, kBins>, 3> hist{};
        for (std::size_t y = y0; y < y1; ++y) {
          for (std::size_t x = x0; x < x1; ++x) {
            const std::array<int, 3> b = bins_of(x, y);
            for (int k = 0; k < 3; ++k) hist[k][b[k]] += 1.0f;
          }
        }
        for (auto& h : hist) {
          float sum = 0.0f;
          for (float v : h) sum += v;
          if (sum > 0.0f) {
            for (float& v : h) v /= sum;
          }
          out.insert(out.end(), h.begin(), h.end());
        }
      }
    }
    // Each filled histogram sums to 1 by now, so cell size has no weight. A single-coloured photo
    // with no empty cell has 27 ones, a norm of about 5.196, and ends with 27 values of about
    // 0.192.
    double norm_sq = 0.0;
    for (float v : out) norm_sq += static_cast<double>(v) * v;
    const double norm = std::sqrt(norm_sq);
    if (norm < 1e-8) return std::nullopt;
    for (float& v : out) v = static_cast<float>(v / norm);
    return out;
  }

 private:
  std::size_t width_;
  std::size_t height_;
};

}  // namespace

std::optional<std::vector<float>> color_histogram_opencv(const DecodedImage& image) {
  if (image.width < kMinSide || image.height < kMinSide) return std::nullopt;
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    return std::nullopt;
  }
  auto hsv = opencv_call([&] {
    // A view of the photo: the resize and the conversion only read it.
    cv::Mat rgb = cv::Mat(1, static_cast<int>(image.pixels.size()), CV_8UC1,
                          const_cast<std::uint8_t*>(image.pixels.data()))
                      .reshape(3, static_cast<int>(image.height));
    const std::uint32_t longer = std::max(image.width, image.height);
    if (longer > kBox) {
      const double f = static_cast<double>(kBox) / longer;
      // Rounded down but never to 0, which cv::resize refuses: 4000 x 20 has f = 0.096, and 20 *
      // 0.096 = 1.92 becomes 1.
      const int w = std::max(static_cast<int>(std::floor(image.width * f)), 1);
      const int h = std::max(static_cast<int>(std::floor(image.height * f)), 1);
      cv::Mat reduced;
      cv::resize(rgb, reduced, cv::Size(w, h), 0.0, 0.0, cv::INTER_AREA);
      rgb = reduced;
    }
    cv::Mat out;
    cv::cvtColor(rgb, out, cv::COLOR_RGB2HSV, 0);
    return out;
  });
  if (!hsv || hsv->type() != CV_8UC3) return std::nullopt;
  const cv::Mat& m = *hsv;
  GridHistogram grid(static_cast<std::size_t>(m.cols), static_cast<std::size_t>(m.rows));
  return grid.build([&m](std::size_t x, std::size_t y) -> std::array<int, 3> {
    const cv::Vec3b p = m.at<cv::Vec3b>(static_cast<int>(y), static_cast<int>(x));
    // 8-bit OpenCV hue runs from 0 to 179 (degrees halved), hence the 180: blue is 120 and falls
    // in bin 10. Saturation and value reach 255, and 255 / 16 is 15.
    return {std::min(kBins * p[0] / 180, kBins - 1), p[1] / 16, p[2] / 16};
  });
}

// Resizes in two passes with triangle weights, first across and then down, keeping doubles in
// between so that rounding happens once. The caller must supply three bytes per pixel; a zero side
// in source or target gives a zero-filled result.
DecodedImage resize_rgb_triangle(const DecodedImage& image, std::uint32_t width,
                                 std::uint32_t height) {
  DecodedImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3, 0)};
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return out;

  // Per output position: the contributing source range and its weights.
  struct Taps {
    std::size_t first = 0;
    std::vector<double> weights;
  };
  auto taps_for = [](std::uint32_t in, std::uint32_t outn) {
    std::vector<Taps> taps(outn);
    const double scale = static_cast<double>(in) / outn;
    // Shrinking 4 pixels to 2 gives scale 2 and support 2. Output 0 is centred at 1.0 and takes
    // sources 0 to 2 with weights 0.75, 0.75 and 0.25, which divide to 3/7, 3/7 and 1/7.
    const double support = std::max(1.0, scale);  // widened when shrinking
    for (std::uint32_t i = 0; i < outn; ++i) {
      const double centre = (i + 0.5) * scale;
      const auto lo = static_cast<std::ptrdiff_t>(std::floor(centre - support));
      const auto hi = static_cast<std::ptrdiff_t>(std::ceil(centre + support));
      const std::size_t first = static_cast<std::size_t>(std::max<std::ptrdiff_t>(lo, 0));
      const std::size_t last = static_cast<std::size_t>(std::min<std::ptrdiff_t>(hi, in));
      Taps t;
      t.first = first;
      double sum = 0.0;
      for (std::size_t s = first; s < last; ++s) {
        const double d = std::abs((static_cast<double>(s) + 0.5 - centre) / support);
        const double w = std::max(0.0, 1.0 - d);
        t.weights.push_back(w);
        sum += w;
      }
      if (sum <= 0.0) {
        // Cannot happen for a support of at least one pixel; keep the nearest.
        t.first = std::min<std::size_t>(static_cast<std::size_t>(centre), in - 1);
        t.weights.assign(1, 1.0);
        sum = 1.0;
      }
      // Dividing by the sum makes up for the taps cut off at the image edges, which would
      // otherwise come out darker.
      for (double& w : t.weights) w /= sum;
      taps[i] = std::move(t);
    }
    return taps;
  };
  const auto tx = taps_for(image.width, width);
  const auto ty = taps_for(image.height, height);

  std::vector<double> rows(static_cast<std::size_t>(width) * image.height * 3);
  for (std::size_t y = 0; y < image.height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        double acc = 0.0;
        for (std::size_t k = 0; k < tx[x].weights.size(); ++k) {
          acc += tx[x].weights[k] * image.pixels[(y * image.width + tx[x].first + k) * 3 + c];
        }
        rows[(y * width + x) * 3 + c] = acc;
      }
    }
  }
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        double acc = 0.0;
        for (std::size_t k = 0; k < ty[y].weights.size(); ++k) {
          acc += ty[y].weights[k] * rows[((ty[y].first + k) * width + x) * 3 + c];
        }
        out.pixels[(y * width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(std::round(acc), 0.0, 255.0));
      }
    }
  }
  return out;
}

std::optional<std::vector<float>> color_histogram_direct(const DecodedImage& image) {
  if (image.width == 0 || image.height == 0) return std::nullopt;
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    return std::nullopt;
  }
  // Fits the longer side to 384, enlarging small photos too, unlike the OpenCV route: 10 x 10
  // becomes 384 x 384 and passes the size check below, while 4000 x 20 becomes 384 x 2 and does
  // not.
  const double scale =
      std::min(static_cast<double>(kBox) / image.width, static_cast<double>(kBox) / image.height);
  const auto w = static_cast<std::uint32_t>(std::max(std::round(image.width * scale), 1.0));
  const auto h = static_cast<std::uint32_t>(std::max(std::round(image.height * scale), 1.0));
  const DecodedImage fitted =
      (w == image.width && h == image.height) ? image : resize_rgb_triangle(image, w, h);
  if (fitted.width < kMinSide || fitted.height < kMinSide) return std::nullopt;

  GridHistogram grid(fitted.width, fitted.height);
  return grid.build([&fitted](std::size_t x, std::size_t y) -> std::array<int, 3> {
    const std::size_t i = (y * fitted.width + x) * 3;
    const float r = fitted.pixels[i] / 255.0f;
    const float g = fitted.pixels[i + 1] / 255.0f;
    const float b = fitted.pixels[i + 2] / 255.0f;
    const float mx = std::max({r, g, b});
    const float mn = std::min({r, g, b});
    const float d = mx - mn;
    float hue = 0.0f;
    // Grey keeps hue 0. Magenta (1, 0, 1) takes the red branch through the tie: -60, then 300
    // after the correction below, so bin 13, the same as hue 150 in the OpenCV route.
    if (d != 0.0f) {
      if (r == mx) {
        hue = 60.0f * std::fmod((g - b) / d, 6.0f);  // a remainder, sign of the dividend
      } else if (g == mx) {
        hue = 60.0f * ((b - r) / d + 2.0f);
      } else {
        hue = 60.0f * ((r - g) / d + 4.0f);
      }
    }
    if (hue < 0.0f) hue += 360.0f;
    const int hue_bin =
        std::min(static_cast<int>(std::floor(hue * 0.5f / 180.0f * 16.0f)), kBins - 1);
    // Black would divide by zero here; full saturation gives exactly 16 and needs the cap to land
    // in bin 15, as does full brightness.
    const int sat_bin =
        mx == 0.0f ? 0 : std::min(static_cast<int>(std::floor(d / mx * 16.0f)), kBins - 1);
    const int val_bin = std::min(static_cast<int>(std::floor(mx * 16.0f)), kBins - 1);
    return {hue_bin, sat_bin, val_bin};
  });
}

}  // namespace quality_internal

// Empty only when both routes refuse, as for a photo with a zero side or a buffer of the wrong
// length.
std::optional<std::vector<float>> compute_color_histogram(const DecodedImage& image) {
  if (auto main = quality_internal::color_histogram_opencv(image)) return main;
  return quality_internal::color_histogram_direct(image);
}

}  // namespace vorpix
