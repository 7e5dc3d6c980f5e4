// Glyph outlines to a coverage mask with FreeType. A FreeType face may not
// be used by two threads at once, so each drawing thread opens its own face
// over the shared font bytes and keeps it for as long as the font stays the
// same.
#include <algorithm>
#include <cmath>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include "backend/watermark/frame_text.h"
#include "text/utf8.h"

namespace vorpix {
namespace {

class ThreadFace {
 public:
  ThreadFace() = default;
  ThreadFace(const ThreadFace&) = delete;
  ThreadFace& operator=(const ThreadFace&) = delete;
  ~ThreadFace() { close(); }

  FT_Face face_for(const FrameFontRef& font) {
    if (font_ == font && face_ != nullptr) return face_;
    close();
    if (FT_Init_FreeType(&library_) != 0) {
      library_ = nullptr;
      return nullptr;
    }
    if (FT_New_Memory_Face(library_, reinterpret_cast<const FT_Byte*>(font->bytes.data()),
                           static_cast<FT_Long>(font->bytes.size()), 0, &face_) != 0) {
      face_ = nullptr;
      return nullptr;
    }
    font_ = font;
    return face_;
  }

 private:
  void close() {
    if (face_ != nullptr) FT_Done_Face(face_);
    if (library_ != nullptr) FT_Done_FreeType(library_);
    face_ = nullptr;
    library_ = nullptr;
    font_.reset();
  }

  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  FrameFontRef font_;  // keeps the bytes under the face alive
};

struct GlyphBitmap {
  std::int64_t left, top;
  std::uint32_t width, height;
  std::vector<std::uint8_t> coverage;
};

}  // namespace

CoverageMask text_coverage(const FrameFontRef& font, std::string_view text, float x, float y,
                           float size, std::uint32_t clip_width, std::uint32_t clip_height) {
  CoverageMask mask;
  if (!font || text.empty() || !(size > 0.0f) || size > 100000.0f) return mask;
  thread_local ThreadFace thread_face;
  FT_Face face = thread_face.face_for(font);
  if (face == nullptr) return mask;

  // The size is the ascent-to-descent height, the same scale across and down.
  FT_Size_RequestRec request{};
  request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
  request.height = static_cast<FT_Long>(std::lround(size * 64.0f));
  if (FT_Request_Size(face, &request) != 0) return mask;
  const float units = static_cast<float>(face->ascender - face->descender);
  const float ascent = static_cast<float>(face->ascender) * size / units;
  const float baseline = y + ascent;
  if (baseline - 2.0f * size > static_cast<float>(clip_height) || baseline + 2.0f * size < 0.0f) {
    return mask;
  }

  std::vector<GlyphBitmap> glyphs;
  float pen = x;
  FT_UInt previous = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence s = decode_utf8(text, i);
    i += s.length;
    // Glyphs further right than the canvas ends would only be clipped away.
    if (pen > static_cast<float>(clip_width) + size) break;
    const FT_UInt index = FT_Get_Char_Index(face, s.valid ? s.code_point : 0xFFFD);
    if (previous != 0 && FT_HAS_KERNING(face)) {
      FT_Vector kern{};
      if (FT_Get_Kerning(face, previous, index, FT_KERNING_UNFITTED, &kern) == 0) {
        pen += static_cast<float>(kern.x) / 64.0f;
      }
    }
    previous = index;
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
    FT_GlyphSlot slot = face->glyph;
    const float advance = static_cast<float>(slot->linearHoriAdvance) / 65536.0f;
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
      // Place the outline at its sub-pixel position before rasterising.
      const float ox = std::floor(pen), oy = std::floor(baseline);
      FT_Outline_Translate(&slot->outline, std::lround((pen - ox) * 64.0f),
                           -std::lround((baseline - oy) * 64.0f));
      if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0 && slot->bitmap.width > 0 &&
          slot->bitmap.rows > 0 && slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
        const FT_Bitmap& bm = slot->bitmap;
        GlyphBitmap g{static_cast<std::int64_t>(ox) + slot->bitmap_left,
                      static_cast<std::int64_t>(oy) - slot->bitmap_top, bm.width, bm.rows,
                      std::vector<std::uint8_t>(std::size_t{bm.width} * bm.rows)};
        for (unsigned r = 0; r < bm.rows; ++r) {
          const unsigned char* row = bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch;
          std::copy_n(row, bm.width, &g.coverage[std::size_t{r} * bm.width]);
        }
        glyphs.push_back(std::move(g));
      }
    }
    pen += advance;
  }

  // The union of the glyph boxes, cut to the canvas.
  std::int64_t l = clip_width, t = clip_height, r = 0, b = 0;
  for (const auto& g : glyphs) {
    l = std::min(l, std::max<std::int64_t>(g.left, 0));
    t = std::min(t, std::max<std::int64_t>(g.top, 0));
    r = std::max(r, std::min<std::int64_t>(g.left + g.width, clip_width));
    b = std::max(b, std::min<std::int64_t>(g.top + g.height, clip_height));
  }
  if (l >= r || t >= b) return mask;
  mask.left = l;
  mask.top = t;
  mask.width = static_cast<std::uint32_t>(r - l);
  mask.height = static_cast<std::uint32_t>(b - t);
  mask.coverage.assign(std::size_t{mask.width} * mask.height, 0);
  for (const auto& g : glyphs) {
    for (std::uint32_t gy = 0; gy < g.height; ++gy) {
      const std::int64_t my = g.top + gy - t;
      if (my < 0 || my >= mask.height) continue;
      for (std::uint32_t gx = 0; gx < g.width; ++gx) {
        const std::int64_t mx = g.left + gx - l;
        if (mx < 0 || mx >= mask.width) continue;
        // Overlapping glyphs cover as if drawn one after the other.
        std::uint8_t& m = mask.coverage[static_cast<std::size_t>(my) * mask.width + mx];
        const unsigned c = g.coverage[std::size_t{gy} * g.width + gx];
        m = static_cast<std::uint8_t>(m + c - (m * c + 127) / 255);
      }
    }
  }
  return mask;
}

}  // namespace vorpix
