/*
 * Numeric groundwork for the image measures: Laplacian variance, interpolated percentiles,
 * resizing and 2-D Fourier transforms, all on 64-bit samples. Resizing and transforming each come
 * as a pair: the public function tries OpenCV first and, if that reports an error, runs a plain
 * C++ loop on the same input, so callers get a result rather than an error. That works only while
 * a failed OpenCV attempt leaves the input as it was. The two resize paths may differ slightly in
 * their samples, since the OpenCV one passes through 32-bit floats.
 */
#include "backend/quality/measure_helpers.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/quality/measure_helpers_internal.h"
#include "backend/quality/opencv_call.h"
#include "error/propagate.h"

namespace vorpix {

// Only pixels with all four neighbours count, so the one-pixel border is left out. A linear ramp
// such as 3x + 2y gives 0 at each of them and therefore variance 0.
double laplacian_variance(const GrayImageF64& image) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  // Also keeps the unsigned w - 2 and h - 2 below from wrapping round.
  if (w <= 2 || h <= 2) return 0.0;
  std::vector<double> lap;
  lap.reserve((w - 2) * (h - 2));
  for (std::size_t y = 1; y + 1 < h; ++y) {
    for (std::size_t x = 1; x + 1 < w; ++x) {
      lap.push_back(4.0 * image.at(x, y) - image.at(x, y - 1) - image.at(x, y + 1) -
                    image.at(x - 1, y) - image.at(x + 1, y));
    }
  }
  return quality_internal::population_variance(lap);
}

// Expects q within 0..1 and reorders the caller's vector. For {40, 10, 30, 20} and q = 0.5, p is
// 1.5, so the result lies halfway between the sorted values 20 and 30, which is 25.
std::optional<double> percentile_linear_in_place(std::vector<double>& values, double q) {
  if (values.empty()) return std::nullopt;
  const double p = q * static_cast<double>(values.size() - 1);
  const double lo_f = std::floor(p);
  const double hi_f = std::ceil(p);
  const auto lo = static_cast<std::size_t>(lo_f);
  const auto hi = static_cast<std::size_t>(hi_f);
  // The lo-th value in ascending order; the next one is the smallest of
  // those the selection put after it.
  const auto lo_it = values.begin() + static_cast<std::ptrdiff_t>(lo);
  std::nth_element(values.begin(), lo_it, values.end());
  const double v_lo = *lo_it;
  if (lo == hi) return v_lo;
  // Here hi is lo + 1, so the range after lo_it holds at least one value.
  const double v_hi = *std::min_element(lo_it + 1, values.end());
  const double f = p - lo_f;
  return (1.0 - f) * v_lo + f * v_hi;
}

std::optional<double> percentile_linear(std::span<const double> values, double q) {
  std::vector<double> copy(values.begin(), values.end());
  return percentile_linear_in_place(copy, q);
}

