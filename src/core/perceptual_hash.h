// Perceptual hashes: four 64-bit fingerprints of how a photo looks, written
// as 16 lowercase hexadecimal digits (the hash's 8 x 8 bits row-major, the
// first bit the most significant bit of the first digit).
//
// Each function takes a grey buffer that the caller has already resampled to
// the size the hash needs (one byte per pixel, rows top to bottom, no row
// padding) and derives the layout from its size arguments alone:
//
//   average_hash     n x n bytes            (8 x 8)
//   difference_hash  n rows of n + 1 bytes  (9 columns x 8 rows)
//   perceptual_hash  4n x 4n bytes          (32 x 32)
//   wavelet_hash     side x side bytes      (side a power of two, >= n)
//
//   auto a = average_hash(gray8x8, 8);   // std::nullopt on a size mismatch
//
// Two photos look alike when their hashes differ in few bits. A bit is set
// only when its value is strictly greater than the threshold it is compared
// with. The functions are pure and safe to call from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorpix {

/// Bit i is set when byte i is strictly above the mean. Fails (nullopt) when
/// n < 2 or the buffer is not n x n bytes.
std::optional<std::string> average_hash(std::span<const std::uint8_t> gray, std::size_t n);

/// Bit (y, x) is set when the byte right of column x in row y is strictly
/// brighter. Fails when n < 2 or the buffer is not n x (n + 1) bytes.
std::optional<std::string> difference_hash(std::span<const std::uint8_t> gray, std::size_t n);

/// Cosine-transform hash: the n x n lowest frequencies of the 2-D transform
/// of a 4n x 4n buffer against their median. Fails when n < 2 or the buffer
/// is not 4n x 4n bytes.
std::optional<std::string> perceptual_hash(std::span<const std::uint8_t> gray, std::size_t n);

/// Haar approximation band (2 x 2 block means, mean removed) taken down to
/// n x n, against its median. Fails when n < 2 or not a power of two, when
/// side < n or not a power of two, or when the buffer is not side x side.
std::optional<std::string> wavelet_hash(std::span<const std::uint8_t> gray, std::size_t n,
                                        std::size_t side);

/// Median of the values (reordered in place): the middle value, or the mean
/// of the two middle ones. An empty list answers NaN.
double median_f64(std::vector<double>& values);

/// One lowercase hexadecimal digit per four bits, the first bit weighing 8;
/// a short last group is filled from the top. No bits give empty text.
std::string bits_to_hex(const std::vector<bool>& bits);

/// Type-II cosine transform with factor 2 and no orthonormal scaling:
/// X[k] = 2 * sum_j x[j] * cos(((j + 0.5) * pi) * k / L), evaluated term by
/// term in that order, so that every caller gets the same bits.
std::vector<double> dct_1d(std::span<const double> input);

namespace core_internal {
/// The n x n values wavelet_hash compares with their median, row-major; the
/// same checks on the sizes are the caller's.
std::vector<double> wavelet_band(std::span<const std::uint8_t> gray, std::size_t n,
                                 std::size_t side);
}  // namespace core_internal

}  // namespace vorpix
