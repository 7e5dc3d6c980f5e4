#pragma once
// The RGBA canvas a frame is drawn on, and the drawing operations every
// layout is made of. Coordinates are pixels from the top-left corner; every
// operation skips what falls outside the canvas.
//
//   RgbaImage canvas = make_canvas(w, h + bar, kOpaqueWhite);
//   place_photo(canvas, photo, 0, 0);
//   fill_rect(canvas, 10, 10, 100, 3, {196, 154, 92, 255});
//   overlay(canvas, logo, x, y);

#include <cstdint>
#include <vector>

#include "backend/imaging/image.h"

namespace vorpix {

/// Rows top to bottom, four bytes per pixel (R, G, B, A), straight alpha, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba kOpaqueWhite{255, 255, 255, 255};

/// A canvas of \p width x \p height, every pixel \p fill.
RgbaImage make_canvas(std::uint32_t width, std::uint32_t height, Rgba fill);

/// While one lives on a thread, the memory of canvases handed back with
/// recycle_canvas() is kept and reused by that thread's next canvas, so a
/// run of full-size frames does not map and fault in a fresh hundred
/// megabytes for each. The memory is freed when the scope ends.
class CanvasReuseScope {
 public:
  CanvasReuseScope();
  ~CanvasReuseScope();
  CanvasReuseScope(const CanvasReuseScope&) = delete;
  CanvasReuseScope& operator=(const CanvasReuseScope&) = delete;
};

/// Hands a finished canvas's memory back for reuse (dropped without a scope).
void recycle_canvas(RgbaImage&& canvas);

/// The photo as an opaque RGBA image.
RgbaImage rgba_of(const DecodedImage& photo);

/// The pixel at (x, y), which must lie inside.
Rgba pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y);

/// Places an opaque photo with its top-left corner at (x, y), replacing what is under it.
void place_photo(RgbaImage& canvas, const DecodedImage& photo, std::int64_t x, std::int64_t y);

/// Composites \p top over the canvas at (x, y) with straight alpha: alpha 0
/// leaves the canvas, 255 replaces it, anything between blends.
void overlay(RgbaImage& canvas, const RgbaImage& top, std::int64_t x, std::int64_t y);

/// Sets every pixel of the rectangle to \p colour, alpha included; no blending.
void fill_rect(RgbaImage& canvas, std::int64_t left, std::int64_t top, std::uint32_t width,
               std::uint32_t height, Rgba colour);

/// Sets the pixels of the one-pixel line between the end points (truncated
/// towards zero), both ends included, to \p colour; no blending.
void draw_line(RgbaImage& canvas, float x0, float y0, float x1, float y1, Rgba colour);

/// The four edges of the rectangle, drawn as lines on its outermost pixels.
void outline_rect(RgbaImage& canvas, std::int64_t left, std::int64_t top, std::uint32_t width,
                  std::uint32_t height, Rgba colour);

/// Mixes rows [y0, y0 + rows) and columns [0, columns) with \p colour at
/// \p opacity (clamped to 0..1), rounding halves away from zero; alpha
/// becomes 255.
void blend_band(RgbaImage& canvas, std::int64_t y0, std::uint32_t columns, std::uint32_t rows,
                Rgba colour, float opacity);

/// Kernel length of the frosted blur: 2 x ((sigma - 0.8) / 0.3 + 1) + 1, at least 3, odd.
int gaussian_taps(float sigma);

/// Blurs rows [y0, y0 + rows) as a picture of their own (edges repeated)
/// with a Gaussian of \p sigma. Leaves them as they are if the blur fails.
void blur_rows(RgbaImage& canvas, std::uint32_t y0, std::uint32_t rows, float sigma);

/// \p image resampled to width x height with the three-lobe Lanczos filter.
RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace vorpix
