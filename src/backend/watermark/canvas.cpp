/*
 * Creates RGBA canvases and does the pixel work on them: copying photos in, blending logos,
 * drawing lines and bands, blurring and scaling. Positions are mostly signed and may lie outside
 * the canvas; they are clipped to it before pixels are touched. Pixel memory can pass from one
 * canvas to the next on the same thread: while a CanvasReuseScope is alive, recycle_canvas keeps
 * one buffer, and the next make_canvas or rgba_of takes it. A reused buffer still holds old
 * pixels, so both functions overwrite the whole of it.
 */
#include "backend/watermark/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "backend/imaging/pixel_memory.h"
#include "backend/imaging/resample.h"
#include "backend/watermark/frame_sizes.h"

namespace vorpix {
namespace {

// The part of [start, start + length) that lies inside [0, limit).
struct Span {
  std::uint32_t begin = 0, end = 0;
  bool empty() const { return begin >= end; }
};

// Start -10 and length 50 within 30 give [0, 30). A stretch wholly outside has both ends clamped
// to the same edge and comes out empty.
Span clip(std::int64_t start, std::int64_t length, std::uint32_t limit) {
  const std::int64_t b = std::clamp<std::int64_t>(start, 0, limit);
  const std::int64_t e = std::clamp<std::int64_t>(start + length, 0, limit);
  return {static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e)};
}

// Does no range check: x and y must already be clipped. The index is computed as size_t because
// width times height may exceed 32 bits.
std::uint8_t* at(RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  return &image.pixels[(std::size_t{y} * image.width + x) * 4];
}

// Replaces the pixel, alpha included, without blending; positions outside the canvas are ignored,
// which lets draw_line run past the edges.
void set_pixel(RgbaImage& canvas, std::int64_t x, std::int64_t y, Rgba c) {
  if (x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) return;
  std::uint8_t* p = at(canvas, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

// The number of scopes now open on this thread, and the one buffer kept for reuse.
struct CanvasMemory {
  int scopes = 0;
  std::vector<std::uint8_t> spare;
};

CanvasMemory& canvas_memory() {
  // One per thread, so no lock is needed, and a recycled buffer serves only canvases made on the
  // thread that recycled it.
  thread_local CanvasMemory memory;
  return memory;
}

// Pixel memory for a new canvas, with room for \p bytes: the spare one when
// it is large enough (the caller overwrites what it holds); a spare too small
// is let go first, so that never two are held. Fresh memory comes empty and
// untouched, so that the caller's fill is what faults it in.
std::vector<std::uint8_t> canvas_pixels(std::size_t bytes) {
  CanvasMemory& memory = canvas_memory();
  std::vector<std::uint8_t> pixels = std::move(memory.spare);
  memory.spare = {};
  // Capacity decides, not size: the vector may come back with any size up to its capacity, and the
  // caller sets the size it needs.
  if (pixels.capacity() >= bytes) return pixels;
  // Swapping with a temporary releases the memory at once; clear() would keep the capacity.
  std::vector<std::uint8_t>().swap(pixels);
  return large_pixel_buffer(bytes);
}

}  // namespace

CanvasReuseScope::CanvasReuseScope() {
  ++canvas_memory().scopes;
}

CanvasReuseScope::~CanvasReuseScope() {
  CanvasMemory& memory = canvas_memory();
  // Scopes may nest; the spare buffer is freed when the outermost one ends.
  if (--memory.scopes == 0) std::vector<std::uint8_t>().swap(memory.spare);
}

// Keeps the buffer only inside a scope and only if it is larger than the spare one. The canvas
// ends up empty either way, so the caller must not draw on it afterwards.
void recycle_canvas(RgbaImage&& canvas) {
  CanvasMemory& memory = canvas_memory();
  if (memory.scopes > 0 && canvas.pixels.capacity() > memory.spare.capacity()) {
    memory.spare = std::move(canvas.pixels);
  }
  canvas = RgbaImage{};
}

RgbaImage make_canvas(std::uint32_t width, std::uint32_t height, Rgba fill) {
  const std::size_t n = std::size_t{width} * height;
  RgbaImage canvas{width, height, canvas_pixels(n * 4)};
  // White has the same value in all four channels, so a plain byte fill replaces the loop below.
  // assign also overwrites whatever a reused buffer held.
  if (fill == kOpaqueWhite) {
    canvas.pixels.assign(n * 4, 255);
    return canvas;
  }
  canvas.pixels.resize(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* p = &canvas.pixels[i * 4];
    p[0] = fill.r;
    p[1] = fill.g;
    p[2] = fill.b;
    p[3] = fill.a;
  }
  return canvas;
}

RgbaImage rgba_of(const DecodedImage& photo) {
  const std::size_t bytes = std::size_t{photo.width} * photo.height * 4;
  RgbaImage out{photo.width, photo.height, canvas_pixels(bytes)};
  // The resize may leave old pixels in place; the photo has the canvas's exact size and covers
  // them all.
  out.pixels.resize(bytes);
  place_photo(out, photo, 0, 0);
  return out;
}

// The caller must keep x and y inside the image; nothing is checked here.
Rgba pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

void place_photo(RgbaImage& canvas, const DecodedImage& photo, std::int64_t x, std::int64_t y) {
  const Span cols = clip(x, photo.width, canvas.width);
  const Span rows = clip(y, photo.height, canvas.height);
  // With an empty span the source address below could fall outside the photo.
  if (cols.empty() || rows.empty()) return;
  for (std::uint32_t cy = rows.begin; cy < rows.end; ++cy) {
    // The clipped start minus the photo's position gives the first source pixel: at x = -10 the
    // drawing begins at canvas column 0 with photo column 10.
    const std::uint8_t* src =
        &photo.pixels[(static_cast<std::size_t>(cy - y) * photo.width + (cols.begin - x)) * 3];
    std::uint8_t* dst = at(canvas, cols.begin, cy);
    for (std::uint32_t n = cols.end - cols.begin; n > 0; --n, src += 3, dst += 4) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst[3] = 255;
    }
  }
}

void overlay(RgbaImage& canvas, const RgbaImage& top, std::int64_t x, std::int64_t y) {
  const Span cols = clip(x, top.width, canvas.width);
  const Span rows = clip(y, top.height, canvas.height);
  for (std::uint32_t cy = rows.begin; cy < rows.end; ++cy) {
    const std::uint8_t* src =
        &top.pixels[(static_cast<std::size_t>(cy - y) * top.width + (cols.begin - x)) * 4];
    std::uint8_t* dst = at(canvas, cols.begin, cy);
    for (std::uint32_t cx = cols.begin; cx < cols.end; ++cx, src += 4, dst += 4) {
      // Fully transparent and fully opaque pixels need no arithmetic, and they bypass the rounding
      // of the blend.
      if (src[3] == 0) continue;
      if (src[3] == 255) {
        std::copy(src, src + 4, dst);
        continue;
      }
      // Source-over blending with colours not multiplied by alpha, hence the division by the
      // resulting alpha. A value of 100 with alpha 51 (s = 0.2) over an opaque 200 gives about 100
      // * 0.2 + 200 * 0.8 = 180.
      const double s = src[3] / 255.0, d = dst[3] / 255.0;
      const double alpha = s + d - s * d;
      if (alpha <= 0.0) continue;
      for (int c = 0; c < 3; ++c) {
        dst[c] =
            watermark_internal::truncate_channel((src[c] * s + dst[c] * d * (1.0 - s)) / alpha);
      }
      dst[3] = watermark_internal::truncate_channel(alpha * 255.0);
    }
  }
}

void fill_rect(RgbaImage& canvas, std::int64_t left, std::int64_t top, std::uint32_t width,
               std::uint32_t height, Rgba colour) {
  // Clipping first limits the loops to visible pixels, however large the rectangle is.
  const Span cols = clip(left, width, canvas.width);
  const Span rows = clip(top, height, canvas.height);
  for (std::uint32_t y = rows.begin; y < rows.end; ++y) {
    for (std::uint32_t x = cols.begin; x < cols.end; ++x) set_pixel(canvas, x, y, colour);
  }
}

// Bresenham's line with both end points included. From (0,0) to (3,1), dx = 3, dy = -1 and err
// starts at 2; the pixels are (0,0), (1,0), (2,1) and (3,1).
void draw_line(RgbaImage& canvas, float x0f, float y0f, float x1f, float y1f, Rgba colour) {
  auto whole = [](float v) {
    // The clamp bounds the coordinates before the cast, so the integer steps below cannot
    // overflow.
    return static_cast<std::int64_t>(std::clamp(std::trunc(v), -1.0e9f, 1.0e9f));
  };
  std::int64_t x0 = whole(x0f), y0 = whole(y0f);
  const std::int64_t x1 = whole(x1f), y1 = whole(y1f);
  const std::int64_t dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const std::int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  // Off-canvas stretches of straight lines are skipped rather than walked.
  if (dy == 0 && (y0 < 0 || y0 >= canvas.height)) return;
  if (dx == 0 && (x0 < 0 || x0 >= canvas.width)) return;
  std::int64_t err = dx + dy;
  for (;;) {
    set_pixel(canvas, x0, y0, colour);
    if (x0 == x1 && y0 == y1) break;
    // e2 is taken once, before either change to err, since both tests must see the same value;
    // when both hold, the step is diagonal.
    const std::int64_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

void outline_rect(RgbaImage& canvas, std::int64_t left, std::int64_t top, std::uint32_t width,
                  std::uint32_t height, Rgba colour) {
  // A zero width would put the right edge one column left of the left edge, and a zero height does
  // the same to the bottom.
  if (width == 0 || height == 0) return;
  const auto l = static_cast<float>(left), t = static_cast<float>(top);
  const float r = static_cast<float>(left + width - 1), b = static_cast<float>(top + height - 1);
  draw_line(canvas, l, t, r, t, colour);
  draw_line(canvas, l, b, r, b, colour);
  draw_line(canvas, l, t, l, b, colour);
  draw_line(canvas, r, t, r, b, colour);
}

void blend_band(RgbaImage& canvas, std::int64_t y0, std::uint32_t columns, std::uint32_t rows,
                Rgba colour, float opacity) {
  const float a = std::clamp(opacity, 0.0f, 1.0f);
  const Span ys = clip(y0, rows, canvas.height);
  const std::uint32_t width = std::min(columns, canvas.width);
  // The colour's share is the same for every pixel, so it is computed once.
  const float mix[3] = {colour.r * a, colour.g * a, colour.b * a};
  for (std::uint32_t y = ys.begin; y < ys.end; ++y) {
    std::uint8_t* p = at(canvas, 0, y);
    for (std::uint32_t x = 0; x < width; ++x, p += 4) {
      for (int c = 0; c < 3; ++c) {
        const float v = std::round(p[c] * (1.0f - a) + mix[c]);
        p[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
      p[3] = 255;
    }
  }
}

// Kernel width for a sigma: 20 gives 2 * (19.2 / 0.3 + 1) + 1 = 131. Small sigmas are raised to 3,
// and even results go up by one because GaussianBlur accepts only odd sizes.
int gaussian_taps(float sigma) {
  int taps = static_cast<int>(2.0f * ((sigma - 0.8f) / 0.3f + 1.0f) + 1.0f);
  taps = std::max(taps, 3);
  return taps % 2 == 0 ? taps + 1 : taps;
}

void blur_rows(RgbaImage& canvas, std::uint32_t y0, std::uint32_t rows, float sigma) {
  if (y0 >= canvas.height || canvas.width == 0) return;
  // y0 is below the height here, so the subtraction cannot wrap.
  rows = std::min(rows, canvas.height - y0);
  if (rows == 0) return;
  try {
    // A view of the canvas's own memory, not a copy.
    cv::Mat band(static_cast<int>(rows), static_cast<int>(canvas.width), CV_8UC4,
                 at(canvas, 0, y0));
    // In floating point: OpenCV's 8-bit path keeps its kernel in 1/256
    // steps, too coarse for 131 taps of a wide Gaussian.
    cv::Mat work;
    // The floating-point copy holds just the band, so rows outside it do not bleed into the blur;
    // at its borders the edge pixels are repeated.
    band.convertTo(work, CV_32F);
    const int taps = gaussian_taps(sigma);
    cv::GaussianBlur(work, work, cv::Size(taps, taps), sigma, sigma, cv::BORDER_REPLICATE);
    // Size and type already match the view, so this writes straight into the canvas instead of
    // allocating a new matrix.
    work.convertTo(band, CV_8U);
  } catch (const cv::Exception&) {
    // The band stays sharp; the frame is still drawn.
  }
}

// Splits the picture into an RGB and an alpha plane, scales each with its own resampler and joins
// them again.
RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  const std::size_t n = std::size_t{image.width} * image.height;
  DecodedImage colour{image.width, image.height, std::vector<std::uint8_t>(n * 3)};
  GrayImage alpha{image.width, image.height, std::vector<std::uint8_t>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(&image.pixels[i * 4], 3, &colour.pixels[i * 3]);
    alpha.pixels[i] = image.pixels[i * 4 + 3];
  }
  const DecodedImage colour_out = resize_rgb8(colour, width, height);
  const GrayImage alpha_out = resize_separable(
      alpha, width, height, static_cast<float>(image.width), static_cast<float>(image.height));
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  // Relies on both results having exactly width x height pixels, so that one index fits both.
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    std::copy_n(&colour_out.pixels[i * 3], 3, &out.pixels[i * 4]);
    out.pixels[i * 4 + 3] = alpha_out.pixels[i];
  }
  return out;
}

}  // namespace vorpix
