// The AVX2 loops of the two passes, for axes whose sums fit 32 bits. Integer
// sums do not depend on their order, so these give exactly the values of the
// plain loops; each function carries its own target so that nothing here runs
// on a processor without AVX2 (avx2_row_passes answers nothing there).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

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

// The source pixels the taps of an axis reach: [first, last).
std::pair<std::size_t, std::size_t> source_span(const ResampleWeights& w) {
  std::size_t q0 = SIZE_MAX, q1 = 0;
  for (const ResampleBound& b : w.bounds) {
    if (b.count == 0) continue;
    q0 = std::min<std::size_t>(q0, b.start);
    q1 = std::max<std::size_t>(q1, std::size_t{b.start} + b.count);
  }
  if (q0 > q1) q0 = q1 = 0;
  return {q0, q1};
}

// Eight rows of 8 bytes each (the low halves of r[0..7]) turned into eight
// columns: 16-byte store k holds columns 2k and 2k + 1, the rows in order.
__attribute__((target("avx2"))) inline void transpose8x8(const __m128i r[8], __m128i out[4]) {
  const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]);
  const __m128i t1 = _mm_unpacklo_epi8(r[2], r[3]);
  const __m128i t2 = _mm_unpacklo_epi8(r[4], r[5]);
  const __m128i t3 = _mm_unpacklo_epi8(r[6], r[7]);
  const __m128i u0 = _mm_unpacklo_epi16(t0, t1);
  const __m128i u1 = _mm_unpackhi_epi16(t0, t1);
  const __m128i u2 = _mm_unpacklo_epi16(t2, t3);
  const __m128i u3 = _mm_unpackhi_epi16(t2, t3);
  out[0] = _mm_unpacklo_epi32(u0, u2);
  out[1] = _mm_unpackhi_epi32(u0, u2);
  out[2] = _mm_unpacklo_epi32(u1, u3);
  out[3] = _mm_unpackhi_epi32(u1, u3);
}

// Eight RGB rows as three channel planes of 8-sample columns: plane c holds
// at bytes 8q .. 8q + 7 the eight rows' channel c of view pixel q (q counted
// from \p q0). \p rows[i] is the address of row i's view pixel 0, the view's
// pixels 3 bytes apart forwards (\p mirrored false) or backwards (true).
// Eight pixels at a time: 24 bytes of each row split into channels, then
// each channel's 8 x 8 block turned.
__attribute__((target("avx2"))) void rows8_to_planes(const std::uint8_t* const rows[8],
                                                     bool mirrored, std::size_t q0, std::size_t q1,
                                                     std::uint8_t* const planes[3]) {
  const __m128i r_g_lo = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1);
  const __m128i r_g_hi =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 10, 13, -1, -1, -1, -1, -1, 8, 11, 14);
  const __m128i b_lo = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  // Stored pixel order is reversed for a mirrored view: column k of a block
  // is then view pixel 7 - k.
  const __m128i swap = _mm_setr_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  std::size_t q = q0;
  for (; q + 8 <= q1; q += 8) {
    __m128i rg[8], b[8];
    for (int i = 0; i < 8; ++i) {
      // The block's 24 bytes start at its lowest-addressed pixel.
      const std::uint8_t* p = mirrored ? rows[i] - 3 * (q + 7) : rows[i] + 3 * q;
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
      rg[i] = _mm_or_si128(_mm_shuffle_epi8(lo, r_g_lo), _mm_shuffle_epi8(hi, r_g_hi));
      b[i] = _mm_or_si128(_mm_shuffle_epi8(lo, b_lo), _mm_shuffle_epi8(hi, b_hi));
    }
    __m128i g[8];
    for (int i = 0; i < 8; ++i) g[i] = _mm_unpackhi_epi64(rg[i], rg[i]);
    const __m128i* channel_rows[3] = {rg, g, b};
    for (int c = 0; c < 3; ++c) {
      __m128i cols[4];
      transpose8x8(channel_rows[c], cols);
      std::uint8_t* dst = planes[c] + 8 * (q - q0);
      for (int k = 0; k < 4; ++k) {
        if (mirrored) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * (6 - 2 * k)),
                           _mm_shuffle_epi8(cols[k], swap));
        } else {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * k), cols[k]);
        }
      }
    }
  }
  for (; q < q1; ++q) {
    for (int i = 0; i < 8; ++i) {
      const std::uint8_t* p = mirrored ? rows[i] - 3 * q : rows[i] + 3 * q;
      for (int c = 0; c < 3; ++c) planes[c][8 * (q - q0) + static_cast<std::size_t>(i)] = p[c];
    }
  }
}

