#include "backend/imaging/orientation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include "backend/imaging/file_names.h"
#include "backend/imaging/heif_child.h"
#include "backend/platform/regular_file.h"

#include "backend/imaging/resample_internal.h"

namespace vorpix {
namespace imaging_internal {
namespace {

void init_exiv2_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The reader must stay silent (warnings about odd maker notes would go to
    // standard error), must know HEIF/CR3 containers, and its XMP parser has
    // to be set up once before threads use it.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::enableBMFF(true);
    Exiv2::XmpParser::initialize();
  });
}

std::uint32_t orientation_of(const Exiv2::ExifData& exif) {
  const auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (it == exif.end() || it->count() == 0) return 1;
  const Exiv2::TypeId type = it->typeId();
  if (type != Exiv2::unsignedByte && type != Exiv2::unsignedShort && type != Exiv2::unsignedLong)
    return 1;
  const long v = it->toLong(0);
  return v < 0 ? 1u : static_cast<std::uint32_t>(v);
}

// The orientation in the TIFF structure of an Exif block; 1 where the
// structure cannot be parsed.
std::uint32_t tiff_block_orientation(const std::string& tiff) {
  try {
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(tiff.data()),
                              static_cast<std::uint32_t>(tiff.size()));
    return orientation_of(exif);
  } catch (...) {
    return 1;
  }
}

std::uint32_t read_u16(const std::uint8_t* p, bool big_endian) {
  return big_endian ? (std::uint32_t{p[0]} << 8 | p[1]) : (std::uint32_t{p[1]} << 8 | p[0]);
}

std::uint32_t read_u32(const std::uint8_t* p, bool big_endian) {
  return big_endian ? (read_u16(p, true) << 16 | read_u16(p + 2, true))
                    : (read_u16(p + 2, false) << 16 | read_u16(p, false));
}

// The Orientation entry of the first directory of a TIFF structure, when it
// is one SHORT (or two) stored in the entry and the directory is plainly laid
// out; nothing for anything else.
std::optional<std::uint32_t> tiff_ifd0_orientation(std::span<const std::uint8_t> tiff) {
  if (tiff.size() < 8) return std::nullopt;
  bool big_endian = false;
  if (tiff[0] == 'M' && tiff[1] == 'M') {
    big_endian = true;
  } else if (tiff[0] != 'I' || tiff[1] != 'I') {
    return std::nullopt;
  }
  if (read_u16(&tiff[2], big_endian) != 42) return std::nullopt;
  const std::size_t ifd = read_u32(&tiff[4], big_endian);
  if (ifd < 8 || ifd > tiff.size() - 2) return std::nullopt;
  const std::size_t entries = read_u16(&tiff[ifd], big_endian);
  // The full reader refuses directories of more than 256 entries.
  if (entries == 0 || entries > 256 || entries * 12 > tiff.size() - ifd - 2) return std::nullopt;
  std::optional<std::uint32_t> found;
  for (std::size_t e = 0; e < entries; ++e) {
    const std::uint8_t* entry = &tiff[ifd + 2 + 12 * e];
    if (read_u16(entry, big_endian) != 0x0112) continue;
    const std::uint32_t type = read_u16(entry + 2, big_endian);
    const std::uint32_t count = read_u32(entry + 4, big_endian);
    if (found || type != 3 || count == 0 || count > 2) return std::nullopt;
    found = read_u16(entry + 8, big_endian);
  }
  return found;
}

// The orientation from a JPEG's one EXIF block, walking the segments before
// the scan: nothing unless every segment is well formed and there is exactly
// one EXIF block holding a plain Orientation entry (the full reader then
// decides, so both always agree). Parsing the whole EXIF tree with its maker
// notes costs as much as a good part of the decode.
std::optional<std::uint32_t> jpeg_exif_orientation(std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  std::span<const std::uint8_t> tiff;
  bool have_exif = false;
  std::size_t at = 2;
  while (true) {
    if (at + 4 > jpeg.size() || jpeg[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xDA) break;  // the scan: no metadata after it
    if (marker == 0xFF || marker == 0xD9 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
      return std::nullopt;
    const std::size_t length = read_u16(&jpeg[at + 2], true);
    if (length < 2 || length > jpeg.size() - at - 2) return std::nullopt;
    const std::span<const std::uint8_t> payload = jpeg.subspan(at + 4, length - 2);
    static constexpr std::uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (marker == 0xE1 && payload.size() >= 6 && std::memcmp(payload.data(), kExif, 6) == 0) {
      if (have_exif) return std::nullopt;
      have_exif = true;
      tiff = payload.subspan(6);
    }
    at += 2 + length;
  }
  if (!have_exif) return std::nullopt;
  return tiff_ifd0_orientation(tiff);
}

}  // namespace

std::uint32_t read_exif_orientation(const std::filesystem::path& path,
                                    std::span<const std::uint8_t> bytes,
                                    const DecodeControl& control) {
  if (auto v = jpeg_exif_orientation(bytes)) return *v;
  return read_exif_orientation(path, control);
}

std::uint32_t read_exif_orientation(const std::filesystem::path& path,
                                    const DecodeControl& control) {
  init_exiv2_once();
  // Both readers open files by name only: they are given the name of our own
  // descriptor, checked to be a regular file, so a pipe in the photo's place
  // cannot hold them.
  const auto file = open_regular_file(path);
  if (!file) return 1;
  try {
    const std::string ext = lowercase_extension(path);
    if (ext == ".heic" || ext == ".heif") {
      // The EXIF item of the primary image, as libheif finds it (the EXIF
      // reader of this platform does not find it in every layout that HEIF
      // writers produce), read in a worker after the HEIF check, as the
      // decode is. A file the check or the worker refuses is refused by the
      // decode too, so no other reader is tried on it.
      auto tiff = heif_exif_tiff(*file, control);
      if (!tiff || !*tiff) return 1;
      return tiff_block_orientation(**tiff);
    }
    // A plain file reader: never the URL-aware factory, which would treat a
    // path spelled like "http://..." as a download.
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(file->fd_path()));
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(io);
    if (image.get() == nullptr) return 1;
    image->readMetadata();
    return orientation_of(image->exifData());
  } catch (...) {
    return 1;
  }
}

