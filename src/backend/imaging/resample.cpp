#include "backend/imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include <immintrin.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace vorpix {
namespace {

constexpr int kPrecisionBits = 22;
constexpr std::int32_t kOne = 1 << kPrecisionBits;         // 4194304
constexpr std::int32_t kHalf = 1 << (kPrecisionBits - 1);  // 2097152
constexpr double kPi = 3.141592653589793;

double sinc(double t) {
  if (t == 0.0) return 1.0;
  t = t * kPi;
  return std::sin(t) / t;
}

double lanczos3(double t) {
  if (-3.0 <= t && t < 3.0) return sinc(t) * sinc(t / 3.0);
  return 0.0;
}

// Truncation toward zero into the signed 32-bit range; NaN gives 0.
std::int32_t trunc_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Below this many multiply-adds a pass stays on the calling thread: handing
// tiny images (hash buffers, face crops) to the pool costs more than it saves.
constexpr std::size_t kParallelWork = std::size_t{1} << 21;

// Whether every accumulator of an axis stays inside 32 bits for 8-bit input:
// 2^21 + 255 * (positive coefficients) must not overflow, nor the negative
// side underflow. True for every ordinary Lanczos axis; the 64-bit path below
// keeps odd extents exact.
bool fits_int32(const ResampleWeights& w) {
  for (std::size_t i = 0; i < w.bounds.size(); ++i) {
    std::int64_t pos = 0, neg = 0;
    const std::int32_t* k = &w.coefficients[i * w.kernel_size];
    for (std::uint32_t j = 0; j < w.bounds[i].count; ++j) {
      if (k[j] > 0)
        pos += k[j];
      else
        neg += k[j];
    }
    if (kHalf + 255 * pos > std::numeric_limits<std::int32_t>::max()) return false;
    if (kHalf + 255 * neg < std::numeric_limits<std::int32_t>::min()) return false;
  }
  return true;
}

template <typename Acc>
inline std::uint8_t clip8(Acc acc) {
  if (acc < 0) return 0;
  const Acc v = acc >> kPrecisionBits;
  return v > 255 ? std::uint8_t{255} : static_cast<std::uint8_t>(v);
}

// An axis whose output equals its input: every coefficient row is a single
// 1.0 on the matching pixel, so the pass copies and can be skipped.
bool is_identity(const ResampleWeights& w, std::uint32_t source_size) {
  if (w.bounds.size() != source_size) return false;
  for (std::size_t i = 0; i < w.bounds.size(); ++i) {
    const std::int32_t* k = &w.coefficients[i * w.kernel_size];
    for (std::uint32_t j = 0; j < w.bounds[i].count; ++j) {
      const std::int32_t expect = (w.bounds[i].start + j == i) ? kOne : 0;
      if (k[j] != expect) return false;
    }
    if (i >= w.bounds[i].start + w.bounds[i].count || i < w.bounds[i].start) return false;
  }
  return true;
}

template <typename F>
void for_rows(std::size_t rows, std::size_t work_per_row, F&& body) {
  if (rows > 1 && rows * work_per_row >= kParallelWork) {
    const std::size_t grain =
        std::max<std::size_t>(1, kParallelWork / 8 / std::max<std::size_t>(1, work_per_row));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t y = r.begin(); y != r.end(); ++y) body(y);
                      });
  } else {
    for (std::size_t y = 0; y < rows; ++y) body(y);
  }
}

