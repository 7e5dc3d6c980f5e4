#pragma once
// Numeric helpers shared by the fast measure families: Laplacian variance,
// linear-interpolated percentiles, grey resizing and a 2-D FFT of any size.
// None of them fails: OpenCV trouble falls back to our own computation.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backend/quality/gray_image_f64.h"

namespace vorpix {

/// Population variance of the 5-point Laplacian over the interior pixels;
/// 0 when either side is 2 pixels or less.
double laplacian_variance(const GrayImageF64& image);

/// The q-quantile (0..1) of the values in ascending order, with linear
/// interpolation between neighbours; nothing for an empty list.
std::optional<double> percentile_linear(std::span<const double> values, double q);

/// As percentile_linear, reordering \p values in place instead of copying
/// them: a selection, not a full sort, with the same result. Several
/// quantiles may be taken from one list in turn.
std::optional<double> percentile_linear_in_place(std::vector<double>& values, double q);

/// Interpolation of resize_gray_f64; the values are OpenCV's codes.
enum class ResizeInterpolation : int { linear = 1, area = 3 };

/// OpenCV resize on 32-bit float samples; resize_bilinear_f64 if OpenCV fails.
GrayImageF64 resize_gray_f64(const GrayImageF64& image, std::uint32_t new_width,
                             std::uint32_t new_height, ResizeInterpolation interpolation);

/// Half-pixel-centred bilinear resize in doubles. A source with a zero side
/// gives zeros; the same size gives a copy.
GrayImageF64 resize_bilinear_f64(const GrayImageF64& image, std::uint32_t new_width,
                                 std::uint32_t new_height);

enum class FftDirection { forward, inverse };

/// 2-D discrete Fourier transform in place over `rows` rows of `row_length`
/// complex values, of any lengths, unscaled in both directions (forward uses
/// exp(-2*pi*i*k*t/n)).
void fft2d(std::vector<std::complex<double>>& buffer, std::size_t row_length, std::size_t rows,
           FftDirection direction);

}  // namespace vorpix