DecodedImage orient(DecodedImage image, std::uint32_t orientation) {
  if (orientation < 2 || orientation > 8 || image.width == 0 || image.height == 0) return image;
  const std::size_t w = image.width, h = image.height;
  const bool swaps = orientation >= 5;
  DecodedImage out;
  out.width = static_cast<std::uint32_t>(swaps ? h : w);
  out.height = static_cast<std::uint32_t>(swaps ? w : h);
  out.pixels.resize(w * h * 3);
  const std::size_t ow = out.width;
  const std::uint8_t* src = image.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  // Where source pixel (x, y) lands, as (target x, target y).
  auto target = [&](std::size_t x, std::size_t y) -> std::pair<std::size_t, std::size_t> {
    switch (orientation) {
      case 2:
        return {w - 1 - x, y};
      case 3:
        return {w - 1 - x, h - 1 - y};
      case 4:
        return {x, h - 1 - y};
      case 5:
        return {y, x};
      case 6:
        return {h - 1 - y, x};
      case 7:
        return {h - 1 - y, w - 1 - x};
      default:
        return {y, w - 1 - x};  // 8
    }
  };
  // Square tiles keep both the rows read and the rows written in cache for
  // the transposing cases; bands of tile rows go to the pool, and no two
  // tiles write the same bytes.
  constexpr std::size_t kTile = 64;
  const std::size_t bands = (h + kTile - 1) / kTile;
  auto band = [&](std::size_t b) {
    const std::size_t y0 = b * kTile, y1 = std::min(h, y0 + kTile);
    for (std::size_t x0 = 0; x0 < w; x0 += kTile) {
      const std::size_t x1 = std::min(w, x0 + kTile);
      for (std::size_t y = y0; y < y1; ++y) {
        const std::uint8_t* row = src + y * w * 3;
        for (std::size_t x = x0; x < x1; ++x) {
          const auto [tx, ty] = target(x, y);
          std::uint8_t* d = dst + (ty * ow + tx) * 3;
          const std::uint8_t* s = row + x * 3;
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
        }
      }
    }
  };
  if (w * h >= (std::size_t{1} << 18)) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, bands, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t b = r.begin(); b != r.end(); ++b) band(b);
                      });
  } else {
    for (std::size_t b = 0; b < bands; ++b) band(b);
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t max_side) {
  const std::uint32_t larger = std::max(width, height);
  const float scale = static_cast<float>(max_side) / static_cast<float>(larger);
  auto side = [&](std::uint32_t v) {
    const float f = static_cast<float>(v) * scale;
    std::uint32_t n = 0;
    if (std::isnan(f) || f <= 0.0f)
      n = 0;
    else if (f >= 4294967295.0f)
      n = 4294967295u;
    else
      n = static_cast<std::uint32_t>(f);
    return n == 0 ? 1u : n;
  };
  return {side(width), side(height)};
}

}  // namespace imaging_internal

DecodedImage apply_exif_orientation(const std::filesystem::path& path, DecodedImage image,
                                    bool resize, std::uint32_t max_side,
                                    const DecodeControl& control) {
  using namespace imaging_internal;
  const std::uint32_t orientation = read_exif_orientation(path, control);
  if (!resize || std::max(image.width, image.height) <= max_side)
    return orient(std::move(image), orientation);
  // Turning a quarter swaps the sides, which fitted_size does not care about
  // beyond which is which; the resampler reads the stored image through the
  // orientation, so no full-size upright copy is ever made.
  const bool swaps = orientation >= 5 && orientation <= 8;
  const std::uint32_t uw = swaps ? image.height : image.width;
  const std::uint32_t uh = swaps ? image.width : image.height;
  const auto [w, h] = fitted_size(uw, uh, max_side);
  return resize_rgb8_oriented(image, orientation, w, h);
}

}  // namespace vorpix
#pragma GCC diagnostic pop
