// A coverage mask mixed into the canvas in one colour.
#include "backend/watermark/frame_sizes.h"
#include "backend/watermark/frame_text.h"

namespace vorpix {

// Moves all four channels from the canvas value towards the paint by coverage / 255. The paint's
// alpha is therefore a target for the canvas alpha, not an extra opacity: over alpha 255, paint
// alpha 235 at coverage 128 gives about 244.96 before truncate_channel.
void blend_coverage(RgbaImage& canvas, const CoverageMask& mask, Rgba colour) {
  const double paint[4] = {static_cast<double>(colour.r), static_cast<double>(colour.g),
                           static_cast<double>(colour.b), static_cast<double>(colour.a)};
  for (std::uint32_t my = 0; my < mask.height; ++my) {
    const std::int64_t y = mask.top + my;
    // A mask may stick out on any side. Signed 64-bit positions keep negative ones recognisable,
    // and both checks come before the canvas is indexed.
    if (y < 0 || y >= canvas.height) continue;
    for (std::uint32_t mx = 0; mx < mask.width; ++mx) {
      const std::int64_t x = mask.left + mx;
      const std::uint8_t cover = mask.coverage[std::size_t{my} * mask.width + mx];
      if (cover == 0 || x < 0 || x >= canvas.width) continue;
      const double c = cover / 255.0;
      std::uint8_t* p = &canvas.pixels[(static_cast<std::size_t>(y) * canvas.width + x) * 4];
      for (int k = 0; k < 4; ++k) {
        p[k] = watermark_internal::truncate_channel(paint[k] * c + p[k] * (1.0 - c));
      }
    }
  }
}

void draw_text(RgbaImage& canvas, const FrameFontRef& font, Rgba colour, float x, float y,
               float size, std::string_view text) {
  if (!font || text.empty()) return;
  blend_coverage(canvas, text_coverage(font, text, x, y, size, canvas.width, canvas.height),
                 colour);
}

}  // namespace vorpix
