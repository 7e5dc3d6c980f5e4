// The AVX2 loops of the two passes, for axes whose sums fit 32 bits. Integer
// sums do not depend on their order, so these give exactly the values of the
// plain loops; each function carries its own target so that nothing here runs
// on a processor without AVX2 (avx2_row_passes answers nothing there).
#include <cstring>

#include <immintrin.h>

#include "backend/imaging/resample_internal.h"

namespace vorpix::imaging_internal {
namespace {

// Eight 32-bit sums shifted to bytes and clamped, packed into the low 8 bytes.
__attribute__((target("avx2"))) inline __m128i pack_sums8(__m256i acc) {
  __m256i v = _mm256_srai_epi32(acc, kPrecisionBits);
  v = _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
  const __m128i packed16 =
      _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return _mm_packus_epi16(packed16, packed16);
}

__attribute__((target("avx2"))) inline __m256i widen8(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Horizontal pass of one plain RGB row (pixels 3 bytes apart), two taps per
// step: the pixels of taps j and j+1 are widened into lanes 0-2 and 4-6 and
// multiplied by their coefficients. A step reads two bytes past the second
// pixel, so output pixels whose taps reach the row's last pixel take the
// plain loop.
__attribute__((target("avx2"))) void horizontal_row_rgb(const std::uint8_t* row,
                                                        std::uint32_t width, std::uint8_t* dst,
                                                        const ResampleWeights& w) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const std::size_t out_w = w.bounds.size();
  const std::uint32_t ks = w.kernel_size;
  for (std::size_t x = 0; x < out_w; ++x) {
    const std::uint32_t start = w.bounds[x].start;
    const std::uint32_t count = w.bounds[x].count;
    const std::int32_t* k = &w.coefficients[x * ks];
    const std::uint8_t* p = row + static_cast<std::size_t>(start) * 3;
    std::uint32_t j = 0;
    std::int32_t a0 = kHalf, a1 = kHalf, a2 = kHalf;
    if (static_cast<std::size_t>(start) + count < width) {
      __m256i acc = _mm256_setzero_si256();
      for (; j + 2 <= count; j += 2) {
        __m128i px = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + j * 3));
        px = _mm_shuffle_epi8(px, spread);
        const __m256i v = _mm256_cvtepu8_epi32(px);
        const __m256i c = _mm256_set_m128i(_mm_set1_epi32(k[j + 1]), _mm_set1_epi32(k[j]));
        acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(v, c));
      }
      const __m128i sum =
          _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
      a0 += _mm_cvtsi128_si32(sum);
      a1 += _mm_extract_epi32(sum, 1);
      a2 += _mm_extract_epi32(sum, 2);
    }
    for (; j < count; ++j) {
      const std::int32_t c = k[j];
      a0 += static_cast<std::int32_t>(p[j * 3]) * c;
      a1 += static_cast<std::int32_t>(p[j * 3 + 1]) * c;
      a2 += static_cast<std::int32_t>(p[j * 3 + 2]) * c;
    }
    dst[3 * x] = count ? clip8(a0) : 0;
    dst[3 * x + 1] = count ? clip8(a1) : 0;
    dst[3 * x + 2] = count ? clip8(a2) : 0;
  }
}

// Horizontal pass of eight upright rows at once for a photo turned a quarter:
// those rows are eight neighbouring pixels of each stored row, 24 bytes that
// share every coefficient. \p first_pixel points at the lowest-addressed of
// the eight pixels of tap 0 and \p tap_step is the distance between the stored
// rows of consecutive taps. \p rows receive output pixel x of each of the
// eight rows, lane i going to rows[i].
__attribute__((target("avx2"))) void horizontal_rows8_turned(const std::uint8_t* first_pixel,
                                                             std::ptrdiff_t tap_step,
                                                             std::uint8_t* const rows[8],
                                                             const ResampleWeights& w) {
  const std::size_t out_w = w.bounds.size();
  const std::uint32_t ks = w.kernel_size;
  const __m256i half = _mm256_set1_epi32(kHalf);
  alignas(32) std::uint8_t lanes[32];
  for (std::size_t x = 0; x < out_w; ++x) {
    const std::uint32_t start = w.bounds[x].start;
    const std::uint32_t count = w.bounds[x].count;
    const std::int32_t* k = &w.coefficients[x * ks];
    if (count == 0) {
      for (int i = 0; i < 8; ++i) rows[i][3 * x] = rows[i][3 * x + 1] = rows[i][3 * x + 2] = 0;
      continue;
    }
    __m256i a0 = half, a1 = half, a2 = half;
    const std::uint8_t* p = first_pixel + static_cast<std::ptrdiff_t>(start) * tap_step;
    for (std::uint32_t j = 0; j < count; ++j, p += tap_step) {
      const __m256i c = _mm256_set1_epi32(k[j]);
      a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(widen8(p), c));
      a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(widen8(p + 8), c));
      a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(widen8(p + 16), c));
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(lanes), pack_sums8(a0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(lanes + 8), pack_sums8(a1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(lanes + 16), pack_sums8(a2));
    for (int i = 0; i < 8; ++i) {
      rows[i][3 * x] = lanes[3 * i];
      rows[i][3 * x + 1] = lanes[3 * i + 1];
      rows[i][3 * x + 2] = lanes[3 * i + 2];
    }
  }
}