// One row of the horizontal pass, C interleaved channels. The source row is
// read through a view: pixel x sits at row + x * step bytes, so the same code
// reads a plain row (step C), a mirrored one (-C) or a column of a photo that
// is turned a quarter (plus or minus the row stride).
template <int C, typename Acc>
void horizontal_row(const std::uint8_t* row, std::ptrdiff_t step, std::uint8_t* dst,
                    const ResampleWeights& w) {
  const std::size_t out_w = w.bounds.size();
  const std::uint32_t ks = w.kernel_size;
  for (std::size_t x = 0; x < out_w; ++x) {
    const std::uint32_t start = w.bounds[x].start;
    const std::uint32_t count = w.bounds[x].count;
    const std::int32_t* k = &w.coefficients[x * ks];
    const std::uint8_t* p = row + static_cast<std::ptrdiff_t>(start) * step;
    if constexpr (C == 3) {
      Acc a0 = kHalf, a1 = kHalf, a2 = kHalf;
      for (std::uint32_t j = 0; j < count; ++j) {
        const Acc c = k[j];
        a0 += static_cast<Acc>(p[0]) * c;
        a1 += static_cast<Acc>(p[1]) * c;
        a2 += static_cast<Acc>(p[2]) * c;
        p += step;
      }
      dst[3 * x] = count ? clip8(a0) : 0;
      dst[3 * x + 1] = count ? clip8(a1) : 0;
      dst[3 * x + 2] = count ? clip8(a2) : 0;
    } else {
      Acc a = kHalf;
      if (step == 1) {
        for (std::uint32_t j = 0; j < count; ++j)
          a += static_cast<Acc>(p[j]) * static_cast<Acc>(k[j]);
      } else {
        for (std::uint32_t j = 0; j < count; ++j, p += step)
          a += static_cast<Acc>(*p) * static_cast<Acc>(k[j]);
      }
      dst[x] = count ? clip8(a) : 0;
    }
  }
}

// One output row of the vertical pass over `row_len` interleaved samples.
template <typename Acc>
void vertical_row(const std::uint8_t* tmp, std::size_t row_len, const std::int32_t* k,
                  std::uint32_t count, std::uint8_t* dst, Acc* acc) {
  if (count == 0) {
    std::memset(dst, 0, row_len);
    return;
  }
  for (std::size_t x = 0; x < row_len; ++x) acc[x] = kHalf;
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::uint8_t* row = tmp + j * row_len;
    const Acc c = k[j];
    for (std::size_t x = 0; x < row_len; ++x) acc[x] += static_cast<Acc>(row[x]) * c;
  }
  for (std::size_t x = 0; x < row_len; ++x) dst[x] = clip8(acc[x]);
}

// AVX2 forms of the two inner loops for 8-bit RGB rows with 32-bit sums
// (fits_int32 holds). Integer sums do not depend on their order, so these give
// exactly the values of the plain loops above.
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// Horizontal pass of one plain RGB row (pixels 3 bytes apart), two taps per
// step: the pixels of taps j and j+1 are widened into lanes 0-2 and 4-6 and
// multiplied by their coefficients. A step reads two bytes past the second
// pixel, so output pixels whose taps reach the row's last pixel take the
// plain loop.
__attribute__((target("avx2"))) void horizontal_row_rgb_avx2(const std::uint8_t* row,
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

// Horizontal pass of one plain grey row: eight taps per step against eight
// consecutive coefficients (slots past a pixel's count are 0 and never read
// past the kernel), the rest one by one.
__attribute__((target("avx2"))) void horizontal_row_grey_avx2(const std::uint8_t* row,
                                                              std::uint8_t* dst,
                                                              const ResampleWeights& w) {
  const std::size_t out_w = w.bounds.size();
  const std::uint32_t ks = w.kernel_size;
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
        const __m256i v =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + j)));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k + j));
        acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(v, c));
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

// Vertical pass of one output row: eight samples per step.
__attribute__((target("avx2"))) void vertical_row_avx2(const std::uint8_t* tmp, std::size_t row_len,
                                                       const std::int32_t* k, std::uint32_t count,
                                                       std::uint8_t* dst, std::int32_t* acc) {
  if (count == 0) {
    std::memset(dst, 0, row_len);
    return;
  }
  const std::size_t vec_end = row_len & ~std::size_t{7};
  for (std::size_t x = 0; x < row_len; ++x) acc[x] = kHalf;
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::uint8_t* row = tmp + j * row_len;
    const std::int32_t c = k[j];
    const __m256i cv = _mm256_set1_epi32(c);
    std::size_t x = 0;
    for (; x < vec_end; x += 8) {
      const __m256i v =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x)));
      __m256i* a = reinterpret_cast<__m256i*>(acc + x);
      _mm256_storeu_si256(a, _mm256_add_epi32(_mm256_loadu_si256(a), _mm256_mullo_epi32(v, cv)));
    }
    for (; x < row_len; ++x) acc[x] += static_cast<std::int32_t>(row[x]) * c;
  }
  const __m256i zero = _mm256_setzero_si256();
  const __m256i top = _mm256_set1_epi32(255);
  std::size_t x = 0;
  for (; x < vec_end; x += 8) {
    __m256i v = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + x)),
                                  kPrecisionBits);
    v = _mm256_min_epi32(_mm256_max_epi32(v, zero), top);
    const __m128i packed16 =
        _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i packed8 = _mm_packus_epi16(packed16, packed16);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), packed8);
  }
  for (; x < row_len; ++x) dst[x] = clip8(acc[x]);
}

