// FastImageInfo: everything the analysis learns about one photo, and what
// the shot grouping works on. A folder's photos travel as a list of these;
// the grouping names a photo by its position in that list.
//
// The record is built once per photo by the per-photo fast analysis, kept in
// the folder's analysis cache, and extended by the expert stages (dinov2,
// face_embeddings, further quality keys). Fields are in cache-file order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/exif_summary.h"
#include "core/quality_info.h"

namespace vorpix {

struct FastImageInfo {
  /// The photo's full path as UTF-8 text; its file name carries the
  /// sequence number and prefix the grouping looks at.
  std::string path;
  // Perceptual hash texts: 16 lowercase hexadecimal digits, absent when the
  // hash could not be made.
  std::optional<std::string> phash;  ///< cosine-transform hash
  std::optional<std::string> dhash;  ///< difference hash
  std::optional<std::string> whash;  ///< wavelet hash
  std::optional<std::string> ahash;  ///< average hash
  /// Capture time in seconds since 1970-01-01 UTC, used when the EXIF
  /// date-time is missing or unreadable. Only ever comes from a cache file.
  std::optional<double> timestamp;
  std::optional<std::uint64_t> size;  ///< file size in bytes when analysed
  /// File modification time, seconds since 1970-01-01 UTC with fraction.
  std::optional<double> mtime;
  std::optional<ExifSummary> exif_summary;
  std::optional<QualityInfo> quality;
  std::optional<std::vector<float>> color_hist;  ///< 432 values when present (9 cells x 48 bins)
  std::optional<std::uint64_t> orb_descs_len;
  std::optional<std::uint64_t> orb_kps_len;
  std::optional<std::vector<float>> dinov2;         ///< unit-length image embedding
  std::vector<std::vector<float>> face_embeddings;  ///< one per detected face; never absent
};

}  // namespace vorpix
