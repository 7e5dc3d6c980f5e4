// libtiff: TIFF files as the file stores them. OpenCV's TIFF reader turns the
// image by the TIFF Orientation tag whatever it is told, and the EXIF step,
// which reads the same tag, would then turn it a second time; libtiff's RGBA
// reader is asked for the stored order instead. That reader refuses
// floating-point samples (what HDR merges write), so grey and RGB files of
// those are read row by row or tile by tile here, also in stored order.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <tiffio.h>

#include "backend/imaging/decode_internal.h"
#include "backend/platform/regular_file.h"
#include "error/propagate.h"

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

// A 16-bit IEEE half-precision value.
double half_value(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  const double sign = (h & 0x8000) != 0 ? -1.0 : 1.0;
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  if (exponent == 31)
    return mantissa != 0 ? std::numeric_limits<double>::quiet_NaN()
                         : sign * std::numeric_limits<double>::infinity();
  return sign * std::ldexp(mantissa + 1024, exponent - 25);
}

// One floating-point sample as libtiff hands it over (in this machine's byte
// order), taken as a value in 0..1 and made the nearest 8-bit value, halves
// up; anything below 0 and NaN give 0, anything above 1 gives 255.
std::uint8_t float_sample_to_8bit(const std::uint8_t* p, std::uint16_t bits) {
  double v = 0;
  if (bits == 16) {
    std::uint16_t h = 0;
    std::memcpy(&h, p, sizeof h);
    v = half_value(h);
  } else if (bits == 32) {
    float f = 0;
    std::memcpy(&f, p, sizeof f);
    v = f;
  } else {
    std::memcpy(&v, p, sizeof v);
  }
  if (!(v > 0.0)) return 0;
  if (v >= 1.0) return 255;
  return static_cast<std::uint8_t>(v * 255.0 + 0.5);
}

// How the floating-point samples of an image lie in what libtiff reads.
struct FloatLayout {
  std::uint16_t bits = 0;     // 16, 32 or 64
  std::uint16_t samples = 0;  // per pixel, extra samples (alpha) included
  std::uint16_t colours = 0;  // 1 (grey) or 3 (RGB); the rest are dropped
  bool planes = false;        // one plane per sample instead of interleaved
  std::size_t bytes() const { return bits / 8u; }
  // Bytes of one pixel in a row or tile of one read.
  std::size_t pixel_bytes() const { return planes ? bytes() : samples * bytes(); }
};

// \p count pixels of one row or tile row at \p src into RGB at \p dst. With
// separate planes \p src holds plane \p plane alone.
void convert_float_run(const std::uint8_t* src, std::size_t count, const FloatLayout& layout,
                       unsigned plane, std::uint8_t* dst) {
  const std::size_t step = layout.pixel_bytes();
  for (std::size_t i = 0; i < count; ++i, src += step, dst += 3) {
    if (layout.colours == 1) {
      dst[0] = dst[1] = dst[2] = float_sample_to_8bit(src, layout.bits);
    } else if (layout.planes) {
      dst[plane] = float_sample_to_8bit(src, layout.bits);
    } else {
      for (std::size_t c = 0; c < 3; ++c)
        dst[c] = float_sample_to_8bit(src + c * layout.bytes(), layout.bits);
    }
  }
}

// A grey or RGB image of floating-point samples, read as the file stores it.
// The raster's size has been checked; the one buffer of samples (a row, or a
// tile) is checked against the same limit before it is allocated, so a header
// that claims huge tiles or a huge row costs nothing.
std::expected<DecodedImage, std::string> decode_float_tiff(TIFF* tif, std::uint32_t width,
                                                           std::uint32_t height,
                                                           const FloatLayout& layout,
                                                           TiffMessages& messages) {
  auto failed = [&](std::string fallback) {
    return std::unexpected(messages.error.empty() ? std::move(fallback) : messages.error);
  };
  const bool tiled = TIFFIsTiled(tif) != 0;
  std::uint32_t tile_width = width, tile_length = 1;
  if (tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length);
    if (tile_width == 0 || tile_length == 0)
      return std::unexpected(std::string("the TIFF header gives empty tiles"));
  }
  const std::uint64_t unit_pixels = std::uint64_t{tile_width} * tile_length;
  if (unit_pixels > kMaxDecodeBytes / layout.pixel_bytes()) {
    return std::unexpected(
        tiled ? fmt::format("a TIFF tile of {}x{} pixels exceeds the decoding limit of 512 MiB",
                            tile_width, tile_length)
              : fmt::format("a TIFF row of {} pixels of {} samples exceeds the decoding limit of "
                            "512 MiB",
                            width, layout.samples));
  }
  // What libtiff will write into the buffer, as it reckons it.
  const std::uint64_t unit_bytes = tiled ? TIFFTileSize64(tif) : TIFFScanlineSize64(tif);
  if (unit_bytes != unit_pixels * layout.pixel_bytes())
    return failed("libtiff cannot read this TIFF layout");

  DecodedImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 3);
  std::vector<std::uint8_t> unit(static_cast<std::size_t>(unit_bytes));
  const unsigned planes = layout.planes ? layout.colours : 1;
  for (unsigned plane = 0; plane < planes; ++plane) {
    if (!tiled) {
      // Rows in order, plane after plane: each strip is decoded once.
      for (std::uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tif, unit.data(), y, static_cast<std::uint16_t>(plane)) < 0)
          return failed("libtiff could not read the image data");
        convert_float_run(unit.data(), width, layout, plane,
                          out.pixels.data() + std::size_t{y} * width * 3);
      }
      continue;
    }
    for (std::uint32_t ty = 0; ty < height; ty += std::min(tile_length, height - ty)) {
      for (std::uint32_t tx = 0; tx < width; tx += std::min(tile_width, width - tx)) {
        if (TIFFReadTile(tif, unit.data(), tx, ty, 0, static_cast<std::uint16_t>(plane)) < 0)
          return failed("libtiff could not read the image data");
        const std::uint32_t cols = std::min(tile_width, width - tx);
        const std::uint32_t rows = std::min(tile_length, height - ty);
        for (std::uint32_t r = 0; r < rows; ++r) {
          convert_float_run(unit.data() + std::size_t{r} * tile_width * layout.pixel_bytes(), cols,
                            layout, plane,
                            out.pixels.data() + (std::size_t{ty + r} * width + tx) * 3);
        }
      }
    }
  }
  return out;
}

