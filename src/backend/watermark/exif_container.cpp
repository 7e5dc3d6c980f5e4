// Where the EXIF block sits in each container. Every length read from the
// file is checked against what is left of it before it is used.
#include <cstring>
#include <utility>

#include "backend/imaging/system_codec.h"
#include "backend/watermark/exif_internal.h"

namespace vorpix::watermark_internal {
namespace {

std::uint32_t be32(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint32_t le32(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

constexpr std::string_view kExifPrefix("Exif\0\0", 6);

std::optional<ExifBlock> view_of(std::string_view tiff) {
  if (tiff.starts_with(kExifPrefix)) tiff.remove_prefix(kExifPrefix.size());
  return ExifBlock{tiff, {}};
}

bool is_tiff(std::string_view file) {
  if (file.size() < 8) return false;
  const bool little = file.starts_with("II"), big = file.starts_with("MM");
  if (!little && !big) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(file.data());
  const unsigned magic = little ? (p[2] | p[3] << 8) : (p[2] << 8 | p[3]);
  // Plain TIFF and the RAW files built on it (Olympus "RO"/"RS", Panasonic 0x55).
  return magic == 42 || magic == 0x4F52 || magic == 0x5352 || magic == 0x55;
}

// The APP1 "Exif" segment among the markers before the image data.
std::optional<ExifBlock> jpeg_exif(std::string_view file) {
  std::size_t at = 2;
  while (at + 2 <= file.size()) {
    if (static_cast<unsigned char>(file[at]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(file[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if (at + 4 > file.size()) return std::nullopt;
    const std::size_t length = std::size_t{static_cast<unsigned char>(file[at + 2])} << 8 |
                               static_cast<unsigned char>(file[at + 3]);
    if (length < 2 || length > file.size() - at - 2) return std::nullopt;
    const std::string_view data = file.substr(at + 4, length - 2);
    if (marker == 0xE1 && data.starts_with(kExifPrefix)) return view_of(data);
    at += 2 + length;
  }
  return std::nullopt;
}

std::optional<ExifBlock> png_exif(std::string_view file) {
  std::size_t at = 8;
  while (file.size() - at >= 12) {
    const std::size_t length = be32(file, at);
    const std::string_view type = file.substr(at + 4, 4);
    if (length > file.size() - at - 12) return std::nullopt;
    if (type == "eXIf") return view_of(file.substr(at + 8, length));
    if (type == "IEND") return std::nullopt;
    at += 12 + length;
  }
  return std::nullopt;
}

std::optional<ExifBlock> webp_exif(std::string_view file) {
  std::size_t at = 12;
  while (file.size() - at >= 8) {
    const std::size_t length = le32(file, at + 4);
    if (length > file.size() - at - 8) return std::nullopt;
    if (file.substr(at, 4) == "EXIF") return view_of(file.substr(at + 8, length));
    at += 8 + length + (length & 1);
    if (at > file.size()) return std::nullopt;
  }
  return std::nullopt;
}

// The EXIF item of the primary image, as the decode's libheif finds it (in
// its worker: nothing here hands a file to libheif).
std::optional<ExifBlock> heif_exif(std::string_view file) {
  auto tiff = read_heif_exif_block(file);
  if (!tiff || !*tiff) return std::nullopt;
  return ExifBlock{{}, std::move(**tiff)};
}

}  // namespace

std::optional<ExifBlock> find_exif_block(std::string_view file) {
  if (file.size() >= 2 && static_cast<unsigned char>(file[0]) == 0xFF &&
      static_cast<unsigned char>(file[1]) == 0xD8) {
    return jpeg_exif(file);
  }
  if (is_tiff(file)) return ExifBlock{file, {}};
  if (file.starts_with("\x89PNG\r\n\x1a\n")) return png_exif(file);
  if (file.size() >= 12 && file.starts_with("RIFF") && file.substr(8, 4) == "WEBP") {
    return webp_exif(file);
  }
  if (file.size() >= 12 && file.substr(4, 4) == "ftyp") return heif_exif(file);
  return std::nullopt;
}

}  // namespace vorpix::watermark_internal
