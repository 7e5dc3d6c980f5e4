// The plain loops of the two passes, which any processor runs and which
// define the values every faster form must give, and the choice of the form
// this processor runs.
#include <algorithm>
#include <cstring>

#include "backend/imaging/resample_internal.h"

namespace vorpix::imaging_internal {
namespace {

// Horizontal pass of rows first .. last - 1, C interleaved channels. The
// rows are read through the view: pixel x of a row sits at x * step_x bytes,
// so the same code reads a plain row, a mirrored one or a column of a photo
// that is turned a quarter.
template <int C, typename Acc>
void horizontal_rows(const SourceView& src, std::size_t first, std::size_t last,
                     const ResampleWeights& w, std::uint8_t* dst) {
  const std::size_t out_w = w.bounds.size();
  const std::uint32_t ks = w.kernel_size;
  const std::ptrdiff_t step = src.step_x;
  for (std::size_t r = first; r < last; ++r, dst += out_w * C) {
    const std::uint8_t* row = src.row(r);
    for (std::size_t x = 0; x < out_w; ++x) {
      const std::uint32_t start = w.bounds[x].start;
      const std::uint32_t count = w.bounds[x].count;
      const std::int32_t* k = &w.coefficients[x * ks];
      const std::uint8_t* p = row + static_cast<std::ptrdiff_t>(start) * step;
      Acc a[C];
      for (int c = 0; c < C; ++c) a[c] = kHalf;
      for (std::uint32_t j = 0; j < count; ++j, p += step) {
        const Acc coefficient = k[j];
        for (int c = 0; c < C; ++c) a[c] += static_cast<Acc>(p[c]) * coefficient;
      }
      for (int c = 0; c < C; ++c) dst[C * x + c] = count ? clip8(a[c]) : 0;
    }
  }
}

// One output row of the vertical pass, a block of samples at a time so the
// sums stay on the stack.
template <typename Acc>
void vertical_row(const std::uint8_t* rows, std::size_t row_len, const std::int32_t* k,
                  std::uint32_t count, std::uint8_t* dst) {
  if (count == 0) {
    std::memset(dst, 0, row_len);
    return;
  }
  constexpr std::size_t kBlock = 256;
  Acc acc[kBlock];
  for (std::size_t x0 = 0; x0 < row_len; x0 += kBlock) {
    const std::size_t n = std::min(kBlock, row_len - x0);
    for (std::size_t i = 0; i < n; ++i) acc[i] = kHalf;
    for (std::uint32_t j = 0; j < count; ++j) {
      const std::uint8_t* row = rows + j * row_len + x0;
      const Acc c = k[j];
      for (std::size_t i = 0; i < n; ++i) acc[i] += static_cast<Acc>(row[i]) * c;
    }
    for (std::size_t i = 0; i < n; ++i) dst[x0 + i] = clip8(acc[i]);
  }
}

const RowPasses kNarrow{"scalar", horizontal_rows<3, std::int32_t>,
                        horizontal_rows<1, std::int32_t>, vertical_row<std::int32_t>};
const RowPasses kWide{"scalar, 64-bit sums", horizontal_rows<3, std::int64_t>,
                      horizontal_rows<1, std::int64_t>, vertical_row<std::int64_t>};

}  // namespace

const RowPasses& scalar_row_passes(bool wide) {
  return wide ? kWide : kNarrow;
}

const RowPasses& row_passes() {
  static const RowPasses& chosen = [] {
    const RowPasses* avx2 = avx2_row_passes();
    return avx2 != nullptr ? *avx2 : scalar_row_passes(false);
  }();
  return chosen;
}

}  // namespace vorpix::imaging_internal
