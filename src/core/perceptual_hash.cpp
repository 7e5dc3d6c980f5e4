#include "core/perceptual_hash.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorpix {
namespace {

constexpr double kPi = 3.141592653589793;

bool is_power_of_two(std::size_t v) {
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
  for (std::size_t i = 0; i < gray.size(); ++i) bits[i] = static_cast<double>(gray[i]) > mean;
  return bits_to_hex(bits);
}

std::optional<std::string> difference_hash(std::span<const std::uint8_t> gray, std::size_t n) {
  if (n < 2 || gray.size() != n * (n + 1)) return std::nullopt;
  std::vector<bool> bits(n * n);
  for (std::size_t y = 0; y < n; ++y) {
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
  std::vector<double> column(side);
  for (std::size_t c = 0; c < side; ++c) {
    for (std::size_t r = 0; r < side; ++r) column[r] = static_cast<double>(gray[r * side + c]);
    const std::vector<double> coeffs = dct_1d(column);
    for (std::size_t k = 0; k < side; ++k) vertical[k * side + c] = coeffs[k];
  }
  // Then rows; only the n lowest vertical frequencies are ever looked at.
  std::vector<double> low(n * n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::vector<double> coeffs =
        dct_1d(std::span<const double>(vertical.data() + k * side, side));
    for (std::size_t m = 0; m < n; ++m) low[k * n + m] = coeffs[m];
  }

  std::vector<double> scratch = low;
  const double median = median_f64(scratch);
  std::vector<bool> bits(n * n);
  for (std::size_t i = 0; i < low.size(); ++i) bits[i] = low[i] > median;
  return bits_to_hex(bits);
}

std::optional<std::string> wavelet_hash(std::span<const std::uint8_t> gray, std::size_t n,
                                        std::size_t side) {
  if (n < 2 || !is_power_of_two(n) || side < n || !is_power_of_two(side) ||
      gray.size() != side * side) {
    return std::nullopt;
  }
  std::vector<double> grid(side * side);
  double sum = 0.0;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    grid[i] = static_cast<double>(gray[i]) / 255.0;
    sum += grid[i];
  }
  const double mean = sum / static_cast<double>(side * side);
  for (double& v : grid) v -= mean;

  // Halve in place: each step reads rows 2y, 2y + 1 before row y is written.
  std::size_t cur = side;
  while (cur > n) {
    const std::size_t half = cur / 2;
    for (std::size_t y = 0; y < half; ++y) {
      for (std::size_t x = 0; x < half; ++x) {
        const double tl = grid[(2 * y) * cur + 2 * x];
        const double tr = grid[(2 * y) * cur + 2 * x + 1];
        const double bl = grid[(2 * y + 1) * cur + 2 * x];
        const double br = grid[(2 * y + 1) * cur + 2 * x + 1];
        grid[y * half + x] = (tl + tr + bl + br) * 0.25;
      }
    }
    cur = half;
  }
  grid.resize(n * n);

  std::vector<double> scratch = grid;
  const double median = median_f64(scratch);
  std::vector<bool> bits(n * n);
  for (std::size_t i = 0; i < grid.size(); ++i) bits[i] = grid[i] > median;
  return bits_to_hex(bits);
}

}  // namespace vorpix
