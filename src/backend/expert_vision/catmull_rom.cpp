/*
 * Resizes 8-bit RGB images with the Catmull-Rom cubic, in full or for just a window of the result.
 * Each output row or column gets a list of source positions with weights that sum to 1. The row
 * pass's lists are made first, because their reach decides which source columns the column pass
 * must cover. That pass blends source rows into float rows, using AVX2 where the processor has it,
 * and the row pass then blends those across and rounds to bytes once, at the end.
 */
#include "backend/expert_vision/catmull_rom.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "backend/expert_vision/catmull_rom_internal.h"

namespace vorpix {

namespace expert_vision_internal {

// Adds to what acc already holds, so the caller must zero it before the first tap. n counts
// channel values, three to a pixel.
void accumulate_weighted_row_scalar(float* acc, const std::uint8_t* src, std::size_t n,
                                    float weight) {
  for (std::size_t k = 0; k < n; ++k) acc[k] += static_cast<float>(src[k]) * weight;
}

// The attribute allows AVX2 instructions in this function alone, so it may be called only when
// catmull_rom_uses_avx2 returns true.
__attribute__((target("avx2"))) void accumulate_weighted_row_avx2(float* acc,
                                                                  const std::uint8_t* src,
                                                                  std::size_t n, float weight) {
  const __m256 w = _mm256_set1_ps(weight);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    // Loads exactly eight bytes, so the loop never reads beyond src + n.
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + k));
    const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
    // The multiply and the add are separate steps on purpose of equal rounding: a fused one rounds
    // once and could differ from a scalar loop that rounds twice.
    _mm256_storeu_ps(acc + k, _mm256_add_ps(_mm256_loadu_ps(acc + k), _mm256_mul_ps(values, w)));
  }
  // The scalar loop finishes what does not fill a vector: of 20 values, 16 go through the vectors
  // and 4 through here.
  accumulate_weighted_row_scalar(acc + k, src + k, n - k, weight);
}

bool catmull_rom_uses_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

}  // namespace expert_vision_internal

namespace {

namespace evi = expert_vision_internal;

// The intermediate of the column pass: rows of 3 floats per pixel over the
// source columns [first_column, first_column + width).
struct FloatRows {
  // Source column held at index 0 of each row; the row pass subtracts it from its tap positions.
  std::uint32_t first_column = 0;
  std::uint32_t width = 0;
  std::vector<float> values;
};

// Column pass for output rows [top, top + rows) over source columns
// [x0, x1). Each value adds its taps in order from 0.0, as one accumulator
// per pixel and channel; the taps are applied a block of columns at a time,
// so that the accumulators stay in the first-level cache while the vector
// loop runs across them without changing that order.
FloatRows vertical_pass(const DecodedImage& image, std::uint32_t height, std::uint32_t top,
                        std::uint32_t rows, std::uint32_t x0, std::uint32_t x1) {
  FloatRows out;
  out.first_column = x0;
  out.width = x1 - x0;
  const std::size_t row_len = std::size_t{out.width} * 3;
  out.values.assign(row_len * rows, 0.0f);
  const std::size_t stride = std::size_t{image.width} * 3;
  const auto accumulate = evi::catmull_rom_uses_avx2() ? evi::accumulate_weighted_row_avx2
                                                       : evi::accumulate_weighted_row_scalar;
  // 2048 floats are 8 KiB of accumulators. A block may split a pixel, which is harmless as each
  // channel value is summed on its own. Being a multiple of 8, it leaves a scalar tail only in the
  // last block.
  constexpr std::size_t kBlock = 2048;
  for (std::uint32_t r = 0; r < rows; ++r) {
    // Taps depend on the full output height and the absolute row, so a crop gets the same values
    // as that part of a full resize.
    const CubicTaps taps = catmull_rom_taps(image.height, height, top + r);
    float* acc = out.values.data() + r * row_len;
    for (std::size_t b = 0; b < row_len; b += kBlock) {
      const std::size_t n = std::min(kBlock, row_len - b);
      for (std::size_t i = 0; i < taps.weights.size(); ++i) {
        const std::uint8_t* src =
            image.pixels.data() + (taps.first + i) * stride + std::size_t{x0} * 3 + b;
        accumulate(acc + b, src, n, taps.weights[i]);
      }
    }
  }
  return out;
}

// The cubic's negative weights can push a sum below 0 or above 255, and converting such a float to
// a byte would be undefined, so the clamp comes first. Halves round up: 127.5 gives 128.
std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::round(std::clamp(v, 0.0f, 255.0f)));
}

}  // namespace

// Gives 1 at 0, 0.5625 at 0.5, 0 at 1, -0.0625 at 1.5 and 0 from 2 on.
float catmull_rom_kernel(float t) {
  const float a = std::fabs(t);
  float k = 0.0f;
  if (a < 1.0f) {
    k = 9.0f * (a * a * a) + -15.0f * (a * a) + 6.0f;
  } else if (a < 2.0f) {
    k = -3.0f * (a * a * a) + 15.0f * (a * a) + -24.0f * a + 12.0f;
  }
  return k / 6.0f;
}

