#pragma once
// Small photo files made on the spot for the imaging tests: JPEGs with a
// hand-built EXIF block, a CFA DNG that LibRaw develops, fake RAW files with
// embedded JPEG streams, and HEIC files through Debian's heif-enc. Everything
// is written into the test's own temporary folder; nothing is downloaded.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backend/imaging/image.h"
#include "backend/imaging/jpeg_encode.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vorpix::imaging_fixtures {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

/// An image whose four quadrants are red, green, blue and white (top left,
/// top right, bottom left, bottom right); big enough blocks that a JPEG keeps
/// the colours recognisable.
inline DecodedImage quadrant_image(std::uint32_t w, std::uint32_t h) {
  DecodedImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool right = x >= w / 2, bottom = y >= h / 2;
      std::uint8_t r = 0, g = 0, b = 0;
      if (!right && !bottom)
        r = 255;
      else if (right && !bottom)
        g = 255;
      else if (!right && bottom)
        b = 255;
      else
        r = g = b = 255;
      std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 3];
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  }
  return img;
}

/// A smooth gradient of the given size.
inline DecodedImage gradient_image(std::uint32_t w, std::uint32_t h) {
  DecodedImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1u, h - 1));
      p[2] = 128;
    }
  return img;
}

inline std::string jpeg_of(const DecodedImage& img, int quality = 95) {
  auto bytes = encode_jpeg(img, quality);
  if (!bytes) throw std::runtime_error(bytes.error());
  return *bytes;
}

/// An image of one colour.
inline DecodedImage solid_image(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                                std::uint8_t b) {
  DecodedImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  return img;
}

/// An uncompressed 24-bit BMP of the image: every picture of one size gives a
/// file of the same length, as uncompressed camera RAW files do.
inline std::string bmp_of(const DecodedImage& img) {
  const std::uint32_t row = (img.width * 3 + 3) & ~3u;
  const std::uint32_t data = row * img.height;
  std::string out;
  auto u16 = [&](std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  out += "BM";
  u32(54 + data);
  u32(0);
  u32(54);
  u32(40);
  u32(img.width);
  u32(img.height);  // positive: rows bottom up
  u16(1);
  u16(24);
  u32(0);  // no compression
  u32(data);
  u32(2835);
  u32(2835);
  u32(0);
  u32(0);
  for (std::uint32_t y = img.height; y-- > 0;) {
    const std::size_t start = out.size();
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 3];
      out.push_back(static_cast<char>(p[2]));
      out.push_back(static_cast<char>(p[1]));
      out.push_back(static_cast<char>(p[0]));
    }
    out.append(row - (out.size() - start), '\0');
  }
  return out;
}

/// EXIF type codes of the TIFF format.
enum class ExifType : std::uint16_t { byte = 1, ascii = 2, short_ = 3, long_ = 4 };

/// A JPEG with an APP1 EXIF block whose IFD0 holds only Orientation, stored
/// with \p type and \p value.
inline std::string with_orientation(std::string jpeg, std::uint32_t value,
                                    ExifType type = ExifType::short_) {
  std::string tiff = std::string("II*\0", 4) + std::string("\x08\0\0\0", 4);
  auto u16 = [&](std::uint32_t v) {
    tiff.push_back(static_cast<char>(v & 0xFF));
    tiff.push_back(static_cast<char>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) tiff.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  u16(1);       // one entry
  u16(0x0112);  // Orientation
  u16(static_cast<std::uint16_t>(type));
  if (type == ExifType::ascii) {
    u32(2);
    tiff.push_back(static_cast<char>('0' + value % 10));
    tiff.push_back('\0');
    tiff.append(2, '\0');
  } else {
    u32(1);
    if (type == ExifType::byte) {
      tiff.push_back(static_cast<char>(value));
      tiff.append(3, '\0');
    } else if (type == ExifType::short_) {
      u16(value);
      u16(0);
    } else
      u32(value);
  }
  u32(0);  // no next IFD
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const std::size_t len = payload.size() + 2;
  std::string app1 = "\xFF\xE1";
  app1.push_back(static_cast<char>(len >> 8));
  app1.push_back(static_cast<char>(len & 0xFF));
  app1 += payload;
  jpeg.insert(2, app1);
  return jpeg;
}

/// A little-endian CFA DNG (RGGB, 16 bits, uncompressed) of w x h whose
/// sensor values rise linearly from left (0) to right (65535), tagged with
/// the EXIF Orientation \p orientation.
inline std::string ramp_dng(std::uint32_t w = 64, std::uint32_t h = 64,
                            std::uint32_t orientation = 1) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::string data;
  };
  auto le16 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  };
  auto le32 = [](std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  auto rationals = [&](std::initializer_list<std::pair<std::int32_t, std::int32_t>> v) {
    std::string s;
    for (auto [n, d] : v) {
      s += le32(static_cast<std::uint32_t>(n));
      s += le32(static_cast<std::uint32_t>(d));
    }
    return s;
  };
  std::string pixels;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      pixels += le16(static_cast<std::uint32_t>(x * 65535 / (w - 1)));
  std::vector<Entry> e = {
      {254, 4, 1, le32(0)},
      {256, 4, 1, le32(w)},
      {257, 4, 1, le32(h)},
      {258, 3, 1, le16(16) + le16(0)},
      {259, 3, 1, le16(1) + le16(0)},
      {262, 3, 1, le16(32803) + le16(0)},
      {271, 2, 7, std::string("Vorpix\0", 7)},
      {272, 2, 5, std::string("Ramp\0", 5)},
      {273, 4, 1, std::string()},  // strip offset, filled below
      {274, 3, 1, le16(orientation) + le16(0)},
      {277, 3, 1, le16(1) + le16(0)},
      {278, 4, 1, le32(h)},
      {279, 4, 1, le32(static_cast<std::uint32_t>(pixels.size()))},
      {284, 3, 1, le16(1) + le16(0)},
      {33421, 3, 2, le16(2) + le16(2)},
      {33422, 1, 4, std::string("\0\1\1\2", 4)},
      {50706, 1, 4, std::string("\1\4\0\0", 4)},
      {50708, 2, 12, std::string("Vorpix Ramp\0", 12)},
      {50714, 4, 1, le32(0)},
      {50717, 4, 1, le32(65535)},
      {50721, 10, 9,
       rationals({{3240, 1000},
                  {-1537, 1000},
                  {-499, 1000},
                  {-969, 1000},
                  {1876, 1000},
                  {42, 1000},
                  {56, 1000},
                  {-204, 1000},
                  {1057, 1000}})},
      {50728, 5, 3, rationals({{1, 1}, {1, 1}, {1, 1}})},
      {50778, 3, 1, le16(21) + le16(0)},
  };
  const std::uint32_t ifd_size = 2 + 12 * static_cast<std::uint32_t>(e.size()) + 4;
  std::uint32_t extra_at = 8 + ifd_size;
  std::string extra;
  std::string ifd = le16(static_cast<std::uint32_t>(e.size()));
  // Out-of-line values first, then the strip.
  std::vector<std::uint32_t> offsets(e.size());
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (e[i].data.size() > 4) {
      offsets[i] = extra_at + static_cast<std::uint32_t>(extra.size());
      extra += e[i].data;
      if (extra.size() % 2) extra.push_back('\0');
    }
  }
  const std::uint32_t strip_at = extra_at + static_cast<std::uint32_t>(extra.size());
  for (std::size_t i = 0; i < e.size(); ++i) {
    ifd += le16(e[i].tag) + le16(e[i].type) + le32(e[i].count);
    if (e[i].tag == 273)
      ifd += le32(strip_at);
    else if (e[i].data.size() > 4)
      ifd += le32(offsets[i]);
    else {
      std::string v = e[i].data;
      v.resize(4, '\0');
      ifd += v;
    }
  }
  ifd += le32(0);
  return std::string("II*\0", 4) + le32(8) + ifd + extra + pixels;
}