// Horizontal pass of eight upright rows at once for a photo turned a quarter:
// those rows are eight neighbouring pixels of each stored row, 24 bytes that
// share every coefficient. \p first_pixel points at the lowest-addressed of
// the eight pixels of tap 0 and \p tap_step is the distance between the stored
// rows of consecutive taps. \p rows receive output pixel x of each of the
// eight rows, lane i going to rows[i].
__attribute__((target("avx2"))) void horizontal_rows8_turned_avx2(const std::uint8_t* first_pixel,
                                                                  std::ptrdiff_t tap_step,
                                                                  std::uint8_t* const rows[8],
                                                                  const ResampleWeights& w) {
  const std::size_t out_w = w.bounds.size();
  const std::uint32_t ks = w.kernel_size;
  const __m256i half = _mm256_set1_epi32(kHalf);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i top = _mm256_set1_epi32(255);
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
      const __m256i v0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
      const __m256i v1 =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8)));
      const __m256i v2 =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16)));
      a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(v0, c));
      a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(v1, c));
      a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(v2, c));
    }
    const __m256i c0 =
        _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(a0, kPrecisionBits), zero), top);
    const __m256i c1 =
        _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(a1, kPrecisionBits), zero), top);
    const __m256i c2 =
        _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(a2, kPrecisionBits), zero), top);
    const __m128i p01 = _mm_packus_epi16(
        _mm_packus_epi32(_mm256_castsi256_si128(c0), _mm256_extracti128_si256(c0, 1)),
        _mm_packus_epi32(_mm256_castsi256_si128(c1), _mm256_extracti128_si256(c1, 1)));
    const __m128i p2 = _mm_packus_epi16(
        _mm_packus_epi32(_mm256_castsi256_si128(c2), _mm256_extracti128_si256(c2, 1)),
        _mm_setzero_si128());
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), p01);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 16), p2);
    for (int i = 0; i < 8; ++i) {
      rows[i][3 * x] = lanes[3 * i];
      rows[i][3 * x + 1] = lanes[3 * i + 1];
      rows[i][3 * x + 2] = lanes[3 * i + 2];
    }
  }
}

// A source image seen through an orientation: pixel (x, y) of the view, of
// width x height pixels, starts at base + x * step_x + y * step_y bytes.
struct SourceView {
  const std::uint8_t* base;
  std::ptrdiff_t step_x;
  std::ptrdiff_t step_y;
  std::uint32_t width;
  std::uint32_t height;
};

