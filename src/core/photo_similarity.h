// How alike two analysed photos are, for the shot grouping.
//
// A pair's similarity (0..1) mixes the four perceptual hashes, the colour
// histograms, capture times, EXIF camera data, GPS position and file-name
// sequence numbers, less a penalty when their quality verdicts disagree; it
// is then adjusted by the pair's verified feature-match count. The grouping
// works on the distance, 1 minus that similarity. Missing data only removes
// a term or makes it neutral; nothing here fails.
//
//   PhotoPairDistance distance(photos, options);
//   if (distance(3, 7) <= options.merge_threshold) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/cluster_options.h"
#include "core/fast_image_info.h"

namespace vorpix {

/// The EXIF date-time of the summary (RFC 3339, or without offset as UTC),
/// else `timestamp`, else `mtime`; nullopt when none of them is there.
std::optional<double> capture_time_seconds(const FastImageInfo& info);

/// The number formed by the trailing ASCII digits of a file name's stem
/// ("IMG_0042.JPG" -> 42); nullopt when there are none or it exceeds 64 bits.
std::optional<std::uint64_t> file_sequence_key(std::string_view file_name);

/// The stem without its trailing digits ("IMG_0042.JPG" -> "IMG_").
std::string sequence_prefix(std::string_view file_name);

/// 1 - (differing bits) / 64 of two hash texts; nullopt when either is
/// absent or not a hexadecimal number below 2^64 (one leading "+" allowed).
std::optional<double> hex_hash_similarity(const std::optional<std::string>& a,
                                          const std::optional<std::string>& b);

/// Weighted mean over the comparable hash kinds (phash 0.4, dhash 0.3,
/// whash 0.2, ahash 0.1); 0 when no kind is comparable.
double hash_similarity(const FastImageInfo& a, const FastImageInfo& b);

namespace core_internal {
struct PhotoFeatures;
}

/// Distances between the photos of one list under one set of options. Every
/// photo's texts (hashes, names, dates, EXIF values) are read once, up front.
/// The list and the options must outlive this object.
class PhotoPairDistance {
 public:
  PhotoPairDistance(std::span<const FastImageInfo> photos, const ClusterOptions& options);
  ~PhotoPairDistance();
  PhotoPairDistance(const PhotoPairDistance&) = delete;
  PhotoPairDistance& operator=(const PhotoPairDistance&) = delete;

  /// 1 - the adjusted similarity of photos a and b (indices into the list),
  /// in [0, 1] up to rounding. Not cached: callers keep what they reuse.
  double operator()(std::size_t a, std::size_t b) const;

  /// out[k] = (*this)(a, others[k]) for every k, bit for bit, but faster:
  /// the histogram sums of several pairs run side by side.
  void distances(std::size_t a, std::span<const std::size_t> others, std::span<double> out) const;

  std::size_t size() const;
  const core_internal::PhotoFeatures& features(std::size_t i) const;
  const ClusterOptions& options() const { return options_; }

 private:
  double distance(std::size_t a, std::size_t b, const double* known_dot) const;

  const ClusterOptions& options_;
  std::unique_ptr<core_internal::PhotoFeatures[]> photos_;
  std::size_t count_ = 0;
};

}  // namespace vorpix