// The way back from rows8_to_planes for output rows: \p packed holds, for
// each output pixel x, 24 bytes (channel c of row i at 8c + i); row i of
// the eight gets its pixels RGB-interleaved at out[i] (null rows are not
// written).
__attribute__((target("avx2"))) void packed_to_rows8(const std::uint8_t* packed, std::size_t n,
                                                     std::uint8_t* const out[8]) {
  // Row i's eight R, G and B bytes interleaved into 24 bytes: the first 16
  // from R|G (one register) and B, the last 8 likewise.
  const __m128i rg_lo = _mm_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, 4, 12, -1, 5);
  const __m128i b_lo = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
  const __m128i rg_hi = _mm_setr_epi8(13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b_hi = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    // Channel c of pixels x .. x + 7 as an 8 x 8 block, one pixel per row.
    __m128i by_row[3][4];
    for (int c = 0; c < 3; ++c) {
      __m128i cols[8];
      for (int q = 0; q < 8; ++q) {
        cols[q] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(packed + 24 * (x + q) + 8 * c));
      }
      transpose8x8(cols, by_row[c]);
    }
    for (int i = 0; i < 8; ++i) {
      if (out[i] == nullptr) continue;
      // Rows 2k and 2k + 1 share one register: the low or high 8 bytes.
      const int k = i / 2;
      const bool high = i % 2 == 1;
      const __m128i r = high ? _mm_unpackhi_epi64(by_row[0][k], by_row[0][k]) : by_row[0][k];
      const __m128i g = high ? _mm_unpackhi_epi64(by_row[1][k], by_row[1][k]) : by_row[1][k];
      const __m128i b = high ? _mm_unpackhi_epi64(by_row[2][k], by_row[2][k]) : by_row[2][k];
      const __m128i rg = _mm_unpacklo_epi64(r, g);
      const __m128i lo = _mm_or_si128(_mm_shuffle_epi8(rg, rg_lo), _mm_shuffle_epi8(b, b_lo));
      const __m128i hi = _mm_or_si128(_mm_shuffle_epi8(rg, rg_hi), _mm_shuffle_epi8(b, b_hi));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[i] + 3 * x), lo);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out[i] + 3 * x + 16), hi);
    }
  }
  for (; x < n; ++x) {
    for (int i = 0; i < 8; ++i) {
      if (out[i] == nullptr) continue;
      for (int c = 0; c < 3; ++c) out[i][3 * x + c] = packed[24 * x + 8 * c + i];
    }
  }
}