// The two-pass resize shared by the RGB and grey entry points; C channels,
// weights already computed for the view's size.
//
// The output is made in bands of rows: each band runs the horizontal pass
// over just the source rows its own output rows read, into a buffer of its
// own, then the vertical pass. The values are those of one horizontal pass
// over all rows followed by one vertical pass (a source row is filtered the
// same way whichever band needs it); bands keep the intermediate small and in
// cache and let the pool work on several at once.
template <int C, typename Acc>
std::vector<std::uint8_t> two_pass(const SourceView& src, const ResampleWeights& hw,
                                   const ResampleWeights& vw) {
  const std::size_t out_w = hw.bounds.size();
  const std::size_t out_h = vw.bounds.size();
  const std::size_t row_len = out_w * C;
  auto source_row = [&](std::size_t y) {
    return src.base + static_cast<std::ptrdiff_t>(y) * src.step_y;
  };
  const bool plain_rows =
      src.step_x == C && src.step_y == static_cast<std::ptrdiff_t>(src.width) * C;
  const bool skip_h = plain_rows && is_identity(hw, src.width);
  const bool copy_v = is_identity(vw, src.height);

  std::vector<std::uint8_t> out(out_h * row_len);
  // Rows per band: enough that the rows shared with the next band are a
  // small part of the horizontal work.
  const std::size_t band_rows = std::max<std::size_t>(16, 4 * vw.kernel_size);
  const std::size_t bands = (out_h + band_rows - 1) / band_rows;
  auto do_band = [&](std::size_t band, std::vector<std::uint8_t>& tmp, std::vector<Acc>& acc) {
    const std::size_t y0 = band * band_rows, y1 = std::min(out_h, y0 + band_rows);
    std::size_t first = vw.bounds[y0].start, last = first;
    for (std::size_t y = y0; y < y1; ++y) {
      first = std::min<std::size_t>(first, vw.bounds[y].start);
      last = std::max<std::size_t>(
          last, static_cast<std::size_t>(vw.bounds[y].start) + vw.bounds[y].count);
    }
    const std::uint8_t* rows = nullptr;
    if (skip_h) {
      rows = source_row(first);
    } else {
      tmp.resize(std::max<std::size_t>(1, last - first) * row_len);
      std::size_t r = first;
      if constexpr (C == 3 && std::is_same_v<Acc, std::int32_t>) {
        // A quarter-turned view: neighbouring upright rows are neighbouring
        // stored pixels, so eight rows are filtered together.
        if ((src.step_y == 3 || src.step_y == -3) && have_avx2()) {
          for (; r + 8 <= last; r += 8) {
            std::uint8_t* group[8];
            for (int i = 0; i < 8; ++i) {
              const std::size_t upright_row = src.step_y > 0 ? r + static_cast<std::size_t>(i)
                                                             : r + 7 - static_cast<std::size_t>(i);
              group[i] = tmp.data() + (upright_row - first) * row_len;
            }
            const std::uint8_t* lowest = source_row(src.step_y > 0 ? r : r + 7);
            horizontal_rows8_turned_avx2(lowest, src.step_x, group, hw);
          }
        }
      }
      for (; r < last; ++r) {
        std::uint8_t* t = tmp.data() + (r - first) * row_len;
        if constexpr (C == 3 && std::is_same_v<Acc, std::int32_t>) {
          if (src.step_x == 3 && have_avx2()) {
            horizontal_row_rgb_avx2(source_row(r), src.width, t, hw);
            continue;
          }
        }
        if constexpr (C == 1 && std::is_same_v<Acc, std::int32_t>) {
          if (src.step_x == 1 && have_avx2()) {
            horizontal_row_grey_avx2(source_row(r), t, hw);
            continue;
          }
        }
        horizontal_row<C, Acc>(source_row(r), src.step_x, t, hw);
      }
      rows = tmp.data();
    }
    if (copy_v) {
      std::memcpy(out.data() + y0 * row_len, rows + (y0 - first) * row_len, (y1 - y0) * row_len);
      return;
    }
    acc.resize(row_len);
    for (std::size_t y = y0; y < y1; ++y) {
      const ResampleBound b = vw.bounds[y];
      const std::uint8_t* in = rows + (b.start - first) * row_len;
      const std::int32_t* k = &vw.coefficients[y * vw.kernel_size];
      if constexpr (std::is_same_v<Acc, std::int32_t>) {
        if (have_avx2()) {
          vertical_row_avx2(in, row_len, k, b.count, out.data() + y * row_len, acc.data());
          continue;
        }
      }
      vertical_row<Acc>(in, row_len, k, b.count, out.data() + y * row_len, acc.data());
    }
  };
  const std::size_t work = out_h * row_len * (vw.kernel_size + 3 * hw.kernel_size);
  if (bands > 1 && work >= kParallelWork) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, bands, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        std::vector<std::uint8_t> tmp;
                        std::vector<Acc> acc;
                        for (std::size_t b = r.begin(); b != r.end(); ++b) do_band(b, tmp, acc);
                      });
  } else {
    std::vector<std::uint8_t> tmp;
    std::vector<Acc> acc;
    for (std::size_t b = 0; b < bands; ++b) do_band(b, tmp, acc);
  }
  return out;
}

