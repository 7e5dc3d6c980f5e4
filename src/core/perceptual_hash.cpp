/*
 * Reduces a grey picture to a grid of n x n numbers and writes one bit per number, set when it
 * beats a threshold. The average hash compares bytes with their mean and the difference hash with
 * their left neighbour, while the cosine and wavelet hashes first compute coefficients and compare
 * those with their median. Each checks its buffer size before reading a pixel, and all end in
 * bits_to_hex, so bit positions follow the grid row by row.
 */
#include "core/perceptual_hash.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace vorpix {
namespace {

constexpr double kPi = 3.141592653589793;

bool is_power_of_two(std::size_t v) {
  // v & (v - 1) clears the lowest set bit, leaving 0 only when there was just one: 8 & 7 is 0, 12
  // & 11 is 8. Zero would pass too, hence the first test.
  return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace

std::string bits_to_hex(const std::vector<bool>& bits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve((bits.size() + 3) / 4);
  for (std::size_t i = 0; i < bits.size(); i += 4) {
    unsigned digit = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      // Shifts even past the end of the bits, so a short last group is padded with zeros on the
      // right: nine bits, the first and last set, give "808".
      digit <<= 1;
      if (i + b < bits.size() && bits[i + b]) digit |= 1;
    }
    out.push_back(kDigits[digit]);
  }
  return out;
}

double median_f64(std::vector<double>& values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::stable_sort(values.begin(), values.end(), [](double a, double b) { return a < b; });
  const std::size_t c = values.size();
  if (c % 2 == 1) return values[c / 2];
  // With an even count the median lies between two values: 1, 2, 3, 4 gives 2.5. Of the 64 values
  // of an 8 x 8 hash, at most 32 can then be strictly above it.
  return (values[c / 2 - 1] + values[c / 2]) * 0.5;
}

std::vector<double> dct_1d(std::span<const double> input) {
  const std::size_t len = input.size();
  const double l = static_cast<double>(len);
  std::vector<double> out(len);
  for (std::size_t k = 0; k < len; ++k) {
    const double kk = static_cast<double>(k);
    double sum = 0.0;
    for (std::size_t j = 0; j < len; ++j) {
      // Keep the order of these operations: regrouping them can change the rounding, and with it a
      // hash bit whose value lies close to the median.
      const double arg = ((static_cast<double>(j) + 0.5) * kPi) * kk / l;
      sum += input[j] * std::cos(arg);
    }
    out[k] = 2.0 * sum;
  }
  return out;
}

std::optional<std::string> average_hash(std::span<const std::uint8_t> gray, std::size_t n) {
  if (n < 2 || gray.size() != n * n) return std::nullopt;
  std::uint64_t sum = 0;
  for (std::uint8_t v : gray) sum += v;
  const double mean = static_cast<double>(sum) / static_cast<double>(n * n);
  std::vector<bool> bits(n * n);
  // A flat picture sets no bit, as every byte equals the mean. The bytes 0 to 63 have mean 31.5,
  // so the last 32 bits are set.
  for (std::size_t i = 0; i < gray.size(); ++i) bits[i] = static_cast<double>(gray[i]) > mean;
  return bits_to_hex(bits);
}

std::optional<std::string> difference_hash(std::span<const std::uint8_t> gray, std::size_t n) {
  if (n < 2 || gray.size() != n * (n + 1)) return std::nullopt;
  std::vector<bool> bits(n * n);
  for (std::size_t y = 0; y < n; ++y) {
    // Rows are n + 1 bytes wide, so row[x + 1] stays inside the row even for the last x and no bit
    // compares pixels of two rows.
    const std::uint8_t* row = gray.data() + y * (n + 1);
    for (std::size_t x = 0; x < n; ++x) bits[y * n + x] = row[x + 1] > row[x];
  }
  return bits_to_hex(bits);
}

std::optional<std::string> perceptual_hash(std::span<const std::uint8_t> gray, std::size_t n) {
  if (n < 2) return std::nullopt;
  const std::size_t side = 4 * n;
  if (gray.size() != side * side) return std::nullopt;

  // Columns first: row k of `vertical` holds vertical frequency k of every
  // image column.
  std::vector<double> vertical(side * side);
  // Reused for each image column, whose pixels are not adjacent in gray, since dct_1d needs a
  // contiguous span.
  std::vector<double> column(side);
  for (std::size_t c = 0; c < side; ++c) {
    for (std::size_t r = 0; r < side; ++r) column[r] = static_cast<double>(gray[r * side + c]);
    const std::vector<double> coeffs = dct_1d(column);
    for (std::size_t k = 0; k < side; ++k) vertical[k * side + c] = coeffs[k];
  }
  // Then rows; only the n lowest vertical frequencies are ever looked at.
  std::vector<double> low(n * n);
  // For n = 8 this transforms 8 of the 32 rows and keeps 8 coefficients of each. The constant
  // factor 4 from the two passes scales values and median alike, so it needs no correction.
  for (std::size_t k = 0; k < n; ++k) {
    const std::vector<double> coeffs =
        dct_1d(std::span<const double>(vertical.data() + k * side, side));
    for (std::size_t m = 0; m < n; ++m) low[k * n + m] = coeffs[m];
  }

  // median_f64 sorts its argument, so it gets a copy; low must keep its order because the index
  // decides the bit.
  std::vector<double> scratch = low;
  const double median = median_f64(scratch);
  std::vector<bool> bits(n * n);
  for (std::size_t i = 0; i < low.size(); ++i) bits[i] = low[i] > median;
  return bits_to_hex(bits);
}

namespace core_internal {

std::vector<double> wavelet_band(std::span<const std::uint8_t> gray, std::size_t n,
                                 std::size_t side) {
  // Every sample as the full-grid form takes it, g / 255, once per value.
  static const std::array<double, 256> kUnit = [] {
    std::array<double, 256> t{};
    for (std::size_t v = 0; v < t.size(); ++v) t[v] = static_cast<double>(v) / 255.0;
    return t;
  }();
  double sum = 0.0;
  for (const std::uint8_t v : gray) sum += kUnit[v];
  // The mean is that of the whole picture, not of a block, so it must be known before the first
  // block is reduced.
  const double mean = sum / static_cast<double>(side * side);

  // Halving the side x side grid down to n x n makes each of the n x n values
  // from its own block of block x block samples alone, with the same sums in
  // the same order: so each value is taken from its block, through a cell of
  // (block / 2)^2 values, and the full grid is never held.
  const std::size_t block = side / n;
  std::vector<double> band(n * n);
  // Empty when block is 1; that case leaves the loop body early, before cell is touched.
  std::vector<double> cell((block / 2) * (block / 2));
  for (std::size_t by = 0; by < n; ++by) {
    for (std::size_t bx = 0; bx < n; ++bx) {
      const std::uint8_t* origin = gray.data() + (by * block) * side + bx * block;
      if (block == 1) {
        band[by * n + bx] = kUnit[*origin] - mean;
        continue;
      }
      // The first halving reads pixels and writes cell, so cell needs only a quarter of the
      // block's size. A block of 8 gives 4 x 4 values, then 2 x 2, then 1.
      std::size_t cur = block / 2;
      for (std::size_t y = 0; y < cur; ++y) {
        const std::uint8_t* top = origin + (2 * y) * side;
        const std::uint8_t* bottom = top + side;
        for (std::size_t x = 0; x < cur; ++x) {
          const double tl = kUnit[top[2 * x]] - mean;
          const double tr = kUnit[top[2 * x + 1]] - mean;
          const double bl = kUnit[bottom[2 * x]] - mean;
          const double br = kUnit[bottom[2 * x + 1]] - mean;
          cell[y * cur + x] = (tl + tr + bl + br) * 0.25;
        }
      }
      // Halve in place: each step reads rows 2y, 2y + 1 before row y is written.
      while (cur > 1) {
        const std::size_t half = cur / 2;
        for (std::size_t y = 0; y < half; ++y) {
          for (std::size_t x = 0; x < half; ++x) {
            const double tl = cell[(2 * y) * cur + 2 * x];
            const double tr = cell[(2 * y) * cur + 2 * x + 1];
            const double bl = cell[(2 * y + 1) * cur + 2 * x];
            const double br = cell[(2 * y + 1) * cur + 2 * x + 1];
            cell[y * half + x] = (tl + tr + bl + br) * 0.25;
          }
        }
        cur = half;
      }
      // After the last halving, cell[0] is the average of the whole block with the picture's mean
      // removed.
      band[by * n + bx] = cell[0];
    }
  }
  return band;
}

}  // namespace core_internal

std::optional<std::string> wavelet_hash(std::span<const std::uint8_t> gray, std::size_t n,
                                        std::size_t side) {
  // Two powers of two with side >= n make side / n exact and itself a power of two, which
  // wavelet_band relies on to halve each block evenly down to one value.
  if (n < 2 || !is_power_of_two(n) || side < n || !is_power_of_two(side) ||
      gray.size() != side * side) {
    return std::nullopt;
  }
  const std::vector<double> band = core_internal::wavelet_band(gray, n, side);
  // Sorted in place of band, whose order gives the bit positions.
  std::vector<double> scratch = band;
  const double median = median_f64(scratch);
  std::vector<bool> bits(n * n);
  for (std::size_t i = 0; i < band.size(); ++i) bits[i] = band[i] > median;
  return bits_to_hex(bits);
}

}  // namespace vorpix
