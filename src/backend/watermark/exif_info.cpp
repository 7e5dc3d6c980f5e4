#include "backend/watermark/exif_info.h"

#include "backend/platform/file_safety.h"
#include "backend/watermark/exif_internal.h"
#include "text/utf8.h"

namespace vorpix {
namespace {

using watermark_internal::IfdKind;

// Which text a field fills, by its tag and the kind of directory it stands in.
std::string* target_of(ExifInfo& info, const watermark_internal::TiffField& f) {
  if (f.ifd == IfdKind::image) {
    switch (f.tag) {
      case 271:
        return &info.make;
      case 272:
        return &info.model;
      case 306:
        return &info.datetime;
      default:
        return nullptr;
    }
  }
  switch (f.tag) {
    case 36867:
      return &info.datetime;
    case 33434:
      return &info.exposure;
    case 33437:
      return &info.f_number;
    case 34855:  // PhotographicSensitivity
    case 34867:  // ISOSpeed
      return &info.iso;
    case 37386:
      return &info.focal_length;
    case 42036:
      return &info.lens;
    default:
      return nullptr;
  }
}

}  // namespace

ExifInfo exif_info_from_bytes(std::string_view file) {
  const auto block = watermark_internal::find_exif_block(file);
  if (!block) return {};
  ExifInfo info;
  const bool whole = watermark_internal::walk_tiff_fields(
      block->tiff(), [&](const watermark_internal::TiffField& f) {
        if (std::string* text = target_of(info, f)) {
          *text = clean_exif_text(watermark_internal::display_value(f));
        }
      });
  return whole ? info : ExifInfo{};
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
