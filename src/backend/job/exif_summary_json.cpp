/*
 * Turns an ExifSummary into JSON in two ways, streamed through a JsonWriter or built as a tree,
 * and reads it back from a parsed value. The twelve declared keys are spelled out separately in
 * the writer, the tree builder and the parser, so a new field has to be added to all three. Keys
 * outside the twelve travel in extra and survive a round trip.
 */
#include "backend/job/exif_summary_json.h"

#include <cmath>
#include <optional>
#include <utility>

namespace vorpix {
namespace {

template <class T>
nlohmann::json json_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return nlohmann::json(*value);
}

// JSON has no form for NaN or infinity, so such a coordinate becomes null here and would be read
// back as absent.
nlohmann::json f64_or_null(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

}  // namespace

// The order of these calls is the order of the keys in the output, so moving a pair changes the
// bytes written.
void write_exif_summary(JsonWriter& w, const ExifSummary& s) {
  w.begin_object();
  w.key("width");
  w.u64_or_null(s.width);
  w.key("height");
  w.u64_or_null(s.height);
  w.key("file_size");
  w.u64_or_null(s.file_size);
  w.key("camera");
  w.string_or_null(s.camera);
  w.key("lens");
  w.string_or_null(s.lens);
  w.key("aperture");
  w.string_or_null(s.aperture);
  w.key("shutter");
  w.string_or_null(s.shutter);
  w.key("iso");
  w.string_or_null(s.iso);
  w.key("focal_length");
  w.string_or_null(s.focal_length);
  w.key("datetime");
  w.string_or_null(s.datetime);
  w.key("gps_lat");
  w.f64_or_null(s.gps_lat);
  w.key("gps_lon");
  w.f64_or_null(s.gps_lon);
  for (const auto& [key, value] : s.extra) {
    w.key(key);
    w.tree(value);
  }
  w.end_object();
}

nlohmann::json exif_summary_to_json(const ExifSummary& s) {
  nlohmann::json out = nlohmann::json::object();
  // Further keys first, so a declared field always has the last word.
  for (const auto& [key, value] : s.extra) out[key] = value;
  // Assigned even when the field is absent: an "iso" in extra is replaced by null if s.iso is
  // empty.
  out["width"] = json_or_null(s.width);
  out["height"] = json_or_null(s.height);
  out["file_size"] = json_or_null(s.file_size);
  out["camera"] = json_or_null(s.camera);
  out["lens"] = json_or_null(s.lens);
  out["aperture"] = json_or_null(s.aperture);
  out["shutter"] = json_or_null(s.shutter);
  out["iso"] = json_or_null(s.iso);
  out["focal_length"] = json_or_null(s.focal_length);
  out["datetime"] = json_or_null(s.datetime);
  out["gps_lat"] = f64_or_null(s.gps_lat);
  out["gps_lon"] = f64_or_null(s.gps_lon);
  return out;
}

std::expected<ExifSummary, std::string> parse_exif_summary(const JsonValue& value) {
  if (!value.json().is_object()) return std::unexpected(value.invalid_type("struct ExifSummary"));
  // This list decides what counts as declared; a key left out of it would be treated as a further
  // one.
  JsonRecord rec(value, "ExifSummary",
                 {"width", "height", "file_size", "camera", "lens", "aperture", "shutter", "iso",
                  "focal_length", "datetime", "gps_lat", "gps_lon"});
  ExifSummary s;
  s.width = rec.nullable("width", read_json_u32);
  s.height = rec.nullable("height", read_json_u32);
  // Read as 64 bits, unlike the sides: a file of 5,000,000,000 bytes is past the 32-bit limit of
  // 4,294,967,295.
  s.file_size = rec.nullable("file_size", read_json_u64);
  s.camera = rec.nullable("camera", read_json_string);
  s.lens = rec.nullable("lens", read_json_string);
  s.aperture = rec.nullable("aperture", read_json_string);
  s.shutter = rec.nullable("shutter", read_json_string);
  s.iso = rec.nullable("iso", read_json_string);
  s.focal_length = rec.nullable("focal_length", read_json_string);
  s.datetime = rec.nullable("datetime", read_json_string);
  s.gps_lat = rec.nullable("gps_lat", read_json_f64);
  s.gps_lon = rec.nullable("gps_lon", read_json_f64);
  s.extra = rec.further_fields();
  // The reads above are not checked one by one; whether the caller gets the summary or an error is
  // settled here.
  return rec.finish(std::move(s));
}

}  // namespace vorpix
