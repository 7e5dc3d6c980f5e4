// The kernel maths of the resampler: Lanczos-3 weights per output pixel in
// 22-bit fixed point, and what the passes need to know about an axis.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "backend/imaging/resample.h"
#include "backend/imaging/resample_internal.h"

namespace vorpix {
namespace imaging_internal {
namespace {

constexpr double kPi = 3.141592653589793;

// Zero is handled apart because 0 / 0 would give NaN.
double sinc(double t) {
  if (t == 0.0) return 1.0;
  t = t * kPi;
  return std::sin(t) / t;
}

// Outside three lobes the weight is zero. A NaN fails both comparisons and also gives 0.
double lanczos3(double t) {
  if (-3.0 <= t && t < 3.0) return sinc(t) * sinc(t / 3.0);
  return 0.0;
}

}  // namespace

// Casting a double that is out of range for the integer is undefined, so values saturate at the
// limits. NaN has to be tested first: it compares false with both limits and would otherwise reach
// the cast.
std::int32_t trunc_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Each thread has its own cache, so no lock is needed. The returned pointer shares ownership,
// which keeps a table alive for its user after its slot is reused.
std::shared_ptr<const ResampleWeights> shared_weights(std::uint32_t source_size, float extent,
                                                      std::uint32_t output_size) {
  struct Entry {
    std::uint32_t source_size = 0;
    std::uint32_t extent_bits = 0;
    std::uint32_t output_size = 0;
    std::shared_ptr<const ResampleWeights> weights;
  };
  // A handful of axes, each at most a few hundred KiB; larger ones (a tiny
  // output from a huge source) are made afresh.
  constexpr std::size_t kEntries = 16;
  constexpr std::size_t kLargest = std::size_t{1} << 18;  // coefficients
  thread_local std::array<Entry, kEntries> cache;
  thread_local std::size_t next = 0;
  // Comparing bit patterns lets even a NaN extent match its own entry, which a float comparison
  // would never do.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(extent);
  for (const Entry& e : cache) {
    // An unused slot has all-zero keys, so without the pointer test a request for sizes 0 and
    // extent 0 would match it and return null.
    if (e.weights && e.source_size == source_size && e.extent_bits == bits &&
        e.output_size == output_size) {
      return e.weights;
    }
  }
  auto made =
      std::make_shared<const ResampleWeights>(resample_weights(source_size, extent, output_size));
  if (made->coefficients.size() <= kLargest) {
    // Slots are overwritten in turn, so the oldest entry goes first, however recently it was used.
    cache[next] = Entry{source_size, bits, output_size, made};
    next = (next + 1) % kEntries;
  }
  return made;
}

// 2^21 + 255 * (positive coefficients) must not overflow, nor the negative
// side underflow.
bool fits_int32(const ResampleWeights& w) {
  // The worst case puts 255 under the weights of one sign and 0 under the others, so each sign is
  // summed alone, in 64 bits.
  for (std::size_t i = 0; i < w.bounds.size(); ++i) {
    std::int64_t pos = 0, neg = 0;
    const std::int32_t* k = &w.coefficients[i * w.kernel_size];
    for (std::uint32_t j = 0; j < w.bounds[i].count; ++j) {
      if (k[j] > 0)
        pos += k[j];
      else
        neg += k[j];
    }
    if (kHalf + 255 * pos > std::numeric_limits<std::int32_t>::max()) return false;
    if (kHalf + 255 * neg < std::numeric_limits<std::int32_t>::min()) return false;
  }
  return true;
}

bool is_identity(const ResampleWeights& w, std::uint32_t source_size) {
  if (w.bounds.size() != source_size) return false;
  for (std::size_t i = 0; i < w.bounds.size(); ++i) {
    const std::int32_t* k = &w.coefficients[i * w.kernel_size];
    for (std::uint32_t j = 0; j < w.bounds[i].count; ++j) {
      const std::int32_t expect = (w.bounds[i].start + j == i) ? kOne : 0;
      if (k[j] != expect) return false;
    }
    // Pixel i must lie inside its own window. An empty or all-zero window would pass the loop
    // above although it yields black, not a copy.
    if (i >= w.bounds[i].start + w.bounds[i].count || i < w.bounds[i].start) return false;
  }
  return true;
}

}  // namespace imaging_internal

// Each output pixel gets a clipped source window and kernel_size slots; those past count stay
// zero. An output size of 0 makes the scale infinite or NaN, which leads to a kernel size of 1 and
// empty tables.
ResampleWeights resample_weights(std::uint32_t source_size, float source_extent,
                                 std::uint32_t output_size) {
  using imaging_internal::kOne;
  using imaging_internal::trunc_i32;
  ResampleWeights w;
  const double scale = static_cast<double>(source_extent) / static_cast<double>(output_size);
  // Shrinking widens the kernel to cover all source pixels behind an output pixel; enlarging keeps
  // it at three pixels a side.
  const double filter_scale = std::max(scale, 1.0);
  const double support = 3.0 * filter_scale;
  const double ceil_support = std::ceil(support);
  // A NaN or enormous support cannot size a kernel; such extents never come
  // from our callers, but the weights must still be well formed.
  const std::uint32_t ksize = (std::isfinite(ceil_support) && ceil_support < 1.0e8)
                                  ? static_cast<std::uint32_t>(ceil_support) * 2 + 1
                                  : 1;
  w.kernel_size = ksize;
  w.bounds.resize(output_size);
  w.coefficients.assign(static_cast<std::size_t>(output_size) * ksize, 0);
  const double ss = 1.0 / filter_scale;
  std::vector<double> k(ksize);
  for (std::uint32_t i = 0; i < output_size; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * scale;
    std::int32_t start = trunc_i32(centre - support + 0.5);
    if (start <= 0) start = 0;
    std::int64_t end = trunc_i32(support + centre + 0.5);
    end = std::min<std::int64_t>(end, source_size);
    std::int64_t count = end - start;
    if (count <= 0) count = 0;
    // Keeps the loops below inside k and inside this pixel's slots.
    count = std::min<std::int64_t>(count, ksize);
    double sum = 0.0;
    for (std::int64_t j = 0; j < count; ++j) {
      const double v =
          imaging_internal::lanczos3((static_cast<double>(j + start) - centre + 0.5) * ss);
      k[static_cast<std::size_t>(j)] = v;
      sum += v;
    }
    std::int32_t* out = &w.coefficients[static_cast<std::size_t>(i) * ksize];
    for (std::int64_t j = 0; j < count; ++j) {
      double v = k[static_cast<std::size_t>(j)];
      // Dividing by the sum brings the row to about 1.0 even where the edge cut off part of the
      // kernel. The sum is zero for an empty window.
      if (sum != 0.0) v /= sum;
      // The conversion truncates towards zero, so the half takes the sign of v: -2.7 becomes -3.2
      // and then -3, where adding 0.5 would give -2.
      out[j] = trunc_i32(v < 0.0 ? v * kOne - 0.5 : v * kOne + 0.5);
    }
    w.bounds[i] = {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(count)};
  }
  return w;
}

}  // namespace vorpix
