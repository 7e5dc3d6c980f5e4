#pragma once
// The float tensors the expert models are fed: one contiguous row-major
// buffer and its shape. The inference engine reads the buffer in place, so a
// tensor must stay alive and unchanged until the run that uses it returns.
//
//   FloatTensor t = rgb_to_nchw_input(face, 127.5f, 127.5f).value();  // [1,3,112,112]
//   float first_blue = t.values[2 * 112 * 112];

#include <array>
#include <cstdint>
#include <vector>

namespace vorpix {

/// Row-major 32-bit floats; `values.size()` is the product of `shape`.
struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

/// ImageNet's per-channel mean and deviation (R, G, B, on the 0..1 scale):
/// the defaults of the DINOv2 and NIMA inputs.
inline constexpr std::array<float, 3> kImageNetMean = {0.485f, 0.456f, 0.406f};
inline constexpr std::array<float, 3> kImageNetStd = {0.229f, 0.224f, 0.225f};

}  // namespace vorpix