// Horizontal pass of eight rows held as channel planes (see rows8_to_planes,
// from view pixel \p q0 on): each tap is one 8-byte load per channel times a
// broadcast coefficient, lane i belonging to row i. Output pixel x goes to
// \p packed at 24x as three 8-byte groups, R, G and B of the eight rows.
__attribute__((target("avx2"))) void horizontal_planes8(const std::uint8_t* const planes[3],
                                                        std::size_t q0, const ResampleWeights& w,
                                                        std::uint8_t* packed) {
  const std::size_t out_w = w.bounds.size();
  const std::uint32_t ks = w.kernel_size;
  const __m256i half = _mm256_set1_epi32(kHalf);
  for (std::size_t x = 0; x < out_w; ++x, packed += 24) {
    const std::uint32_t count = w.bounds[x].count;
    const std::int32_t* k = &w.coefficients[x * ks];
    if (count == 0) {
      std::memset(packed, 0, 24);
      continue;
    }
    __m256i a0 = half, a1 = half, a2 = half;
    const std::size_t at = 8 * (w.bounds[x].start - q0);
    const std::uint8_t* pr = planes[0] + at;
    const std::uint8_t* pg = planes[1] + at;
    const std::uint8_t* pb = planes[2] + at;
    for (std::uint32_t j = 0; j < count; ++j) {
      const __m256i c = _mm256_set1_epi32(k[j]);
      a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(widen8(pr + 8 * j), c));
      a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(widen8(pg + 8 * j), c));
      a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(widen8(pb + 8 * j), c));
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(packed), pack_sums8(a0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(packed + 8), pack_sums8(a1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(packed + 16), pack_sums8(a2));
  }
}

__attribute__((target("avx2"))) void horizontal_rgb(const SourceView& src, std::size_t first,
                                                    std::size_t last, const ResampleWeights& w,
                                                    std::uint8_t* dst) {
  const std::size_t row_len = w.bounds.size() * 3;
  std::size_t r = first;
  // A quarter-turned view: neighbouring upright rows are neighbouring stored
  // pixels, so eight rows are filtered together as they lie.
  if (src.step_y == 3 || src.step_y == -3) {
    for (; r + 8 <= last; r += 8) {
      std::uint8_t* group[8];
      for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t upright_row = src.step_y > 0 ? r + i : r + 7 - i;
        group[i] = dst + (upright_row - first) * row_len;
      }
      horizontal_rows8_turned(src.row(src.step_y > 0 ? r : r + 7), src.step_x, group, w);
    }
  } else if ((src.step_x == 3 || src.step_x == -3) && !w.bounds.empty()) {
    // Rows of pixels: eight rows at a time are laid out as channel planes
    // of 8-row columns (the source pixels the taps reach, once), then
    // filtered together. A short last group repeats its last row.
    const auto [q0, q1] = source_span(w);
    const std::size_t plane_len = 8 * (q1 - q0);
    const std::size_t out_w = w.bounds.size();
    std::unique_ptr<std::uint8_t[]> store(new std::uint8_t[3 * plane_len + 24 * out_w]);
    std::uint8_t* const planes[3] = {store.get(), store.get() + plane_len,
                                     store.get() + 2 * plane_len};
    std::uint8_t* const packed = store.get() + 3 * plane_len;
    for (; r < last; r += 8) {
      const std::uint8_t* rows[8];
      std::uint8_t* out[8];
      for (std::size_t i = 0; i < 8; ++i) {
        const bool real = r + i < last;
        rows[i] = src.row(real ? r + i : last - 1);
        out[i] = real ? dst + (r + i - first) * row_len : nullptr;
      }
      rows8_to_planes(rows, src.step_x < 0, q0, q1, planes);
      horizontal_planes8(planes, q0, w, packed);
      packed_to_rows8(packed, out_w, out);
    }
    return;
  }
  // What is left: the rows a quarter-turned group of eight leaves over.
  if (r < last)
    scalar_row_passes(false).horizontal_rgb(src, r, last, w, dst + (r - first) * row_len);
}

// Eight grey rows as one plane of 8-sample columns: bytes 8q .. 8q + 7 hold
// pixel q (counted from \p q0) of rows 0 .. 7.
__attribute__((target("avx2"))) void grey_rows8_to_plane(const std::uint8_t* const rows[8],
                                                         std::size_t q0, std::size_t q1,
                                                         std::uint8_t* plane) {
  std::size_t q = q0;
  for (; q + 8 <= q1; q += 8) {
    __m128i r[8];
    for (int i = 0; i < 8; ++i)
      r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[i] + q));
    __m128i cols[4];
    transpose8x8(r, cols);
    std::uint8_t* dst = plane + 8 * (q - q0);
    for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * k), cols[k]);
  }
  for (; q < q1; ++q) {
    for (int i = 0; i < 8; ++i) plane[8 * (q - q0) + static_cast<std::size_t>(i)] = rows[i][q];
  }
}

