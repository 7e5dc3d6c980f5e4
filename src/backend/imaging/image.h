#pragma once
// The rasters that decoding hands to everything downstream: thumbnails, the
// fast measures, the hashes, the expert models and the watermark renderer.
//
//   auto img = vorpix::decode_image(path);            // DecodedImage, RGB
//   auto grey = vorpix::rgb_to_gray8(*img);          // GrayImage, one byte a pixel
#include <cstdint>
#include <vector>

namespace vorpix {

/// An 8-bit RGB raster: rows top to bottom, three bytes per pixel (R, G, B),
/// no padding, so `pixels.size() == width * height * 3`. Moved, never shared.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

/// An 8-bit grey raster: rows top to bottom, one byte per pixel, no padding,
/// so `pixels.size() == width * height`.
struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

}  // namespace vorpix
