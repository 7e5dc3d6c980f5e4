// libpng: PNG files to 8-bit RGB. OpenCV's PNG reader gives libpng no
// message handlers, so every warning about a damaged ancillary chunk would
// go to standard error; here warnings are dropped and errors become texts.
// A chunk's length comes from the file, and libpng allocates a text or
// profile chunk whole before it reads it (and a length over its chunk limit
// only draws a warning), so the chunks the raster does not need are skipped
// unread.
#include <csetjmp>
#include <cstring>
#include <vector>

#include <png.h>

#include "backend/imaging/decode_internal.h"

namespace vorpix::imaging_internal {
namespace {

// Largest chunk libpng may allocate or inflate for us; the raster's own data
// (IDAT) is read in pieces and is bounded by the image size instead.
constexpr png_alloc_size_t kMaxChunkBytes = 4u << 20;
// Longest side libpng accepts: its two row buffers (up to 8 bytes a pixel)
// and our table of row pointers stay at a few megabytes whatever the raster.
constexpr png_uint_32 kMaxSide = 1'000'000;

// Everything the libpng calls touch lives here, outside the frame that calls
// setjmp(), so that nothing of C++ is skipped or left indeterminate when an
// error jumps back.
struct PngRead {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
  std::string error;
  DecodedImage out;
  std::vector<png_bytep> rows;
};

void read_bytes(png_structp png, png_bytep dst, png_size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  if (n > r->data.size() - r->at) png_error(png, "the PNG data ends early");
  std::memcpy(dst, r->data.data() + r->at, n);
  r->at += n;
}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
  if (r->error.empty()) r->error = message != nullptr ? message : "libpng error";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// The decode proper; answers false with r.error set. Only plain C state
// lives in this frame.
bool run(PngRead& r, png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &r, read_bytes);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  // Every ancillary chunk but tRNS (which libpng always reads) is passed
  // over: none of them changes the RGB samples this decoder gives.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  if (std::uint64_t{width} * height * 3 > kMaxDecodeBytes) {
    r.error = too_large_text(width, height);
    return false;
  }
  // Whatever the stored layout: 8 bits, three channels, no alpha.
  if (depth == 16) png_set_scale_16(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // Stored alpha, and the alpha that the palette expansion makes of a tRNS
  // chunk, are dropped: the colours come out as stored.
  png_set_strip_alpha(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{width} * 3) {
    r.error = "the PNG layout does not convert to RGB";
    return false;
  }
  r.out.width = width;
  r.out.height = height;
  r.out.pixels.resize(std::size_t{width} * height * 3);
  r.rows.resize(height);
  for (std::size_t y = 0; y < height; ++y) r.rows[y] = r.out.pixels.data() + y * width * 3;
  png_read_image(png, r.rows.data());
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

std::expected<DecodedImage, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  PngRead r;
  r.data = bytes;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, &on_error, &on_warning);
  if (png == nullptr) return std::unexpected(std::string("libpng cannot start a decoder"));
  png_infop info = png_create_info_struct(png);
  const bool ok = info != nullptr && run(r, png, info);
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  if (!ok) return std::unexpected(r.error.empty() ? std::string("libpng error") : r.error);
  return std::move(r.out);
}

}  // namespace vorpix::imaging_internal
