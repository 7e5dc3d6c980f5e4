// libtiff: TIFF files as the file stores them. OpenCV's TIFF reader turns the
// image by the TIFF Orientation tag whatever it is told, and the EXIF step,
// which reads the same tag, would then turn it a second time; libtiff's RGBA
// reader is asked for the stored order instead.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include <tiffio.h>

#include "backend/imaging/decode_internal.h"
#include "backend/platform/file_safety.h"

namespace vorpix::imaging_internal {
namespace {

// libtiff's messages for one file: the first error is kept as the failure's
// text, warnings are dropped, and nothing reaches libtiff's default handlers,
// which print to standard error.
struct TiffMessages {
  std::string error;
};

int on_tiff_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* messages = static_cast<TiffMessages*>(user);
  if (messages != nullptr && messages->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    messages->error = (module != nullptr && *module != '\0') ? std::string(module) + ": " + text
                                                             : std::string(text);
  }
  return 1;
}

int on_tiff_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffClose {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct RgbaImageEnd {
  void operator()(TIFFRGBAImage* img) const { TIFFRGBAImageEnd(img); }
};

// Rows of RGBA samples converted per call: about 8 MiB, in whole strips or
// tiles so that no strip is decoded twice.
std::uint32_t rows_per_chunk(TIFF* tif, std::uint32_t width, std::uint32_t height) {
  std::uint32_t unit = 0;
  if (TIFFIsTiled(tif)) {
    TIFFGetFieldDefaulted(tif, TIFFTAG_TILELENGTH, &unit);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
  }
  unit = std::clamp<std::uint32_t>(unit, 1, height);
  const std::uint64_t wanted = std::max<std::uint64_t>(1, (8u << 20) / (std::uint64_t{width} * 4));
  const std::uint64_t rows = (wanted + unit - 1) / unit * unit;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, height));
}

}  // namespace

std::expected<DecodedImage, std::string> decode_tiff(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  TiffMessages messages;
  std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) {
    ::close(fd);
    return std::unexpected(std::string("libtiff cannot allocate its options"));
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_tiff_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_tiff_warning, nullptr);
  // From here on the handle owns the descriptor.
  std::unique_ptr<TIFF, TiffClose> tif(TIFFFdOpenExt(fd, path.c_str(), "r", options.get()));
  if (!tif) {
    ::close(fd);
    return std::unexpected(messages.error.empty() ? std::string("not a TIFF file")
                                                  : messages.error);
  }
  auto failed = [&](std::string fallback) {
    return std::unexpected(messages.error.empty() ? std::move(fallback) : messages.error);
  };

  std::uint32_t width = 0, height = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  if (width == 0 || height == 0)
    return std::unexpected(std::string("the TIFF header gives an empty image"));
  // Only the directory has been read so far: nothing of the image's size is
  // allocated before the limit is checked.
  if (std::uint64_t{width} * height * 3 > kMaxDecodeBytes)
    return std::unexpected(too_large_text(width, height));

  // Alpha is dropped, not applied: libtiff would premultiply unassociated
  // alpha into the colours, so it is told that the colours are already so.
  std::uint16_t extra_count = 0;
  std::uint16_t* extra_types = nullptr;
  if (TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types) == 1 &&
      extra_count > 0 && extra_types[0] == EXTRASAMPLE_UNASSALPHA) {
    std::vector<std::uint16_t> types(extra_types, extra_types + extra_count);
    types[0] = EXTRASAMPLE_ASSOCALPHA;
    TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, extra_count, types.data());
  }

  char reason[1024] = {};
  TIFFRGBAImage rgba{};
  if (!TIFFRGBAImageBegin(&rgba, tif.get(), /*stop on first error*/ 1, reason))
    return failed(reason[0] != '\0' ? reason : "libtiff cannot read this TIFF layout");
  std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> rgba_end(&rgba);
  // The stored order: asking for the orientation the file has means no flip.
  rgba.req_orientation = rgba.orientation;

  DecodedImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 3);
  const std::uint32_t chunk = rows_per_chunk(tif.get(), width, height);
  std::vector<std::uint32_t> raster(std::size_t{width} * chunk);
  for (std::uint32_t y0 = 0; y0 < height; y0 += chunk) {
    const std::uint32_t rows = std::min(chunk, height - y0);
    rgba.row_offset = static_cast<int>(y0);
    if (!TIFFRGBAImageGet(&rgba, raster.data(), width, rows))
      return failed("libtiff could not read the image data");
    std::uint8_t* dst = out.pixels.data() + std::size_t{y0} * width * 3;
    for (std::size_t i = 0, n = std::size_t{width} * rows; i < n; ++i) {
      const std::uint32_t px = raster[i];
      dst[i * 3] = static_cast<std::uint8_t>(TIFFGetR(px));
      dst[i * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(px));
      dst[i * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(px));
    }
  }
  return out;
}

}  // namespace vorpix::imaging_internal
