#pragma once
// The JSON forms of a photo's EXIF summary: the record as the analysis cache
// writes it (twelve keys in declared order, then the further keys), as a free
// JSON object for the photo metadata the session shows, and its strict reading.
//
//   writer.key("exif_summary");
//   write_exif_summary(writer, summary);
//   auto back = parse_exif_summary(doc.root());   // refuses "iso": 200

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/exif_summary.h"
#include "json/json_read.h"
#include "json/json_write.h"

namespace vorpix {

/// Writes the summary as one object: width, height, file_size, camera, lens,
/// aperture, shutter, iso, focal_length, datetime, gps_lat, gps_lon (absent
/// and non-finite values as null), then every further key. Never fails.
void write_exif_summary(JsonWriter& writer, const ExifSummary& summary);

/// The summary as a JSON object value (keys ascending when written): the
/// twelve keys, absent values as null, and the further keys.
nlohmann::json exif_summary_to_json(const ExifSummary& summary);

/// Reads a summary from one JSON object. Each of the twelve keys may appear
/// once; missing or null leaves the field absent; integers must be whole and
/// in range, texts must be strings, coordinates any number. Any other key is
/// kept as a further key (a repeated one keeps its last value).
std::expected<ExifSummary, std::string> parse_exif_summary(const JsonValue& value);

}  // namespace vorpix
