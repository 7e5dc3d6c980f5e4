// The pixel size the header of a PNG, BMP or WebP file announces, read
// before any decoder runs so that the decode limit holds before anything is
// allocated; a file whose content is not the named format is refused here.
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "backend/imaging/decode_internal.h"

namespace vorpix::imaging_internal {
namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
         p[0];
}
std::uint32_t le16(const std::uint8_t* p) {
  return std::uint32_t{p[1]} << 8 | p[0];
}

using Size = std::pair<std::uint64_t, std::uint64_t>;

std::unexpected<std::string> not_a(std::string_view format) {
  return std::unexpected(fmt::format("the file's content is not a {} image", format));
}
std::unexpected<std::string> damaged(std::string_view format) {
  return std::unexpected(fmt::format("the {} header is damaged", format));
}

std::expected<Size, std::string> png_size(std::span<const std::uint8_t> b) {
  if (b.size() < 8 || std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return not_a("PNG");
  // The first chunk is IHDR, whose data starts with the width and height.
  if (b.size() < 24 || std::memcmp(&b[12], "IHDR", 4) != 0) return damaged("PNG");
  return Size{be32(&b[16]), be32(&b[20])};
}

std::expected<Size, std::string> bmp_size(std::span<const std::uint8_t> b) {
  if (b.size() < 2 || b[0] != 'B' || b[1] != 'M') return not_a("BMP");
  if (b.size() < 26) return damaged("BMP");
  // The old OS/2 header keeps 16-bit sides; every later one signed 32-bit
  // sides, the height negative for rows stored top down.
  if (le32(&b[14]) == 12) return Size{le16(&b[18]), le16(&b[20])};
  const auto w = static_cast<std::int32_t>(le32(&b[18]));
  const auto h = static_cast<std::int32_t>(le32(&b[22]));
  return Size{static_cast<std::uint64_t>(std::llabs(static_cast<long long>(w))),
              static_cast<std::uint64_t>(std::llabs(static_cast<long long>(h)))};
}

std::expected<Size, std::string> webp_size(std::span<const std::uint8_t> b) {
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(&b[8], "WEBP", 4) != 0)
    return not_a("WebP");
  if (b.size() < 30) return damaged("WebP");
  if (std::memcmp(&b[12], "VP8X", 4) == 0) {
    const std::uint64_t w = 1 + (b[24] | (b[25] << 8) | (b[26] << 16));
    const std::uint64_t h = 1 + (b[27] | (b[28] << 8) | (b[29] << 16));
    return Size{w, h};
  }
  if (std::memcmp(&b[12], "VP8L", 4) == 0 && b[20] == 0x2F) {
    const std::uint32_t bits = le32(&b[21]);
    return Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (std::memcmp(&b[12], "VP8 ", 4) == 0 && b[23] == 0x9D && b[24] == 0x01 && b[25] == 0x2A)
    return Size{le16(&b[26]) & 0x3FFF, le16(&b[28]) & 0x3FFF};
  return damaged("WebP");
}

}  // namespace

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> header_size(
    GenericFormat format, std::span<const std::uint8_t> bytes) {
  switch (format) {
    case GenericFormat::png:
      return png_size(bytes);
    case GenericFormat::bmp:
      return bmp_size(bytes);
    case GenericFormat::webp:
      return webp_size(bytes);
    case GenericFormat::tiff:
    case GenericFormat::jpeg:
      break;
  }
  return std::unexpected(std::string("no header reader for this format"));
}

}  // namespace vorpix::imaging_internal
