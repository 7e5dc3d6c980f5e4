// The pixel size the header of a PNG, BMP or WebP file announces, read
// before any decoder runs so that the decode limit holds before anything is
// allocated; a file whose content is not the named format is refused here.
// And the frame a JPEG file declares, read from the file by its segment
// lengths without reading the segments themselves, so that what its decode
// will hold is known before the file is read whole.
#include <unistd.h>

#include <cerrno>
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

std::uint32_t be16(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 8 | p[1];
}

// Segments looked at before the frame and its first scan: a camera writes
// a dozen, an editor a few dozen.
constexpr int kMaxJpegSegments = 4096;

bool is_frame_marker(std::uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

}  // namespace

bool pread_all(int fd, std::uint64_t offset, std::size_t n, std::uint8_t* out) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

std::optional<JpegFrame> jpeg_frame(int fd, std::uint64_t file_size) {
  std::uint8_t b[2];
  if (!pread_all(fd, 0, 2, b) || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::uint64_t at = 2;
  std::optional<JpegFrame> frame;
  for (int n = 0; n < kMaxJpegSegments && at + 4 <= file_size; ++n) {
    std::uint8_t head[4];
    if (!pread_all(fd, at, 4, head) || head[0] != 0xFF) return frame;
    // Fill bytes before a marker.
    if (head[1] == 0xFF) {
      ++at;
      continue;
    }
    const std::uint8_t marker = head[1];
    const std::uint32_t length = be16(&head[2]);
    if (length < 2) return frame;
    if (is_frame_marker(marker)) {
      std::uint8_t sof[6 + 3 * 255];
      const std::size_t body = std::min<std::size_t>(length - 2, sizeof sof);
      if (body < 6 || !pread_all(fd, at + 4, body, sof)) return std::nullopt;
      JpegFrame f;
      f.height = be16(&sof[1]);
      f.width = be16(&sof[3]);
      const unsigned components = sof[5];
      if (components == 0 || body < 6 + 3 * components) return std::nullopt;
      // Progressive frames (SOF2, 6, 10, 14) keep every coefficient of
      // the image until the last scan.
      f.whole_coefficients = (marker & 0x03) == 0x02;
      f.components = components;
      unsigned hmax = 1, vmax = 1;
      for (unsigned c = 0; c < components; ++c) {
        hmax = std::max<unsigned>(hmax, sof[6 + 3 * c + 1] >> 4);
        vmax = std::max<unsigned>(vmax, sof[6 + 3 * c + 1] & 0x0F);
      }
      for (unsigned c = 0; c < components; ++c) {
        const unsigned h = std::max(1u, unsigned{sof[6 + 3 * c + 1]} >> 4);
        const unsigned v = std::max(1u, unsigned{sof[6 + 3 * c + 1]} & 0x0Fu);
        // The blocks libjpeg keeps for the component: its share of the
        // image in 8 x 8 blocks, rows rounded up to whole MCU rows.
        const std::uint64_t cols = (std::uint64_t{f.width} * h + 8 * hmax - 1) / (8 * hmax);
        std::uint64_t rows = (std::uint64_t{f.height} * v + 8 * vmax - 1) / (8 * vmax);
        rows = (rows + v - 1) / v * v;
        f.coefficient_bytes += cols * rows * 64 * 2;
      }
      frame = f;
    } else if (marker == 0xDA) {
      // A sequential frame whose first scan holds only some of its
      // components is read scan by scan, into the same whole buffer.
      if (frame && !frame->whole_coefficients) {
        std::uint8_t count = 0;
        if (pread_all(fd, at + 4, 1, &count) && count < frame->components)
          frame->whole_coefficients = true;
      }
      return frame;
    } else if (marker == 0xD9) {
      return frame;
    }
    at += 2 + length;
  }
  return frame;
}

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
