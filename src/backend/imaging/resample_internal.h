#pragma once
// Private to the resampler's files and their tests: the fixed-point
// constants, the view a pass reads its source through, and the inner loops
// of the two passes in each form this processor may run. Every form gives
// the same bytes; the fastest one the processor supports is picked once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

/// resample_weights(size, extent, out), kept for the next calls of this
/// thread with the same three values: a shoot's photos share their sizes,
/// and the kernel's two sines per tap cost more than many of the passes.
std::shared_ptr<const ResampleWeights> shared_weights(std::uint32_t source_size, float extent,
                                                      std::uint32_t output_size);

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

/// resize_rgb8_oriented for a photo whose stored rows arrive a band at a
/// time, top to bottom, as a decoder makes them: the same bytes, without the
/// full-size raster. Orientations 1 to 4 only (rows stay rows); others, and
/// axes whose sums need 64 bits, are not supported().
///
///   StreamingFit fit(w, h, orientation, 2048, 1365, row_passes());
///   while (...) fit.add_rows(band, first_row, rows_in_band);
///   std::optional<DecodedImage> out = fit.finish();   // nothing if rows were missing
class StreamingFit {
 public:
  StreamingFit(std::uint32_t width, std::uint32_t height, std::uint32_t orientation,
               std::uint32_t out_width, std::uint32_t out_height, const RowPasses& passes);
  bool supported() const { return supported_; }
  /// Stored rows first_row .. first_row + n - 1, each width * 3 bytes, one
  /// after the other; bands come in order and without gaps.
  void add_rows(const std::uint8_t* rows, std::size_t first_row, std::size_t n);
  /// The fitted upright image, once every row has been added.
  std::optional<DecodedImage> finish();

 private:
  // Rows the window holds beyond one output row's taps: room for a decoder's
  // band, and few enough moves of the window's rows.
  static constexpr std::size_t kSlackRows = 64;
  struct Span {
    std::uint32_t row = 0;    // the output row made at this step
    std::uint32_t first = 0;  // the first stored row it reads, in arrival order
    std::uint32_t count = 0;
  };
  std::size_t need_from() const;
  void emit_ready();

  std::uint32_t width_, height_, out_width_, out_height_;
  bool mirrored_, reversed_;
  const RowPasses& passes_;
  std::shared_ptr<const ResampleWeights> across_, down_;
  bool supported_ = false;
  bool failed_ = false;
  std::size_t row_len_ = 0;
  std::vector<Span> spans_;
  std::vector<std::int32_t> coefficients_;  // per step, in arrival order
  std::size_t need_first_ = 0, need_last_ = 0;
  std::unique_ptr<std::uint8_t[]> window_;  // filtered rows base_ .. hi_ - 1
  std::size_t capacity_ = 0, base_ = 0, hi_ = 0;
  std::size_t next_ = 0;  // the next step to make
  DecodedImage out_;
};

}  // namespace vorpix::imaging_internal
