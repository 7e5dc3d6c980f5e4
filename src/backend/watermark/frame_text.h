#pragma once
// Frame texts: one line of text in the frame font, laid out left to right
// with the font's advances and kerning and anti-aliased. Drawing happens in
// two steps, as in most imaging libraries: the glyphs become a coverage
// mask, and the mask is mixed into the canvas in the text's colour.
//
//   draw_text(canvas, font, {29, 29, 31, 255}, pad, top, 42.0f, "Canon EOS R5");

#include <cstdint>
#include <string_view>
#include <vector>

#include "backend/watermark/canvas.h"
#include "backend/watermark/frame_font.h"

namespace vorpix {

/// How much of each pixel of a rectangle the glyphs cover, 0 to 255.
struct CoverageMask {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> coverage;  ///< width * height, rows top to bottom
};

/// The coverage of \p text drawn at \p size pixels (the font's ascent to
/// descent), the first glyph starting at x and the baseline one ascent below
/// y; only the part inside a canvas of clip_width x clip_height is kept.
CoverageMask text_coverage(const FrameFontRef& font, std::string_view text, float x, float y,
                           float size, std::uint32_t clip_width, std::uint32_t clip_height);

/// Each of the four channels under the mask becomes colour x c + old x (1 - c),
/// c the coverage as a fraction, truncated.
void blend_coverage(RgbaImage& canvas, const CoverageMask& mask, Rgba colour);

/// Both steps; nothing is drawn without a font or for an empty text.
void draw_text(RgbaImage& canvas, const FrameFontRef& font, Rgba colour, float x, float y,
               float size, std::string_view text);

}  // namespace vorpix