// Horizontal pass of eight grey rows held as a plane: output pixel x of the
// eight rows goes to \p packed at 8x, lane i belonging to row i.
__attribute__((target("avx2"))) void grey_plane8(const std::uint8_t* plane, std::size_t q0,
                                                 const ResampleWeights& w, std::uint8_t* packed) {
  const std::size_t out_w = w.bounds.size();
  const std::uint32_t ks = w.kernel_size;
  const __m256i half = _mm256_set1_epi32(kHalf);
  for (std::size_t x = 0; x < out_w; ++x, packed += 8) {
    const std::uint32_t count = w.bounds[x].count;
    if (count == 0) {
      std::memset(packed, 0, 8);
      continue;
    }
    const std::int32_t* k = &w.coefficients[x * ks];
    const std::uint8_t* p = plane + 8 * (w.bounds[x].start - q0);
    __m256i a = half;
    for (std::uint32_t j = 0; j < count; ++j, p += 8)
      a = _mm256_add_epi32(a, _mm256_mullo_epi32(widen8(p), _mm256_set1_epi32(k[j])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(packed), pack_sums8(a));
  }
}

// The way back for grey rows: \p packed holds 8 bytes per output pixel, row
// i's at byte i; row i gets its n pixels at out[i] (null rows are skipped).
__attribute__((target("avx2"))) void grey_packed_to_rows8(const std::uint8_t* packed, std::size_t n,
                                                          std::uint8_t* const out[8]) {
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    __m128i cols[8];
    for (int q = 0; q < 8; ++q)
      cols[q] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(packed + 8 * (x + q)));
    __m128i rows[4];
    transpose8x8(cols, rows);
    for (int i = 0; i < 8; ++i) {
      if (out[i] == nullptr) continue;
      const __m128i r = i % 2 == 1 ? _mm_unpackhi_epi64(rows[i / 2], rows[i / 2]) : rows[i / 2];
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out[i] + x), r);
    }
  }
  for (; x < n; ++x) {
    for (int i = 0; i < 8; ++i) {
      if (out[i] != nullptr) out[i][x] = packed[8 * x + static_cast<std::size_t>(i)];
    }
  }
}

// Horizontal pass of plain grey rows, eight at a time as a plane.
__attribute__((target("avx2"))) void horizontal_grey(const SourceView& src, std::size_t first,
                                                     std::size_t last, const ResampleWeights& w,
                                                     std::uint8_t* dst) {
  if (src.step_x != 1 || w.bounds.empty()) {
    scalar_row_passes(false).horizontal_grey(src, first, last, w, dst);
    return;
  }
  const std::size_t out_w = w.bounds.size();
  const auto [q0, q1] = source_span(w);
  std::unique_ptr<std::uint8_t[]> store(new std::uint8_t[8 * (q1 - q0) + 8 * out_w]);
  std::uint8_t* const plane = store.get();
  std::uint8_t* const packed = store.get() + 8 * (q1 - q0);
  for (std::size_t r = first; r < last; r += 8) {
    const std::uint8_t* rows[8];
    std::uint8_t* out[8];
    for (std::size_t i = 0; i < 8; ++i) {
      const bool real = r + i < last;
      rows[i] = src.row(real ? r + i : last - 1);
      out[i] = real ? dst + (r + i - first) * out_w : nullptr;
    }
    grey_rows8_to_plane(rows, q0, q1, plane);
    grey_plane8(plane, q0, w, packed);
    grey_packed_to_rows8(packed, out_w, out);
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
