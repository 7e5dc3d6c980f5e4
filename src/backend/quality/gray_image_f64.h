#pragma once
// A grey raster of 64-bit samples: the image type every fast measure works on.
// Samples are stored row by row from the top, each row left to right, with no
// padding; sample (x, y) sits at index y * width + x.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorpix {

struct GrayImageF64 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<double> data;  // width * height samples

  GrayImageF64() = default;
  GrayImageF64(std::uint32_t w, std::uint32_t h, double fill = 0.0)
      : width(w), height(h), data(static_cast<std::size_t>(w) * h, fill) {}

  double at(std::size_t x, std::size_t y) const { return data[y * width + x]; }
  double& at(std::size_t x, std::size_t y) { return data[y * width + x]; }
  std::size_t size() const { return data.size(); }
};

}  // namespace vorpix
