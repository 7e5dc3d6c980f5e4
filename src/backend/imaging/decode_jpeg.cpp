// TurboJPEG: camera JPEGs, the JPEG previews LibRaw hands out, and every
// stream the embedded-JPEG scan finds.
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include <turbojpeg.h>

#include "backend/imaging/decode_internal.h"
#include "backend/imaging/pixel_memory.h"

namespace vorpix::imaging_internal {
namespace {

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjFree>;

// libjpeg reports damage it can decode past (stray bytes between markers, a
// bad Huffman code) as a warning, and TurboJPEG then answers -1 with the
// whole image produced. Only data that ran out leaves part of the image
// unproduced, so a warning fails only when it says so (TurboJPEG keeps the
// first warning's text).
bool tj_failed(void* tj, int rc) {
  if (rc == 0) return false;
  if (tjGetErrorCode(tj) != TJERR_WARNING) return true;
  const std::string_view warning = tjGetErrorStr2(tj);
  return warning.starts_with("Premature end of JPEG file") ||
         warning.find("premature end of data segment") != std::string_view::npos;
}

}  // namespace

std::expected<DecodedImage, std::string> decode_jpeg_stream(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<unsigned long>::max())
    return std::unexpected(std::string("JPEG data too large"));
  TjHandle tj(tjInitDecompress());
  if (!tj) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tj_failed(tj.get(), tjDecompressHeader3(tj.get(), bytes.data(),
                                              static_cast<unsigned long>(bytes.size()), &w, &h,
                                              &subsamp, &colorspace))) {
    return std::unexpected(std::string(tjGetErrorStr2(tj.get())));
  }
  if (w <= 0 || h <= 0) return std::unexpected(std::string("JPEG header gives an empty image"));
  // The header alone decides the allocation; a damaged or hostile header must
  // not be able to ask for more than any other decoder may use.
  const std::uint64_t size = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 3;
  if (size > kMaxDecodeBytes)
    return std::unexpected(
        too_large_text(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)));
  DecodedImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels = large_pixel_buffer(size);
  out.pixels.assign(size, 0);
  // No TJFLAG_STOPONWARNING: a warning does not end the decode.
  if (tj_failed(tj.get(),
                tjDecompress2(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                              out.pixels.data(), w, w * 3, h, TJPF_RGB, 0))) {
    return std::unexpected(std::string(tjGetErrorStr2(tj.get())));
  }
  return out;
}

}  // namespace vorpix::imaging_internal
