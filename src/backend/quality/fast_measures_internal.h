#pragma once
// The measure families behind compute_fast_features, one function per
// measure, reachable by the quality code and its tests. Each takes the
// working image G (and, where OpenCV needs bytes, its 8-bit copy) and obeys
// its own size gate, answering nothing or 0 below it as its doc line says.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/quality/gray_image_f64.h"

namespace vorpix::quality_internal {

// --- exposure, contrast, entropy and tone -------------------------------

struct ExposureStats {
  double brightness_mean = 0.0;
  double brightness_std = 0.0;
  double underexposed_ratio = 0.0;  // samples <= 8
  double overexposed_ratio = 0.0;   // samples >= 247
  double entropy = 0.0;             // bits
};

ExposureStats exposure_stats(const GrayImageF64& g);

struct ZoneMaxima {
  double underexposed = 0.0;
  double overexposed = 0.0;
};
/// Worst clipped fractions of a 3 x 3 grid; both 0 below 9 x 9 pixels.
ZoneMaxima zone_maxima(const GrayImageF64& g);

/// 95th minus 5th percentile grey level; nothing below 100 samples.
std::optional<double> tonal_range(const GrayImageF64& g);

// --- sharpness, blur and edge width -------------------------------------

/// The larger Laplacian variance of G and of its central 60%.
double blur_score(const GrayImageF64& g);

/// Mean squared central-difference gradient over the interior; 0 below 3 x 3.
double gradient_energy(const GrayImageF64& g);

/// G's samples rounded and clamped to bytes, row-major.
std::vector<std::uint8_t> to_gray8(const GrayImageF64& g);

/// Canny edge map (thresholds 50 and 150, aperture 3, L1 gradient) of an
/// 8-bit image: one byte per pixel, row-major, non-zero on edges. Edge width
/// and horizon tilt share it.
std::expected<std::vector<std::uint8_t>, std::string> canny_edges(
    std::span<const std::uint8_t> gray8, std::uint32_t width, std::uint32_t height);

/// Mean falling-profile width along the rows at the given edge positions
/// (row-major byte indices); nothing under 50 edge pixels or 30 widths.
std::optional<double> edge_width_from_edges(const GrayImageF64& g,
                                            std::span<const std::size_t> edge_positions);

/// Edge width of G from its edge map; nothing below 16 x 16.
std::optional<double> edge_width_from_map(const GrayImageF64& g,
                                          std::span<const std::uint8_t> edge_map);

/// Edge width of G (Canny on its 8-bit copy); nothing below 16 x 16 or on an
/// OpenCV failure.
std::optional<double> edge_width(const GrayImageF64& g, std::span<const std::uint8_t> gray8);

double blur_combined(double blur_score, double gradient_energy, double highfreq_ratio,
                     std::optional<double> edge_width_pix);

// --- spectrum -------------------------------------------------------------

struct SpectrumMeasures {
  double highfreq_ratio = 0.0;
  double motion_anisotropy = 0.0;
};

/// The measures of a square patch already cut (and reduced) from G.
SpectrumMeasures spectrum_of_patch(const GrayImageF64& patch);

/// Cut G's central square, reduce it to 256 when larger, measure; both 0
/// below 16 x 16.
SpectrumMeasures spectrum_measures(const GrayImageF64& g);

// --- saliency map and subject measures ----------------------------------

/// 3 x 3 box filter of a 64 x 64 raster, reflect-101 borders: OpenCV and the
/// direct replacement.
std::expected<GrayImageF64, std::string> box3_opencv(const GrayImageF64& in);
GrayImageF64 box3_direct(const GrayImageF64& in);

/// 9-tap Gaussian (sigma 2.5) of a raster, reflect-101 borders: OpenCV and
/// the direct replacement.
std::expected<GrayImageF64, std::string> gaussian9_opencv(const GrayImageF64& in);
GrayImageF64 gaussian9_direct(const GrayImageF64& in);

/// Spectral-residual saliency, normalised to 0..1 at G's size; nothing below
/// 8 x 8 or for a flat map.
std::optional<GrayImageF64> saliency_map(const GrayImageF64& g);

/// A saliency map with its 80th and 30th percentiles, taken once for the
/// three subject measures.
struct SalientMap {
  const GrayImageF64& map;
  double t80 = 0.0;
  double t30 = 0.0;
  /// Precondition: the map holds at least one value.
  explicit SalientMap(const GrayImageF64& m);
};

std::optional<double> salient_sharpness(const GrayImageF64& g, const SalientMap& map);
std::optional<double> focus_ratio(const GrayImageF64& g, const SalientMap& map);
double composition(const SalientMap& map);

// --- horizon tilt, noise and colour cast --------------------------------

/// One Hough segment, as OpenCV lists it.
using LineSegment = std::array<int, 4>;  // x1, y1, x2, y2

/// Length-weighted mean deviation of the third of the segments nearest to
/// level or plumb; nothing when no segment is kept.
std::optional<double> tilt_from_segments(std::span<const LineSegment> segments, int min_length);

/// Horizon tilt from G's edge map; nothing below 64 x 64, without lines or
/// on an OpenCV failure.
std::optional<double> horizon_tilt_from_map(std::span<const std::uint8_t> edge_map,
                                            std::uint32_t width, std::uint32_t height);

/// Horizon tilt of G from its 8-bit copy; nothing below 64 x 64, without
/// lines or on an OpenCV failure.
std::optional<double> horizon_tilt(std::span<const std::uint8_t> gray8, std::uint32_t width,
                                   std::uint32_t height);

/// Horizontal-neighbour difference spread over grey spread of a reduced grey
/// image; nothing below 8 x 8, 0 for a grey spread under 1.
std::optional<double> noise_ratio_of(std::span<const std::uint8_t> gray, std::uint32_t width,
                                     std::uint32_t height);

/// Mean colour's distance from neutral grey over a sparse grid of RGB
/// pixels; nothing below 16 x 16.
std::optional<double> color_cast_distance(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                          std::uint32_t height);

}  // namespace vorpix::quality_internal
