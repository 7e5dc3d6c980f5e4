#include "backend/quality/fast_features.h"

#include <optional>
#include <span>
#include <vector>

#include "backend/imaging/gray.h"
#include "backend/imaging/resample.h"
#include "backend/quality/fast_measures_internal.h"
#include "backend/quality/measure_helpers.h"

namespace vorpix {

namespace {
constexpr std::uint32_t kWorkingBox = 768;  // the measures' working image
constexpr std::uint32_t kNoiseBox = 384;    // the noise measure's grey copy
}  // namespace

namespace {

// A raster whose buffer does not match its size is measured as empty rather
// than read out of bounds.
bool pixels_match_size(const DecodedImage& image) {
  return image.pixels.size() == static_cast<std::size_t>(image.width) * image.height * 3;
}

}  // namespace

QualityMetrics compute_fast_features(const DecodedImage& image, std::uint64_t file_size) {
  return compute_fast_features(image, pixels_match_size(image) ? rgb_to_gray8(image) : GrayImage{},
                               file_size);
}

QualityMetrics compute_fast_features(const DecodedImage& image, const GrayImage& gray,
                                     std::uint64_t file_size) {
  using namespace quality_internal;
  QualityMetrics m;
  m.width = image.width;
  m.height = image.height;
  m.file_size = file_size;
  const bool consistent = pixels_match_size(image) && gray.width == image.width &&
                          gray.height == image.height &&
                          gray.pixels.size() == static_cast<std::size_t>(gray.width) * gray.height;
  const GrayImage none;
  const GrayImage& grey = consistent ? gray : none;
  const GrayImage fitted = shrink_gray_to_fit(grey, kWorkingBox, kWorkingBox);
  GrayImageF64 g(fitted.width, fitted.height);
  for (std::size_t i = 0; i < fitted.pixels.size(); ++i) g.data[i] = fitted.pixels[i];
  // G's samples are whole numbers, so its 8-bit copy is the fitted grey image.
  const std::span<const std::uint8_t> g8 = fitted.pixels;

  const ExposureStats exposure = exposure_stats(g);
  m.brightness_mean = exposure.brightness_mean;
  m.brightness_std = exposure.brightness_std;
  m.contrast_score = exposure.brightness_std;
  m.underexposed_ratio = exposure.underexposed_ratio;
  m.overexposed_ratio = exposure.overexposed_ratio;
  m.entropy = exposure.entropy;

  m.blur_score = blur_score(g);
  const double energy = gradient_energy(g);
  const SpectrumMeasures spectrum = spectrum_measures(g);
  m.motion_anisotropy = spectrum.motion_anisotropy;
  // One edge map serves the edge width and the horizon tilt; when OpenCV
  // fails to make it, both are absent.
  std::optional<std::vector<std::uint8_t>> edges;
  if (g.width >= 16 && g.height >= 16) {
    if (auto made = canny_edges(g8, g.width, g.height)) edges = std::move(*made);
  }
  if (edges) m.edge_width_pix = edge_width_from_map(g, *edges);
  m.blur_combined = blur_combined(m.blur_score, energy, spectrum.highfreq_ratio, m.edge_width_pix);

  if (auto map = saliency_map(g)) {
    const SalientMap salient(*map);
    m.salient_sharpness = salient_sharpness(g, salient);
    m.focus_ratio = focus_ratio(g, salient);
    m.composition = composition(salient);
  }

  const ZoneMaxima zones = zone_maxima(g);
  m.max_zone_underexposed_ratio = zones.underexposed;
  m.max_zone_overexposed_ratio = zones.overexposed;

  if (edges) m.horizon_tilt_deg = horizon_tilt_from_map(*edges, g.width, g.height);

  if (consistent && image.width >= 16 && image.height >= 16) {
    const GrayImage small = shrink_gray_to_fit(grey, kNoiseBox, kNoiseBox);
    m.noise_ratio = noise_ratio_of(small.pixels, small.width, small.height);
    m.color_cast_distance = color_cast_distance(image.pixels, image.width, image.height);
  }

  m.tonal_range = tonal_range(g);
  return m;
}

}  // namespace vorpix
