/*
 * Compresses an RGB raster to JPEG in memory with TurboJPEG: size checks come first, then one
 * compressor handle serves the call, and failures return as text.
 */
#include "backend/imaging/jpeg_encode.h"

#include <limits>
#include <memory>

#include <turbojpeg.h>

namespace vorpix {

std::expected<std::string, std::string> encode_jpeg(const DecodedImage& image, int quality) {
  if (image.width == 0 || image.height == 0)
    return std::unexpected(std::string("cannot encode an empty image"));
  // The row pitch, width * 3, is passed as an int: 715827882 is the widest row that fits, giving
  // 2147483646.
  if (image.width > static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 3) ||
      image.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string("image too large to encode"));
  }
  if (image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 3) {
    return std::unexpected(std::string("image buffer shorter than its size"));
  }
  std::unique_ptr<void, int (*)(void*)> tj(tjInitCompress(), &tjDestroy);
  if (!tj) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  const int rc = tjCompress2(tj.get(), image.pixels.data(), w, w * 3, h, TJPF_RGB, &out, &size,
                             TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
  // Owns the buffer before the result is checked, so a failed call frees it too; the returned
  // string is a copy.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> guard(out, &tjFree);
  if (rc != 0) return std::unexpected(std::string(tjGetErrorStr2(tj.get())));
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace vorpix
