#include "backend/watermark/exif_info.h"

#include <array>
#include <iterator>
#include <optional>

#include "backend/platform/file_safety.h"
#include "backend/watermark/exif_internal.h"
#include "text/utf8.h"

namespace vorpix {
namespace {

using watermark_internal::IfdKind;

// The texts of the record in order, for the fields that fill them.
constexpr std::string ExifInfo::*kTexts[] = {
    &ExifInfo::make,     &ExifInfo::model,    &ExifInfo::lens, &ExifInfo::focal_length,
    &ExifInfo::f_number, &ExifInfo::exposure, &ExifInfo::iso,  &ExifInfo::datetime};
constexpr std::size_t kTextCount = std::size(kTexts);

// Which text a field fills (its place in kTexts), by its tag and the kind of
// directory it stands in; kTextCount for none.
std::size_t target_of(const watermark_internal::TiffField& f) {
  if (f.ifd == IfdKind::image) {
    switch (f.tag) {
      case 271:
        return 0;
      case 272:
        return 1;
      case 306:
        return 7;
      default:
        return kTextCount;
    }
  }
  switch (f.tag) {
    case 36867:
      return 7;
    case 33434:
      return 5;
    case 33437:
      return 4;
    case 34855:  // PhotographicSensitivity
    case 34867:  // ISOSpeed
      return 6;
    case 37386:
      return 3;
    case 42036:
      return 2;
    default:
      return kTextCount;
  }
}

}  // namespace

namespace watermark_internal {

ExifInfo exif_info_from_tiff(std::string_view tiff,
                             const std::function<std::string(const TiffField&)>& format) {
  // Only the last field of a kind is shown, so the walk just remembers it and
  // each text is written once at the end: a block that repeats a field many
  // times costs a look at each entry, not a formatted value for each.
  std::array<std::optional<TiffField>, kTextCount> last;
  const bool whole = walk_tiff_fields(tiff, [&](const TiffField& f) {
    if (const std::size_t at = target_of(f); at < kTextCount) last[at] = f;
  });
  if (!whole) return {};
  ExifInfo info;
  for (std::size_t i = 0; i < kTextCount; ++i) {
    if (last[i]) info.*kTexts[i] = clean_exif_text(format(*last[i]));
  }
  return info;
}

}  // namespace watermark_internal

ExifInfo exif_info_from_bytes(std::string_view file) {
  const auto block = watermark_internal::find_exif_block(file);
  if (!block) return {};
  return watermark_internal::exif_info_from_tiff(block->tiff(), watermark_internal::display_value);
}

ExifInfo read_exif_info(const std::filesystem::path& path) {
  const auto bytes = read_file_bytes(path);
  if (!bytes) return {};
  return exif_info_from_bytes(*bytes);
}

nlohmann::ordered_json exif_info_json(const ExifInfo& exif) {
  nlohmann::ordered_json out;
  out["make"] = exif.make;
  out["model"] = exif.model;
  out["lens"] = exif.lens;
  out["focal_length"] = exif.focal_length;
  out["f_number"] = exif.f_number;
  out["exposure"] = exif.exposure;
  out["iso"] = exif.iso;
  out["datetime"] = exif.datetime;
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence s = decode_utf8(text, i);
    if (s.valid && is_unicode_space(s.code_point)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, s.length));
    }
    i += s.length;
  }
  return out;
}

std::string clean_exif_text(std::string_view text) {
  std::string without_nul;
  without_nul.reserve(text.size());
  for (char c : text) {
    if (c != '\0') without_nul += c;
  }
  return std::string(trim_unicode(without_nul));
}

std::string text_or_default(std::string_view text, std::string_view fallback) {
  const std::string_view trimmed = trim_unicode(text);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

std::string parameter_line(const ExifInfo& exif) {
  std::string joined;
  for (const std::string* part : {&exif.focal_length, &exif.f_number, &exif.exposure, &exif.iso}) {
    if (trim_unicode(*part).empty()) continue;
    if (!joined.empty()) joined += "  ";
    joined += *part;
  }
  return collapse_whitespace(joined);
}

}  // namespace vorpix