// The layout of a grey or RGB image of 16-, 32- or 64-bit floating-point
// samples; nothing for any other image, which libtiff's RGBA reader takes.
std::optional<FloatLayout> float_layout(TIFF* tif) {
  std::uint16_t format = SAMPLEFORMAT_UINT, bits = 0, samples = 0, photometric = 0,
                planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  if (format != SAMPLEFORMAT_IEEEFP || TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1)
    return std::nullopt;
  if (bits != 16 && bits != 32 && bits != 64) return std::nullopt;
  const std::uint16_t colours = photometric == PHOTOMETRIC_MINISBLACK ? 1
                                : photometric == PHOTOMETRIC_RGB      ? 3
                                                                      : 0;
  if (colours == 0 || samples < colours) return std::nullopt;
  return FloatLayout{bits, samples, colours, planar == PLANARCONFIG_SEPARATE};
}

}  // namespace

namespace {

using TiffHandle = std::unique_ptr<TIFF, TiffClose>;

// The file open in libtiff, its first directory read; libtiff's messages
// go to \p messages.
std::expected<TiffHandle, std::string> open_tiff(const std::filesystem::path& path,
                                                 TiffMessages& messages) {
  VORPIX_ASSIGN_OR_RETURN(RegularFile file, open_regular_file(path), std::move(_.text));
  const int fd = file.release();
  std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) {
    ::close(fd);
    return std::unexpected(std::string("libtiff cannot allocate its options"));
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_tiff_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_tiff_warning, nullptr);
  // From here on the handle owns the descriptor.
  TiffHandle tif(TIFFFdOpenExt(fd, path.c_str(), "r", options.get()));
  if (!tif) {
    ::close(fd);
    return std::unexpected(messages.error.empty() ? std::string("not a TIFF file")
                                                  : messages.error);
  }
  return tif;
}

// The largest compressed strip or tile, which libtiff reads whole before
// it decodes it, and never more than the file holds; the file's size when
// there are too many to look at each.
std::uint64_t largest_raw_unit(TIFF* tif) {
  struct stat st {};
  const std::uint64_t file =
      ::fstat(TIFFFileno(tif), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (count > (1u << 16)) return file;
  std::uint64_t most = 0;
  for (std::uint32_t i = 0; i < count; ++i) most = std::max(most, TIFFGetStrileByteCount(tif, i));
  return std::min(most, file);
}

}  // namespace

std::optional<DecoderPeak> tiff_decoder_peak(const std::filesystem::path& path) {
  TiffMessages messages;
  auto tif = open_tiff(path, messages);
  if (!tif) return std::nullopt;
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tif->get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif->get(), TIFFTAG_IMAGELENGTH, &height);
  DecoderPeak peak{width, height, 0};
  const std::uint64_t raster = std::uint64_t{width} * height * 3;
  if (width == 0 || height == 0 || raster > kMaxDecodeBytes) return peak;
  // libtiff's buffer of a decoded strip or tile has its declared size.
  const std::uint64_t raw = largest_raw_unit(tif->get());
  const bool tiled = TIFFIsTiled(tif->get()) != 0;
  const std::uint64_t unit = tiled ? TIFFTileSize64(tif->get()) : TIFFStripSize64(tif->get());
  if (float_layout(tif->get())) {
    peak.bytes = raster + unit + raw;
    return peak;
  }
  const std::uint64_t rows = rows_per_chunk(tif->get(), width, height);
  peak.bytes = raster + std::uint64_t{width} * rows * 4 + unit + raw;
  return peak;
}

std::expected<DecodedImage, std::string> decode_tiff(const std::filesystem::path& path) {
  TiffMessages messages;
  VORPIX_ASSIGN_OR_RETURN(TiffHandle tif, open_tiff(path, messages));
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
  if (const auto layout = float_layout(tif.get()))
    return decode_float_tiff(tif.get(), width, height, *layout, messages);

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
