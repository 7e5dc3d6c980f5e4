// The pixel size a file's header announces, read before any decoder runs so
// that the decode limit holds before anything is allocated.
#include <cstdlib>
#include <cstring>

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
std::uint32_t rd16(const std::uint8_t* p, bool little) {
  return little ? (std::uint32_t{p[1]} << 8 | p[0]) : (std::uint32_t{p[0]} << 8 | p[1]);
}
std::uint32_t rd32(const std::uint8_t* p, bool little) {
  return little ? le32(p) : be32(p);
}

}  // namespace

// Unknown layouts answer nothing and are left to the decoder's own limits.
std::optional<std::pair<std::uint64_t, std::uint64_t>> probe_size(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n >= 24 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0)
    return std::pair{std::uint64_t{be32(&b[16])}, std::uint64_t{be32(&b[20])}};
  if (n >= 26 && b[0] == 'B' && b[1] == 'M') {
    const auto w = static_cast<std::int32_t>(le32(&b[18]));
    const auto h = static_cast<std::int32_t>(le32(&b[22]));
    return std::pair{static_cast<std::uint64_t>(std::llabs(static_cast<long long>(w))),
                     static_cast<std::uint64_t>(std::llabs(static_cast<long long>(h)))};
  }
  if (n >= 30 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(&b[8], "WEBP", 4) == 0) {
    if (std::memcmp(&b[12], "VP8X", 4) == 0) {
      const std::uint64_t w = 1 + (b[24] | (b[25] << 8) | (b[26] << 16));
      const std::uint64_t h = 1 + (b[27] | (b[28] << 8) | (b[29] << 16));
      return std::pair{w, h};
    }
    if (std::memcmp(&b[12], "VP8L", 4) == 0 && n >= 25) {
      const std::uint32_t bits = le32(&b[21]);
      return std::pair{std::uint64_t{(bits & 0x3FFF) + 1},
                       std::uint64_t{((bits >> 14) & 0x3FFF) + 1}};
    }
    if (std::memcmp(&b[12], "VP8 ", 4) == 0) {
      return std::pair{std::uint64_t{rd16(&b[26], true) & 0x3FFF},
                       std::uint64_t{rd16(&b[28], true) & 0x3FFF}};
    }
    return std::nullopt;
  }
  if (n >= 8 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                 (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42))) {
    const bool little = b[0] == 'I';
    const std::uint64_t ifd = rd32(&b[4], little);
    if (ifd + 2 > n) return std::nullopt;
    const std::uint32_t count = rd16(&b[ifd], little);
    std::uint64_t w = 0, h = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t e = ifd + 2 + 12ull * i;
      if (e + 12 > n) break;
      const std::uint32_t tag = rd16(&b[e], little);
      const std::uint32_t type = rd16(&b[e + 2], little);
      const std::uint32_t v = type == 3 ? rd16(&b[e + 8], little) : rd32(&b[e + 8], little);
      if (tag == 256) w = v;
      if (tag == 257) h = v;
    }
    if (w && h) return std::pair{w, h};
  }
  return std::nullopt;
}

}  // namespace vorpix::imaging_internal
