#pragma once
// Internals of the measure helpers, reachable by the quality code and its
// tests: the OpenCV paths and the direct computations that replace them.

#include <complex>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/quality/measure_helpers.h"

namespace vorpix::quality_internal {

/// Mean of squared deviations from the mean, divided by the count; 0 when empty.
double population_variance(std::span<const double> values);

/// The samples as a one-channel 32-bit float matrix of the image's shape.
cv::Mat to_float_mat(const GrayImageF64& image);
/// A one-channel 32-bit float matrix back as doubles; nothing for another type.
std::optional<GrayImageF64> from_float_mat(const cv::Mat& mat);

std::expected<GrayImageF64, std::string> resize_gray_f64_opencv(const GrayImageF64& image,
                                                                std::uint32_t new_width,
                                                                std::uint32_t new_height,
                                                                ResizeInterpolation interpolation);

std::expected<void, std::string> fft2d_opencv(std::vector<std::complex<double>>& buffer,
                                              std::size_t row_length, std::size_t rows,
                                              FftDirection direction);

/// The same transform computed directly, O(n^2) per line; used when OpenCV fails.
void dft_direct(std::vector<std::complex<double>>& buffer, std::size_t row_length, std::size_t rows,
                FftDirection direction);

}  // namespace vorpix::quality_internal
