#pragma once
// The eight EXIF texts a frame shows, and the helpers that turn them into
// the lines of a frame.
//
//   const ExifInfo exif = read_exif_info(photo);     // never fails
//   parameter_line(exif);                            // "50 mm f/2.8 1/250 s 100"
//   text_or_default(exif.make, "CAMERA");

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorpix {

/// Each text is empty when the photo lacks the tag or its EXIF block cannot
/// be read. Values are written the usual way: "f/2.8", "50 mm", "1/250 s",
/// "100", "2024-05-01 09:03:07"; text tags as their bare text.
struct ExifInfo {
  std::string make;
  std::string model;
  std::string lens;
  std::string focal_length;
  std::string f_number;
  std::string exposure;
  std::string iso;
  std::string datetime;
  friend bool operator==(const ExifInfo&, const ExifInfo&) = default;
};

/// The EXIF texts of the photo file at \p path (JPEG, TIFF-based RAW, PNG,
/// WebP, HEIF). Fields are taken in file order, the last of a kind winning.
/// An unreadable file, no EXIF block or a damaged one give all texts empty.
ExifInfo read_exif_info(const std::filesystem::path& path);

/// The same from the bytes of a whole file.
ExifInfo exif_info_from_bytes(std::string_view file);

/// The eight texts as a JSON object, keys in the order of the record.
nlohmann::ordered_json exif_info_json(const ExifInfo& exif);

/// Focal length, f-number, exposure and ISO, the empty ones left out,
/// separated by single spaces.
std::string parameter_line(const ExifInfo& exif);

/// Runs of Unicode white space become one space; none at either end.
std::string collapse_whitespace(std::string_view text);

/// \p text without NUL characters and surrounding white space.
std::string clean_exif_text(std::string_view text);

/// \p text trimmed, or \p fallback when nothing is left.
std::string text_or_default(std::string_view text, std::string_view fallback);

}  // namespace vorpix
