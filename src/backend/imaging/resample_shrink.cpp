// Fitting a grey image into a box: the output size that keeps the aspect
// ratio best, whole-block means for large reductions, then the Lanczos pass.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <emmintrin.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "backend/imaging/resample.h"
#include "backend/imaging/resample_internal.h"

namespace vorpix {
namespace {

using imaging_internal::trunc_i32;

// Below this many source pixels the block means stay on the calling thread.
constexpr std::size_t kParallelPixels = std::size_t{1} << 21;

std::uint32_t reduction_factor(double ratio) {
  double v = ratio * 0.5;
  if (!(v > 0.0)) v = 0.0;
  if (v > 4294967295.0) v = 4294967295.0;
  const auto f = static_cast<std::uint32_t>(v);
  return f <= 1 ? 1 : f;
}

// Rounded block means over fx x fy blocks; edge blocks average what they
// hold. Each block row first sums its rows per column (a flat loop the
// compiler vectorises; Column holds fy samples of 255), then adds fx
// neighbouring column sums.
template <typename Column>
void block_reduce_rows(const GrayImage& src, std::uint32_t fx, std::uint32_t fy, GrayImage& out,
                       std::size_t j0, std::size_t j1) {
  const std::size_t sw = src.width;
  std::vector<Column> column(sw);
  for (std::size_t j = j0; j < j1; ++j) {
    const std::size_t y0 = j * fy;
    const std::size_t y1 = std::min<std::size_t>(src.height, y0 + fy);
    std::fill(column.begin(), column.end(), Column{0});
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = &src.pixels[y * sw];
      Column* c = column.data();
      for (std::size_t x = 0; x < sw; ++x) c[x] = static_cast<Column>(c[x] + row[x]);
    }
    const std::uint64_t bh = y1 - y0;
    std::uint8_t* dst = &out.pixels[j * out.width];
    for (std::size_t i = 0; i < out.width; ++i) {
      const std::size_t x0 = i * fx;
      const std::size_t x1 = std::min<std::size_t>(sw, x0 + fx);
      std::uint64_t sum = 0;
      for (std::size_t x = x0; x < x1; ++x) sum += column[x];
      const std::uint64_t n = (x1 - x0) * bh;
      dst[i] = static_cast<std::uint8_t>((sum + n / 2) / n);
    }
  }
}

// Rows j0 .. j1 - 1 of 2 x 2 means (the common reduction: a photo fitted
// into 2048 pixels going into the 384 box): 16 pixels of two rows at a time
// summed in 16 bits, then (sum + 2) / 4; a last odd column or row takes the
// general loop's means.
void block_reduce_rows_2x2(const GrayImage& src, GrayImage& out, std::size_t j0, std::size_t j1) {
  const std::size_t sw = src.width;
  const std::size_t full_w = sw / 2;
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  const __m128i two = _mm_set1_epi16(2);
  for (std::size_t j = j0; j < j1; ++j) {
    if (2 * j + 1 >= src.height) {
      block_reduce_rows<std::uint32_t>(src, 2, 2, out, j, j + 1);
      continue;
    }
    const std::uint8_t* r0 = &src.pixels[2 * j * sw];
    const std::uint8_t* r1 = r0 + sw;
    std::uint8_t* dst = &out.pixels[j * out.width];
    std::size_t i = 0;
    for (; i + 8 <= full_w; i += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2 * i));
      __m128i sum = _mm_add_epi16(_mm_and_si128(a, low_bytes), _mm_srli_epi16(a, 8));
      sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_and_si128(b, low_bytes), _mm_srli_epi16(b, 8)));
      sum = _mm_srli_epi16(_mm_add_epi16(sum, two), 2);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(sum, sum));
    }
    for (; i < full_w; ++i) {
      const unsigned sum = r0[2 * i] + r0[2 * i + 1] + r1[2 * i] + r1[2 * i + 1];
      dst[i] = static_cast<std::uint8_t>((sum + 2) / 4);
    }
    if (full_w < out.width) {  // a last column one pixel wide
      const unsigned sum = r0[sw - 1] + r1[sw - 1];
      dst[full_w] = static_cast<std::uint8_t>((sum + 1) / 2);
    }
  }
}

GrayImage block_reduce(const GrayImage& src, std::uint32_t fx, std::uint32_t fy) {
  GrayImage out;
  out.width = static_cast<std::uint32_t>((static_cast<std::uint64_t>(src.width) + fx - 1) / fx);
  out.height = static_cast<std::uint32_t>((static_cast<std::uint64_t>(src.height) + fy - 1) / fy);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
  const bool narrow = fy <= 0xFFFFFFFFu / 255u;
  auto rows = [&](std::size_t j0, std::size_t j1) {
    if (fx == 2 && fy == 2)
      block_reduce_rows_2x2(src, out, j0, j1);
    else if (narrow)
      block_reduce_rows<std::uint32_t>(src, fx, fy, out, j0, j1);
    else
      block_reduce_rows<std::uint64_t>(src, fx, fy, out, j0, j1);
  };
  if (out.height > 1 && src.pixels.size() >= kParallelPixels) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.height),
                      [&](const tbb::blocked_range<std::size_t>& r) { rows(r.begin(), r.end()); });
  } else {
    rows(0, out.height);
  }
  return out;
}

std::int64_t floor_i32(double v) {
  return trunc_i32(std::floor(v));
}
std::int64_t ceil_i32(double v) {
  return trunc_i32(std::ceil(v));
}

}  // namespace

GrayImage shrink_gray_to_fit(const GrayImage& image, std::uint32_t max_width,
                             std::uint32_t max_height) {
  if (image.width == 0 || image.height == 0) return GrayImage{};
  if (max_width >= image.width && max_height >= image.height) return image;

  const double aspect = static_cast<double>(image.width) / static_cast<double>(image.height);
  const double x = max_width;
  const double y = max_height;
  std::int64_t new_w = max_width;
  std::int64_t new_h = max_height;
  if (x / y >= aspect) {
    const std::int64_t lo = floor_i32(y * aspect);
    const std::int64_t hi = ceil_i32(y * aspect);
    const double err_lo = std::fabs(aspect - static_cast<double>(lo) / y);
    const double err_hi = std::fabs(aspect - static_cast<double>(hi) / y);
    new_w = std::max<std::int64_t>(1, err_hi < err_lo ? hi : lo);
  } else {
    const std::int64_t lo = floor_i32(x / aspect);
    const std::int64_t hi = ceil_i32(x / aspect);
    auto err = [&](std::int64_t n) {
      return n == 0 ? 0.0 : std::fabs(aspect - x / static_cast<double>(n));
    };
    new_h = std::max<std::int64_t>(1, err(hi) < err(lo) ? hi : lo);
  }
  const auto nw = static_cast<std::uint32_t>(new_w);
  const auto nh = static_cast<std::uint32_t>(new_h);
  const std::uint32_t fx =
      reduction_factor(static_cast<double>(image.width) / static_cast<double>(nw));
  const std::uint32_t fy =
      reduction_factor(static_cast<double>(image.height) / static_cast<double>(nh));
  if (fx == 1 && fy == 1) {
    return resize_separable(image, nw, nh, static_cast<float>(image.width),
                            static_cast<float>(image.height));
  }
  const GrayImage reduced = block_reduce(image, fx, fy);
  return resize_separable(reduced, nw, nh, static_cast<float>(image.width) / static_cast<float>(fx),
                          static_cast<float>(image.height) / static_cast<float>(fy));
}

}  // namespace vorpix
