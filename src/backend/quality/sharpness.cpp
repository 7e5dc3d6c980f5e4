/*
 * Measures how sharp a grey image is in several ways and merges them into one score. blur_score
 * and gradient_energy work on the levels directly, while edge_width takes 8-bit levels through
 * canny_edges and measures how many pixels each edge needs to fall from bright to dark. The edge
 * functions are split so that a caller holding an edge map or edge positions can enter later in
 * the chain. blur_combined takes the finished numbers, including a high-frequency ratio measured
 * elsewhere, and does without the edge width when there is none.
 */
#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/quality/fast_measures_internal.h"
#include "backend/quality/measure_helpers.h"
#include "backend/quality/opencv_call.h"
#include "error/propagate.h"

namespace vorpix::quality_internal {

// Takes the larger Laplacian variance of the whole image and of its central 60% per side, so a
// sharp subject in the middle is not marked down for a soft surround. With 100 rows the crop
// covers rows 20 to 79.
double blur_score(const GrayImageF64& g) {
  const double whole = laplacian_variance(g);
  const std::size_t w = g.width;
  const std::size_t h = g.height;
  const std::size_t ch = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(h * 0.6)));
  const std::size_t cw = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(w * 0.6)));
  const std::size_t y0 = (h > ch ? h - ch : 0) / 2;
  const std::size_t y1 = std::min(h, y0 + ch);
  const std::size_t x0 = (w > cw ? w - cw : 0) / 2;
  const std::size_t x1 = std::min(w, x0 + cw);
  GrayImageF64 centre(static_cast<std::uint32_t>(x1 > x0 ? x1 - x0 : 0),
                      static_cast<std::uint32_t>(y1 > y0 ? y1 - y0 : 0));
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t x = x0; x < x1; ++x) centre.at(x - x0, y - y0) = g.at(x, y);
  }
  return std::max(whole, laplacian_variance(centre));
}

// Averages the squared central differences over the inner pixels. The differences are not halved,
// so a ramp of 1 level per pixel gives 2 * 2 = 4; blur_combined's scale depends on that.
double gradient_energy(const GrayImageF64& g) {
  const std::size_t w = g.width;
  const std::size_t h = g.height;
  if (w < 3 || h < 3) return 0.0;
  double sum = 0.0;
  for (std::size_t y = 1; y + 1 < h; ++y) {
    for (std::size_t x = 1; x + 1 < w; ++x) {
      const double gx = g.at(x + 1, y) - g.at(x - 1, y);
      const double gy = g.at(x, y + 1) - g.at(x, y - 1);
      sum += gx * gx + gy * gy;
    }
  }
  return sum / static_cast<double>((w - 2) * (h - 2));
}

