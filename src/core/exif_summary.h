// ExifSummary: the picture and capture facts of one photo (pixel size, file
// size, camera, lens, exposure, focal length, capture time, position).
//
// It travels inside a photo's FastImageInfo through the analysis cache, the
// grouping and the job events. A fresh analysis fills only width, height,
// file_size and datetime; the other fields (and any further keys) survive
// only when they come from a cache file that already held them.
//
//   ExifSummary s;
//   s.camera = "X-T5";
//   s.focal_length = "35mm";   // grouping reads 35 from it
//
// Every field may be absent; there are no defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vorpix {

struct ExifSummary {
  std::optional<std::uint32_t> width;   ///< stored pixel width (before EXIF rotation)
  std::optional<std::uint32_t> height;  ///< stored pixel height
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> camera;    ///< compared byte for byte by the grouping
  std::optional<std::string> lens;      ///< compared byte for byte by the grouping
  std::optional<std::string> aperture;  ///< e.g. "f/2.8" or "2.8"
  std::optional<std::string> shutter;
  std::optional<std::string> iso;
  std::optional<std::string> focal_length;  ///< e.g. "50mm"
  /// Capture time. We write the file's local modification time as
  /// "%Y-%m-%dT%H:%M:%S"; RFC 3339 texts from older caches are read as well.
  std::optional<std::string> datetime;
  std::optional<double> gps_lat;  ///< degrees
  std::optional<double> gps_lon;  ///< degrees
  /// Keys of a read summary that are none of the twelve above, kept with
  /// their values (null included) and written back after them.
  std::map<std::string, nlohmann::json> extra;

  bool operator==(const ExifSummary&) const = default;
};

}  // namespace vorpix