// Pixel centres are aligned, and each output sample blends at most four source samples however
// strong the reduction. Going from 8 columns to 2, the first sits at 0.5 * 4 - 0.5 = 1.5 and mixes
// columns 1 and 2; columns 0 and 3 have no part in it.
GrayImageF64 resize_bilinear_f64(const GrayImageF64& image, std::uint32_t new_width,
                                 std::uint32_t new_height) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  // An empty source gives zeros; past this point h - 1 and w - 1 cannot wrap.
  if (w == 0 || h == 0) return GrayImageF64(new_width, new_height, 0.0);
  if (new_width == w && new_height == h) return image;
  GrayImageF64 out(new_width, new_height);
  const double sx_scale = static_cast<double>(w) / new_width;
  const double sy_scale = static_cast<double>(h) / new_height;
  for (std::size_t j = 0; j < new_height; ++j) {
    const double sy = (static_cast<double>(j) + 0.5) * sy_scale - 0.5;
    const auto y0 = static_cast<std::size_t>(std::max(std::floor(sy), 0.0));
    const std::size_t y1 = std::min(y0 + 1, h - 1);
    // Slightly negative at the first row when enlarging; used as it is.
    const double fy = sy - static_cast<double>(y0);
    for (std::size_t i = 0; i < new_width; ++i) {
      // Doubling a row {0, 100} puts the first sample at -0.25, with weights 1.25 and -0.25,
      // giving -25: results can leave the source range. At the far end x0 and x1 are both the last
      // column, which is returned unchanged.
      const double sx = (static_cast<double>(i) + 0.5) * sx_scale - 0.5;
      const auto x0 = static_cast<std::size_t>(std::max(std::floor(sx), 0.0));
      const std::size_t x1 = std::min(x0 + 1, w - 1);
      const double fx = sx - static_cast<double>(x0);
      out.at(i, j) = (1.0 - fy) * ((1.0 - fx) * image.at(x0, y0) + fx * image.at(x1, y0)) +
                     fy * ((1.0 - fx) * image.at(x0, y1) + fx * image.at(x1, y1));
    }
  }
  return out;
}

namespace quality_internal {

// Divides by n, not n - 1: {2, 4} gives 1. An empty span gives 0.
double population_variance(std::span<const double> values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double sq = 0.0;
  for (double v : values) sq += (v - mean) * (v - mean);
  return sq / static_cast<double>(values.size());
}

cv::Mat to_float_mat(const GrayImageF64& image) {
  std::vector<float> samples(image.data.begin(), image.data.end());
  // A 1 x n matrix over our samples, given the image's rows, then owned.
  return cv::Mat(1, static_cast<int>(samples.size()), CV_32FC1, samples.data())
      .reshape(1, static_cast<int>(image.height))
      .clone();
}

// Reads through a row pointer, so matrices with padded rows work too.
std::optional<GrayImageF64> from_float_mat(const cv::Mat& mat) {
  if (mat.type() != CV_32FC1 || mat.rows < 0 || mat.cols < 0) return std::nullopt;
  GrayImageF64 out(static_cast<std::uint32_t>(mat.cols), static_cast<std::uint32_t>(mat.rows));
  for (int y = 0; y < mat.rows; ++y) {
    const float* row = mat.ptr<float>(y);
    for (int x = 0; x < mat.cols; ++x) out.at(x, y) = row[x];
  }
  return out;
}

std::expected<GrayImageF64, std::string> resize_gray_f64_opencv(const GrayImageF64& image,
                                                                std::uint32_t new_width,
                                                                std::uint32_t new_height,
                                                                ResizeInterpolation interpolation) {
  const auto resize = [&] {
    cv::Mat src = to_float_mat(image);
    cv::Mat dst;
    // The enum value goes to OpenCV as its interpolation flag, so the enumerators must keep
    // OpenCV's numbers.
    cv::resize(src, dst, cv::Size(static_cast<int>(new_width), static_cast<int>(new_height)), 0.0,
               0.0, static_cast<int>(interpolation));
    return dst;
  };
  VORPIX_ASSIGN_OR_RETURN(const cv::Mat resized, opencv_call(resize));
  auto out = from_float_mat(resized);
  if (!out || out->width != new_width || out->height != new_height) {
    return std::unexpected(std::string("opencv resize gave an unexpected matrix"));
  }
  return *out;
}

// Transforms each row, then each column of the result, at a cost that grows with the square of
// each length. Nothing is scaled: forward followed by inverse returns the input times rows *
// row_length.
void dft_direct(std::vector<std::complex<double>>& buffer, std::size_t row_length, std::size_t rows,
                FftDirection direction) {
  const double sign = direction == FftDirection::forward ? -1.0 : 1.0;
  auto transform = [sign](std::vector<std::complex<double>>& seq) {
    const std::size_t n = seq.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
      std::complex<double> acc(0.0, 0.0);
      for (std::size_t t = 0; t < n; ++t) {
        // Reduce k*t modulo n first so the angle stays small and exact.
        const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>((k * t) % n) /
                             static_cast<double>(n);
        acc += seq[t] * std::complex<double>(std::cos(angle), std::sin(angle));
      }
      out[k] = acc;
    }
    seq = std::move(out);
  };
  std::vector<std::complex<double>> line(row_length);
  for (std::size_t r = 0; r < rows; ++r) {
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(r * row_length), row_length,
                line.begin());
    transform(line);
    std::copy(line.begin(), line.end(),
              buffer.begin() + static_cast<std::ptrdiff_t>(r * row_length));
  }
  // The length changes from row_length to rows here; transform takes n from the vector it is
  // given.
  line.assign(rows, {});
  for (std::size_t c = 0; c < row_length; ++c) {
    for (std::size_t r = 0; r < rows; ++r) line[r] = buffer[r * row_length + c];
    transform(line);
    for (std::size_t r = 0; r < rows; ++r) buffer[r * row_length + c] = line[r];
  }
}