/// \p jpeg with one stray byte before its first quantisation table: libjpeg
/// warns "Corrupt JPEG data: 1 extraneous bytes before marker 0xdb" and
/// decodes the image all the same.
inline std::string with_stray_byte(std::string jpeg) {
  const std::size_t dqt = jpeg.find("\xFF\xDB", 2);
  if (dqt == std::string::npos) throw std::runtime_error("no DQT marker");
  jpeg.insert(dqt, 1, '\x41');
  return jpeg;
}

/// A little-endian 8-bit grey TIFF of w x h in one uncompressed strip, every
/// sample \p value; only the first \p data_bytes of its pixel data are written
/// (fewer than w x h makes a header that announces more than the file holds).
/// \p unknown_tag adds a private tag that libtiff does not know.
inline std::string grey_tiff(std::uint32_t w, std::uint32_t h, std::size_t data_bytes,
                             std::uint8_t value = 128, bool unknown_tag = false) {
  std::string s("II*\0\x08\0\0\0", 8);
  auto u16 = [&](std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const std::uint32_t entries = unknown_tag ? 10 : 9;
  const std::uint32_t data_at = 8 + 2 + 12 * entries + 4;
  auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t v) {
    u16(tag);
    u16(type);
    u32(1);
    if (type == 3) {
      u16(v);
      u16(0);
    } else {
      u32(v);
    }
  };
  u16(entries);
  entry(256, 4, w);
  entry(257, 4, h);
  entry(258, 3, 8);
  entry(259, 3, 1);        // no compression
  entry(262, 3, 1);        // black is zero
  entry(273, 4, data_at);  // the strip
  entry(277, 3, 1);
  entry(278, 4, h);  // one strip
  entry(279, 4, w * h);
  if (unknown_tag) entry(65000, 4, 7);
  u32(0);
  s.append(std::min<std::size_t>(data_bytes, std::size_t{w} * h), static_cast<char>(value));
  return s;
}

/// Bytes that hold no FF D8 anywhere (so no JPEG start), of length n.
inline std::string filler(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() % 0xFE);  // never 0xFF
  return s;
}

using testing::run_program;

/// A fixture script of tests/fixtures/ (CTest gives the checkout in
/// VORPIX_SOURCE_DIR and runs the tests from it).
inline std::filesystem::path fixture_script(std::string_view name) {
  const char* source = std::getenv("VORPIX_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : ".") / "tests" / "fixtures" / name;
}

/// Runs the fixture script \p name with \p args under Debian's python3 (the
/// one scripts/setup installs its modules for) where there is one; its exit
/// status.
inline int run_fixture_script(std::string_view name, std::vector<std::string> args) {
  const char* python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  args.insert(args.begin(), {python, fixture_script(name).string()});
  return run_program(args);
}

/// A HEIC made by heif-enc from \p jpeg_path (its EXIF block carried over).
inline bool make_heic(const std::filesystem::path& jpeg_path, const std::filesystem::path& out) {
  return run_program({"heif-enc", "-q", "90", jpeg_path.string(), "-o", out.string()}) == 0 &&
         std::filesystem::exists(out);
}

}  // namespace vorpix::imaging_fixtures