template <int C>
std::vector<std::uint8_t> resize_view(const SourceView& src, std::uint32_t out_w,
                                      std::uint32_t out_h, float extent_x, float extent_y) {
  const ResampleWeights hw = resample_weights(src.width, extent_x, out_w);
  const ResampleWeights vw = resample_weights(src.height, extent_y, out_h);
  if (fits_int32(hw) && fits_int32(vw)) return two_pass<C, std::int32_t>(src, hw, vw);
  return two_pass<C, std::int64_t>(src, hw, vw);
}

template <int C>
std::vector<std::uint8_t> resize_channels(const std::uint8_t* src, std::uint32_t sw,
                                          std::uint32_t sh, std::uint32_t out_w,
                                          std::uint32_t out_h, float extent_x, float extent_y) {
  const SourceView view{src, C, static_cast<std::ptrdiff_t>(sw) * C, sw, sh};
  return resize_view<C>(view, out_w, out_h, extent_x, extent_y);
}

}  // namespace

ResampleWeights resample_weights(std::uint32_t source_size, float source_extent,
                                 std::uint32_t output_size) {
  ResampleWeights w;
  const double scale = static_cast<double>(source_extent) / static_cast<double>(output_size);
  const double filter_scale = std::max(scale, 1.0);
  const double support = 3.0 * filter_scale;
  const double ceil_support = std::ceil(support);
  // A NaN or enormous support cannot size a kernel; such extents never come
  // from our callers, but the weights must still be well formed.
  const std::uint32_t ksize = (std::isfinite(ceil_support) && ceil_support < 1.0e8)
                                  ? static_cast<std::uint32_t>(ceil_support) * 2 + 1
                                  : 1;
  w.kernel_size = ksize;
  w.bounds.resize(output_size);
  w.coefficients.assign(static_cast<std::size_t>(output_size) * ksize, 0);
  const double ss = 1.0 / filter_scale;
  std::vector<double> k(ksize);
  for (std::uint32_t i = 0; i < output_size; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * scale;
    std::int32_t start = trunc_i32(centre - support + 0.5);
    if (start <= 0) start = 0;
    std::int64_t end = trunc_i32(support + centre + 0.5);
    end = std::min<std::int64_t>(end, source_size);
    std::int64_t count = end - start;
    if (count <= 0) count = 0;
    count = std::min<std::int64_t>(count, ksize);
    double sum = 0.0;
    for (std::int64_t j = 0; j < count; ++j) {
      const double v = lanczos3((static_cast<double>(j + start) - centre + 0.5) * ss);
      k[static_cast<std::size_t>(j)] = v;
      sum += v;
    }
    std::int32_t* out = &w.coefficients[static_cast<std::size_t>(i) * ksize];
    for (std::int64_t j = 0; j < count; ++j) {
      double v = k[static_cast<std::size_t>(j)];
      if (sum != 0.0) v /= sum;
      out[j] = trunc_i32(v < 0.0 ? v * kOne - 0.5 : v * kOne + 0.5);
    }
    w.bounds[i] = {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(count)};
  }
  return w;
}

DecodedImage resize_rgb8(const DecodedImage& image, std::uint32_t width, std::uint32_t height) {
  DecodedImage out;
  out.width = width;
  out.height = height;
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0) {
    out.pixels.assign(static_cast<std::size_t>(width) * height * 3, 0);
    return out;
  }
  if (width == image.width && height == image.height) {
    out.pixels = image.pixels;
    return out;
  }
  out.pixels =
      resize_channels<3>(image.pixels.data(), image.width, image.height, width, height,
                         static_cast<float>(image.width), static_cast<float>(image.height));
  return out;
}

GrayImage resize_separable(const GrayImage& image, std::uint32_t width, std::uint32_t height,
                           float extent_x, float extent_y) {
  GrayImage out;
  out.width = width;
  out.height = height;
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0) {
    out.pixels.assign(static_cast<std::size_t>(width) * height, 0);
    return out;
  }
  if (width == image.width && height == image.height &&
      extent_x == static_cast<float>(image.width) && extent_y == static_cast<float>(image.height)) {
    out.pixels = image.pixels;
    return out;
  }
  out.pixels = resize_channels<1>(image.pixels.data(), image.width, image.height, width, height,
                                  extent_x, extent_y);
  return out;
}

