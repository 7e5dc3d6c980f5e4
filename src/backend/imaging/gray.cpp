#include "backend/imaging/gray.h"

#include <cstddef>

namespace vorpix {

GrayImage rgb_to_gray8(const DecodedImage& image) {
  GrayImage out;
  out.width = image.width;
  out.height = image.height;
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  out.pixels.resize(n);
  const std::uint8_t* src = image.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  // Plain integer arithmetic in a flat loop so the compiler vectorises it;
  // the weights sum to 65536, so the result never exceeds 255.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = src[3 * i], g = src[3 * i + 1], b = src[3 * i + 2];
    dst[i] = static_cast<std::uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
  }
  return out;
}

}  // namespace vorpix