__attribute__((target("avx2"))) void horizontal_rgb(const SourceView& src, std::size_t first,
                                                    std::size_t last, const ResampleWeights& w,
                                                    std::uint8_t* dst) {
  const std::size_t row_len = w.bounds.size() * 3;
  std::size_t r = first;
  // A quarter-turned view: neighbouring upright rows are neighbouring stored
  // pixels, so eight rows are filtered together.
  if (src.step_y == 3 || src.step_y == -3) {
    for (; r + 8 <= last; r += 8) {
      std::uint8_t* group[8];
      for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t upright_row = src.step_y > 0 ? r + i : r + 7 - i;
        group[i] = dst + (upright_row - first) * row_len;
      }
      horizontal_rows8_turned(src.row(src.step_y > 0 ? r : r + 7), src.step_x, group, w);
    }
  }
  for (; r < last; ++r) {
    std::uint8_t* out = dst + (r - first) * row_len;
    if (src.step_x == 3) {
      horizontal_row_rgb(src.row(r), src.width, out, w);
    } else {
      scalar_row_passes(false).horizontal_rgb(src, r, r + 1, w, out);
    }
  }
}

// Horizontal pass of plain grey rows: eight taps per step against eight
// consecutive coefficients (slots past a pixel's count are 0 and never read
// past the kernel), the rest one by one.
__attribute__((target("avx2"))) void horizontal_grey(const SourceView& src, std::size_t first,
                                                     std::size_t last, const ResampleWeights& w,
                                                     std::uint8_t* dst) {
  if (src.step_x != 1) {
    scalar_row_passes(false).horizontal_grey(src, first, last, w, dst);
    return;
  }
  const std::size_t out_w = w.bounds.size();
  const std::uint32_t ks = w.kernel_size;
  for (std::size_t r = first; r < last; ++r, dst += out_w) {
    const std::uint8_t* row = src.row(r);
    for (std::size_t x = 0; x < out_w; ++x) {
      const std::uint32_t start = w.bounds[x].start;
      const std::uint32_t count = w.bounds[x].count;
      const std::int32_t* k = &w.coefficients[x * ks];
      const std::uint8_t* p = row + start;
      std::uint32_t j = 0;
      std::int32_t a = kHalf;
      if (count >= 8) {
        __m256i acc = _mm256_setzero_si256();
        for (; j + 8 <= count; j += 8) {
          const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k + j));
          acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(widen8(p + j), c));
        }
        __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
        a += _mm_cvtsi128_si32(sum);
      }
      for (; j < count; ++j) a += static_cast<std::int32_t>(p[j]) * k[j];
      dst[x] = count ? clip8(a) : 0;
    }
  }
}

// One output row of the vertical pass: 32 samples at a time with their sums
// in registers across all taps, then 8 at a time, then one by one.
__attribute__((target("avx2"))) void vertical(const std::uint8_t* rows, std::size_t row_len,
                                              const std::int32_t* k, std::uint32_t count,
                                              std::uint8_t* dst) {
  if (count == 0) {
    std::memset(dst, 0, row_len);
    return;
  }
  const __m256i half = _mm256_set1_epi32(kHalf);
  std::size_t x = 0;
  for (; x + 32 <= row_len; x += 32) {
    __m256i a0 = half, a1 = half, a2 = half, a3 = half;
    const std::uint8_t* p = rows + x;
    for (std::uint32_t j = 0; j < count; ++j, p += row_len) {
      const __m256i c = _mm256_set1_epi32(k[j]);
      a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(widen8(p), c));
      a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(widen8(p + 8), c));
      a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(widen8(p + 16), c));
      a3 = _mm256_add_epi32(a3, _mm256_mullo_epi32(widen8(p + 24), c));
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), pack_sums8(a0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x + 8), pack_sums8(a1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x + 16), pack_sums8(a2));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x + 24), pack_sums8(a3));
  }
  for (; x + 8 <= row_len; x += 8) {
    __m256i a = half;
    const std::uint8_t* p = rows + x;
    for (std::uint32_t j = 0; j < count; ++j, p += row_len)
      a = _mm256_add_epi32(a, _mm256_mullo_epi32(widen8(p), _mm256_set1_epi32(k[j])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), pack_sums8(a));
  }
  for (; x < row_len; ++x) {
    std::int32_t a = kHalf;
    for (std::uint32_t j = 0; j < count; ++j)
      a += static_cast<std::int32_t>(rows[j * row_len + x]) * k[j];
    dst[x] = clip8(a);
  }
}

const RowPasses kAvx2{"avx2", horizontal_rgb, horizontal_grey, vertical};

}  // namespace

const RowPasses* avx2_row_passes() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported ? &kAvx2 : nullptr;
}

}  // namespace vorpix::imaging_internal