namespace {

std::uint32_t reduction_factor(double ratio) {
  double v = ratio * 0.5;
  if (!(v > 0.0)) v = 0.0;
  if (v > 4294967295.0) v = 4294967295.0;
  const auto f = static_cast<std::uint32_t>(v);
  return f <= 1 ? 1 : f;
}

// Rounded block means over fx x fy blocks; edge blocks average what they hold.
GrayImage block_reduce(const GrayImage& src, std::uint32_t fx, std::uint32_t fy) {
  GrayImage out;
  out.width = static_cast<std::uint32_t>((static_cast<std::uint64_t>(src.width) + fx - 1) / fx);
  out.height = static_cast<std::uint32_t>((static_cast<std::uint64_t>(src.height) + fy - 1) / fy);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
  const std::size_t sw = src.width;
  for_rows(out.height, sw * fy, [&](std::size_t j) {
    std::vector<std::uint64_t> sums(out.width, 0);
    const std::size_t y0 = j * fy;
    const std::size_t y1 = std::min<std::size_t>(src.height, y0 + fy);
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = &src.pixels[y * sw];
      for (std::size_t i = 0; i < out.width; ++i) {
        const std::size_t x0 = i * fx;
        const std::size_t x1 = std::min<std::size_t>(sw, x0 + fx);
        std::uint64_t s = 0;
        for (std::size_t x = x0; x < x1; ++x) s += row[x];
        sums[i] += s;
      }
    }
    const std::uint64_t bh = y1 - y0;
    for (std::size_t i = 0; i < out.width; ++i) {
      const std::uint64_t bw = std::min<std::size_t>(sw, i * fx + fx) - i * fx;
      const std::uint64_t n = bw * bh;
      out.pixels[j * out.width + i] = static_cast<std::uint8_t>((sums[i] + n / 2) / n);
    }
  });
  return out;
}

std::int64_t floor_i32(double v) {
  return trunc_i32(std::floor(v));
}
std::int64_t ceil_i32(double v) {
  return trunc_i32(std::ceil(v));
}

}  // namespace

GrayImage resize_rgb_two_step(const GrayImage& image, std::uint32_t max_width,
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

namespace imaging_internal {

DecodedImage resize_rgb8_oriented(const DecodedImage& image, std::uint32_t orientation,
                                  std::uint32_t width, std::uint32_t height) {
  if (orientation < 2 || orientation > 8) return resize_rgb8(image, width, height);
  const std::ptrdiff_t w = image.width, h = image.height, row = w * 3;
  const bool swaps = orientation >= 5;
  const std::uint32_t vw = swaps ? image.height : image.width;
  const std::uint32_t vh = swaps ? image.width : image.height;
  DecodedImage out;
  out.width = width;
  out.height = height;
  if (width == 0 || height == 0 || vw == 0 || vh == 0) {
    out.pixels.assign(static_cast<std::size_t>(width) * height * 3, 0);
    return out;
  }
  // Where pixel (x, y) of the upright view lies in the stored image.
  std::ptrdiff_t base = 0, sx = 3, sy = row;
  switch (orientation) {
    case 2:
      base = (w - 1) * 3;
      sx = -3;
      sy = row;
      break;
    case 3:
      base = (w - 1) * 3 + (h - 1) * row;
      sx = -3;
      sy = -row;
      break;
    case 4:
      base = (h - 1) * row;
      sx = 3;
      sy = -row;
      break;
    case 5:
      base = 0;
      sx = row;
      sy = 3;
      break;
    case 6:
      base = (h - 1) * row;
      sx = -row;
      sy = 3;
      break;
    case 7:
      base = (w - 1) * 3 + (h - 1) * row;
      sx = -row;
      sy = -3;
      break;
    default:
      base = (w - 1) * 3;
      sx = row;
      sy = -3;
      break;  // 8
  }
  const SourceView view{image.pixels.data() + base, sx, sy, vw, vh};
  out.pixels = resize_view<3>(view, width, height, static_cast<float>(vw), static_cast<float>(vh));
  return out;
}

}  // namespace imaging_internal
}  // namespace vorpix