// Both sizes must be above zero. For 4 pixels reduced to 2, position 0 has its centre at 1 and a
// support of 4, so the range -3 to 5 is cut to pixels 0 to 3. Their weights come out near 0.459,
// 0.459, 0.120 and -0.037.
CubicTaps catmull_rom_taps(std::uint32_t source_size, std::uint32_t output_size,
                           std::uint32_t position) {
  const float ratio = static_cast<float>(source_size) / static_cast<float>(output_size);
  // Reducing widens the kernel by the ratio so that all source pixels contribute; enlarging keeps
  // its natural reach of 2.
  const float sratio = std::max(ratio, 1.0f);
  const float support = 2.0f * sratio;
  const float centre = (static_cast<float>(position) + 0.5f) * ratio;
  const std::int64_t n = source_size;
  // The two clamps keep the range inside the source and at least one pixel long.
  const std::int64_t left =
      std::clamp(static_cast<std::int64_t>(std::floor(centre - support)), std::int64_t{0}, n - 1);
  const std::int64_t right =
      std::clamp(static_cast<std::int64_t>(std::ceil(centre + support)), left + 1, n);
  CubicTaps taps;
  taps.first = static_cast<std::uint32_t>(left);
  // Pixel i has its centre at i + 0.5, so the half is taken off here once instead of being added
  // to each i.
  const float origin = centre - 0.5f;
  float sum = 0.0f;
  for (std::int64_t i = left; i < right; ++i) {
    const float w = catmull_rom_kernel((static_cast<float>(i) - origin) / sratio);
    taps.weights.push_back(w);
    sum += w;
  }
  // Dividing by the sum keeps a flat area at its own value, also at the borders where part of the
  // kernel was cut off.
  for (float& w : taps.weights) w /= sum;
  return taps;
}

DecodedImage resize_catmull_rom(const DecodedImage& image, std::uint32_t width,
                                std::uint32_t height) {
  return resize_catmull_rom_crop(image, width, height, 0, 0, width, height);
}

// width and height describe the whole resized image, and the window must lie inside it, since
// nothing here checks that. An empty source gives a black window of the requested size.
DecodedImage resize_catmull_rom_crop(const DecodedImage& image, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t left, std::uint32_t top,
                                     std::uint32_t crop_width, std::uint32_t crop_height) {
  DecodedImage out;
  out.width = crop_width;
  out.height = crop_height;
  out.pixels.assign(std::size_t{crop_width} * crop_height * 3, 0);
  if (crop_width == 0 || crop_height == 0 || image.width == 0 || image.height == 0) return out;

  // At equal size the kernel falls on whole distances, with weight 1 on the pixel itself and 0 on
  // its neighbours, so a plain copy gives the same result.
  if (image.width == width && image.height == height) {
    for (std::uint32_t y = 0; y < crop_height; ++y) {
      const auto* src = image.pixels.data() + ((std::size_t{top} + y) * width + left) * 3;
      std::copy(src, src + std::size_t{crop_width} * 3,
                out.pixels.data() + std::size_t{y} * crop_width * 3);
    }
    return out;
  }

  // The row pass reads only the intermediate columns its taps reach.
  std::vector<CubicTaps> column_taps;
  column_taps.reserve(crop_width);
  // Both bounds start at the opposite end, so the first list of taps replaces them.
  std::uint32_t x0 = image.width;
  std::uint32_t x1 = 0;
  for (std::uint32_t x = 0; x < crop_width; ++x) {
    column_taps.push_back(catmull_rom_taps(image.width, width, left + x));
    const auto& t = column_taps.back();
    x0 = std::min(x0, t.first);
    x1 = std::max(x1, t.first + static_cast<std::uint32_t>(t.weights.size()));
  }
  const FloatRows mid = vertical_pass(image, height, top, crop_height, x0, x1);

  const std::size_t mid_len = std::size_t{mid.width} * 3;
  for (std::uint32_t y = 0; y < crop_height; ++y) {
    const float* row = mid.values.data() + y * mid_len;
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * crop_width * 3;
    for (std::uint32_t x = 0; x < crop_width; ++x) {
      const CubicTaps& taps = column_taps[x];
      // Taps count source columns, while the intermediate begins at first_column. As that is the
      // smallest first tap, the difference cannot go below zero.
      const float* src = row + std::size_t{taps.first - mid.first_column} * 3;
      float r = 0.0f, g = 0.0f, b = 0.0f;
      for (std::size_t i = 0; i < taps.weights.size(); ++i) {
        const float w = taps.weights[i];
        r += src[i * 3] * w;
        g += src[i * 3 + 1] * w;
        b += src[i * 3 + 2] * w;
      }
      dst[x * 3] = to_byte(r);
      dst[x * 3 + 1] = to_byte(g);
      dst[x * 3 + 2] = to_byte(b);
    }
  }
  return out;
}

}  // namespace vorpix
