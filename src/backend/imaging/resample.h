#pragma once
// The one resampler of the program: a separable three-lobe Lanczos filter in
// 22-bit fixed point. Decoding (the downscale after orientation), the fast
// measures (768 and 384 pixel grey copies), the perceptual hashes and the
// expert models all rely on its exact output values, so any faster path here
// must reproduce them bit for bit.
//
//   auto small = vorpix::resize_rgb8(photo, 1600, 1067);
//   auto work = vorpix::shrink_gray_to_fit(grey, 768, 768);
#include <cstdint>
#include <vector>

#include "backend/imaging/image.h"

namespace vorpix {

/// First source pixel and number of contributing source pixels of one output pixel.
struct ResampleBound {
  std::uint32_t start = 0;
  std::uint32_t count = 0;
};

/// The weights of one axis. `coefficients` holds `kernel_size` slots per
/// output pixel (pixel i at i * kernel_size), 22 fraction bits (1.0 = 4194304),
/// slots beyond the pixel's count are 0.
struct ResampleWeights {
  std::vector<ResampleBound> bounds;
  std::vector<std::int32_t> coefficients;
  std::uint32_t kernel_size = 0;
};

/// Lanczos-3 weights mapping `source_extent` source pixels (normally
/// `source_size`) onto `output_size` pixels; the kernel widens by the shrink
/// factor when shrinking.
ResampleWeights resample_weights(std::uint32_t source_size, float source_extent,
                                 std::uint32_t output_size);

/// Resamples an RGB image to exactly width x height. Never fails: a zero side
/// on either end gives an all-black image of the requested size, and the same
/// size gives a copy.
DecodedImage resize_rgb8(const DecodedImage& image, std::uint32_t width, std::uint32_t height);

/// Resamples a grey image to exactly width x height, mapping the first
/// `extent_x` x `extent_y` source pixels (the whole image when they equal its
/// size) onto the output. Never fails; zero sides give a zero-filled image.
GrayImage resize_separable(const GrayImage& image, std::uint32_t width, std::uint32_t height,
                           float extent_x, float extent_y);

/// Shrinks a grey image to fit inside max_width x max_height keeping its
/// aspect ratio; never enlarges (a smaller image comes back as a copy). Large
/// shrinks average whole blocks first, then finish with `resize_separable`.
/// An image with a zero side gives an empty 0 x 0 image.
GrayImage shrink_gray_to_fit(const GrayImage& image, std::uint32_t max_width,
                             std::uint32_t max_height);

}  // namespace vorpix