std::vector<std::uint8_t> to_gray8(const GrayImageF64& g) {
  std::vector<std::uint8_t> out(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    // Clamping comes before the cast because converting an out-of-range double to a byte is
    // undefined; 254.6 becomes 255 and -3 becomes 0.
    out[i] = static_cast<std::uint8_t>(std::clamp(std::round(g.data[i]), 0.0, 255.0));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> canny_edges(
    std::span<const std::uint8_t> gray8, std::uint32_t width, std::uint32_t height) {
  const auto canny = [&] {
    // A 1 x N byte matrix given the image's rows, then owned.
    cv::Mat src =
        cv::Mat(1, static_cast<int>(gray8.size()), CV_8UC1, const_cast<std::uint8_t*>(gray8.data()))
            .reshape(1, static_cast<int>(height))
            .clone();
    cv::Mat edges;
    // 50 and 150 are the hysteresis limits: a gradient above 150 starts an edge, one between them
    // only continues an edge. They assume levels of 0..255.
    cv::Canny(src, edges, 50.0, 150.0, 3, false);
    return edges;
  };
  VORPIX_ASSIGN_OR_RETURN(const cv::Mat map, opencv_call(canny));
  // The bytes are copied out below as one run, which needs a continuous matrix. The total also
  // catches a gray8 whose length does not match width * height.
  if (map.type() != CV_8UC1 || !map.isContinuous() ||
      map.total() != static_cast<std::size_t>(width) * height) {
    return std::unexpected(std::string("edge map is not a continuous 8-bit matrix"));
  }
  const std::uint8_t* bytes = map.ptr<std::uint8_t>(0);
  return std::vector<std::uint8_t>(bytes, bytes + map.total());
}

std::optional<double> edge_width_from_edges(const GrayImageF64& g,
                                            std::span<const std::size_t> edge_positions) {
  constexpr std::size_t kMinEdgePixels = 50;
  constexpr std::size_t kMinWidths = 30;
  constexpr int kMaxSteps = 11;
  if (edge_positions.size() < kMinEdgePixels) return std::nullopt;
  const std::size_t w = g.width;
  // It also keeps the unsigned w - 4 in the loop from wrapping.
  if (w < 7) return std::nullopt;  // no column satisfies 3 <= x <= w - 4
  std::vector<double> widths;
  for (std::size_t pos : edge_positions) {
    const std::size_t r = pos / w;
    const std::size_t x = pos % w;
    if (x < 3 || x > w - 4) continue;
    // Both walks follow a profile falling from left to right; equal
    // neighbours continue, so flat stretches count, and neither walk reaches
    // the first or last column.
    std::size_t l = x;
    for (int steps = 0; l > 1 && steps < kMaxSteps && g.at(l - 1, r) >= g.at(l, r); ++steps) --l;
    // In a row 10 20 90 80 50 30 30 40 40 with the edge at x = 4, the left walk stops at 2 and the
    // right walk at 6, giving a width of 4. Where the levels strictly rise through x, neither walk
    // moves and the pixel adds no width. Each walk ends after 11 steps, so no width exceeds 22.
    std::size_t q = x;
    for (int steps = 0; q + 1 <= w - 2 && steps < kMaxSteps && g.at(q, r) >= g.at(q + 1, r);
         ++steps) {
      ++q;
    }
    const std::size_t width = q - l;
    if (width > 0) widths.push_back(static_cast<double>(width));
  }
  if (widths.size() < kMinWidths) return std::nullopt;
  double sum = 0.0;
  for (double v : widths) sum += v;
  return sum / static_cast<double>(widths.size());
}

std::optional<double> edge_width_from_map(const GrayImageF64& g,
                                          std::span<const std::uint8_t> edge_map) {
  // Equal sizes guarantee that each index collected below is a valid pixel of g.
  if (g.width < 16 || g.height < 16 || edge_map.size() != g.size()) return std::nullopt;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < edge_map.size(); ++i) {
    if (edge_map[i] != 0) positions.push_back(i);
  }
  return edge_width_from_edges(g, positions);
}

std::optional<double> edge_width(const GrayImageF64& g, std::span<const std::uint8_t> gray8) {
  if (g.width < 16 || g.height < 16) return std::nullopt;
  auto edges = canny_edges(gray8, g.width, g.height);
  if (!edges) return std::nullopt;
  return edge_width_from_map(g, *edges);
}

double blur_combined(double blur_score, double gradient_energy, double highfreq_ratio,
                     std::optional<double> edge_width_pix) {
  constexpr double kLn901 = 6.803505257608338;   // Laplacian variance 900 scores 1
  constexpr double kLn2001 = 7.601402334583733;  // gradient energy 2000 scores 1
  const double s1 = std::min(std::log(1.0 + std::max(blur_score, 0.0)) / kLn901, 1.0);
  const double s2 = std::min(std::log(1.0 + std::max(gradient_energy, 0.0)) / kLn2001, 1.0);
  const double s3 = std::min(std::max(highfreq_ratio, 0.0) / 0.4, 1.0);
  // A missing width is left out of the mean, not counted as 0: three scores of 0.6 stay 0.6
  // instead of dropping to 0.45.
  if (!edge_width_pix) return (s1 + s2 + s3) / 3.0;
  // Narrow edges score high: 3 pixels or less give 1, 6.5 give 0.5, 10 or more give 0.
  const double s4 = std::clamp((10.0 - *edge_width_pix) / 7.0, 0.0, 1.0);
  return (s1 + s2 + s3 + s4) / 4.0;
}

}  // namespace vorpix::quality_internal
