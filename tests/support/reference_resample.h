#pragma once
// The resampler's two passes transcribed plainly, with 64-bit sums and no
// shortcut, so that the tuned resampler and every path built on it can be
// held to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/imaging/resample.h"

namespace vorpix::testing {

// A transcription of the two-pass arithmetic with 64-bit accumulators and no
// shortcuts, to hold the tuned implementation to the same values.
inline std::vector<std::uint8_t> reference_resize(const std::vector<std::uint8_t>& src,
                                                  std::uint32_t sw, std::uint32_t sh, int c,
                                                  std::uint32_t ow, std::uint32_t oh, float ex,
                                                  float ey) {
  const ResampleWeights h = resample_weights(sw, ex, ow);
  const ResampleWeights v = resample_weights(sh, ey, oh);
  const std::size_t first = v.bounds.front().start;
  const std::size_t last = v.bounds.back().start + v.bounds.back().count;
  const std::size_t rows = std::max<std::size_t>(1, last - first);
  std::vector<std::uint8_t> tmp(rows * ow * c, 0);
  for (std::size_t r = first; r < last; ++r) {
    for (std::size_t x = 0; x < ow; ++x) {
      for (int ch = 0; ch < c; ++ch) {
        std::int64_t acc = 2097152;
        for (std::uint32_t j = 0; j < h.bounds[x].count; ++j) {
          acc += std::int64_t{src[(r * sw + h.bounds[x].start + j) * c + ch]} *
                 h.coefficients[x * h.kernel_size + j];
        }
        std::int64_t val = acc >> 22;
        tmp[((r - first) * ow + x) * c + ch] =
            h.bounds[x].count == 0
                ? 0
                : static_cast<std::uint8_t>(std::clamp<std::int64_t>(val, 0, 255));
      }
    }
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(ow) * oh * c, 0);
  for (std::size_t y = 0; y < oh; ++y) {
    for (std::size_t x = 0; x < ow; ++x) {
      for (int ch = 0; ch < c; ++ch) {
        if (v.bounds[y].count == 0) continue;
        std::int64_t acc = 2097152;
        for (std::uint32_t j = 0; j < v.bounds[y].count; ++j) {
          acc += std::int64_t{tmp[((v.bounds[y].start - first + j) * ow + x) * c + ch]} *
                 v.coefficients[y * v.kernel_size + j];
        }
        out[(y * ow + x) * c + ch] =
            acc < 4194304 ? 0 : static_cast<std::uint8_t>(std::min<std::int64_t>(acc >> 22, 255));
      }
    }
  }
  return out;
}

}  // namespace vorpix::testing
