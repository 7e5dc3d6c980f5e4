#pragma once
// Private to the resampler's files and their tests: the fixed-point
// constants, the view a pass reads its source through, and the inner loops
// of the two passes in each form this processor may run. Every form gives
// the same bytes; the fastest one the processor supports is picked once.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/imaging/resample.h"

namespace vorpix::imaging_internal {

inline constexpr int kPrecisionBits = 22;
inline constexpr std::int32_t kOne = 1 << kPrecisionBits;         // 4194304
inline constexpr std::int32_t kHalf = 1 << (kPrecisionBits - 1);  // 2097152

/// A fixed-point sum as a byte. The horizontal pass shifts with sign and
/// clamps, the vertical one gives 0 below 1.0: for a byte both are this.
template <typename Acc>
inline std::uint8_t clip8(Acc acc) {
  if (acc < 0) return 0;
  const Acc v = acc >> kPrecisionBits;
  return v > 255 ? std::uint8_t{255} : static_cast<std::uint8_t>(v);
}

/// Truncation toward zero into the signed 32-bit range; NaN gives 0.
std::int32_t trunc_i32(double v);

/// A source image seen through an orientation: pixel (x, y) of the view, of
/// width x height pixels, starts at base + x * step_x + y * step_y bytes. A
/// plain image has step_x = channels and step_y = width * channels.
struct SourceView {
  const std::uint8_t* base;
  std::ptrdiff_t step_x;
  std::ptrdiff_t step_y;
  std::uint32_t width;
  std::uint32_t height;

  const std::uint8_t* row(std::size_t y) const {
    return base + static_cast<std::ptrdiff_t>(y) * step_y;
  }
};

/// Whether every sum of the axis stays inside 32 bits for 8-bit samples.
/// True for every ordinary Lanczos axis; odd extents take 64-bit sums.
bool fits_int32(const ResampleWeights& w);

/// Whether the axis maps every pixel onto itself (a single 1.0 on the
/// matching source pixel), so that its pass copies.
bool is_identity(const ResampleWeights& w, std::uint32_t source_size);

/// The inner loops of the two passes.
struct RowPasses {
  const char* name;
  /// Horizontal pass of the view's rows first .. last - 1 (3 interleaved
  /// channels, or 1): row r goes to dst + (r - first) * output width * channels.
  void (*horizontal_rgb)(const SourceView& src, std::size_t first, std::size_t last,
                         const ResampleWeights& w, std::uint8_t* dst);
  void (*horizontal_grey)(const SourceView& src, std::size_t first, std::size_t last,
                          const ResampleWeights& w, std::uint8_t* dst);
  /// One output row of the vertical pass: `count` rows of `row_len` samples,
  /// one after the other from \p rows, weighted by \p k.
  void (*vertical)(const std::uint8_t* rows, std::size_t row_len, const std::int32_t* k,
                   std::uint32_t count, std::uint8_t* dst);
};

/// Plain loops; \p wide: 64-bit sums, for axes that do not fit 32 bits.
const RowPasses& scalar_row_passes(bool wide);
/// The AVX2 loops (32-bit sums), or nothing when the processor lacks AVX2.
const RowPasses* avx2_row_passes();
/// The fastest form this processor runs, chosen at the first call.
const RowPasses& row_passes();

/// The two-pass resize of a view with \p channels (1 or 3) interleaved
/// channels to out_w x out_h, with the given loops (axes that need 64-bit
/// sums always take the plain wide loops).
std::vector<std::uint8_t> resize_view(const SourceView& src, int channels, std::uint32_t out_w,
                                      std::uint32_t out_h, float extent_x, float extent_y,
                                      const RowPasses& passes);

/// The image seen upright through an EXIF orientation (1 to 8; any other
/// value is taken as 1).
SourceView upright_view(const DecodedImage& image, std::uint32_t orientation);

/// resize_rgb8 of the image turned upright by an EXIF orientation (1 to 8),
/// without making the full-size upright copy first: the same output values
/// as resize_rgb8(orient(image, orientation), width, height).
DecodedImage resize_rgb8_oriented(const DecodedImage& image, std::uint32_t orientation,
                                  std::uint32_t width, std::uint32_t height);

}  // namespace vorpix::imaging_internal