std::expected<void, std::string> fft2d_opencv(std::vector<std::complex<double>>& buffer,
                                              std::size_t row_length, std::size_t rows,
                                              FftDirection direction) {
  return opencv_call([&] {
    // std::complex<double> is laid out as two doubles, as CV_64FC2 expects.
    cv::Mat src(static_cast<int>(rows), static_cast<int>(row_length), CV_64FC2, buffer.data());
    cv::Mat dst;
    int flags = cv::DFT_COMPLEX_OUTPUT;
    // Without cv::DFT_SCALE the inverse stays unscaled, matching dft_direct.
    if (direction == FftDirection::inverse) flags |= cv::DFT_INVERSE;
    if (rows == 1 || row_length == 1) {
      // cv::dft of a single row or column is a 1-D transform of it, which is
      // the whole 2-D transform of such a shape.
      cv::Mat line = src.reshape(2, 1);
      cv::dft(line, dst, flags);
      // A 5 x 1 column was transformed as 1 x 5 and gets its five rows back here.
      dst = dst.reshape(2, static_cast<int>(rows));
    } else {
      cv::dft(src, dst, flags);
    }
    // Checked before anything is written to buffer, so the direct transform can still start from
    // the original samples. Throwing inside the callable sends a mismatch the same way as OpenCV's
    // own errors.
    if (dst.type() != CV_64FC2 || static_cast<std::size_t>(dst.total()) != buffer.size()) {
      throw cv::Exception(cv::Error::StsUnmatchedSizes, "dft output shape", "fft2d", __FILE__,
                          __LINE__);
    }
    // The copy reads all elements as one run, which needs a matrix without gaps between rows.
    const cv::Mat cont = dst.isContinuous() ? dst : dst.clone();
    std::copy_n(cont.ptr<std::complex<double>>(0), buffer.size(), buffer.begin());
  });
}

}  // namespace quality_internal

// The fallback is bilinear whatever interpolation was asked for, and the error text is dropped.
GrayImageF64 resize_gray_f64(const GrayImageF64& image, std::uint32_t new_width,
                             std::uint32_t new_height, ResizeInterpolation interpolation) {
  auto out = quality_internal::resize_gray_f64_opencv(image, new_width, new_height, interpolation);
  if (out) return std::move(*out);
  return resize_bilinear_f64(image, new_width, new_height);
}

// Works in place on row-major data. A zero dimension or a buffer shorter than row_length * rows
// leaves it untouched, with no signal to the caller.
void fft2d(std::vector<std::complex<double>>& buffer, std::size_t row_length, std::size_t rows,
           FftDirection direction) {
  if (row_length == 0 || rows == 0 || buffer.size() < row_length * rows) return;
  if (!quality_internal::fft2d_opencv(buffer, row_length, rows, direction)) {
    quality_internal::dft_direct(buffer, row_length, rows, direction);
  }
}

}  // namespace vorpix
