/*
 * Finds a font file for the frames: it goes through a fixed list of system paths, takes the first
 * one that can be read and that FreeType accepts as scalable, and keeps its bytes in memory for
 * the life of the process.
 */
#include "backend/watermark/frame_font.h"

#include <mutex>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "backend/platform/file_safety.h"

namespace vorpix {
namespace {

// FreeType reads from the given bytes without copying them, so the face is closed before
// returning. The height must be above 0 as well as the face scalable.
bool parses_as_font(const std::string& bytes) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return false;
  FT_Face face = nullptr;
  const bool ok = FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                                     static_cast<FT_Long>(bytes.size()), 0, &face) == 0 &&
                  FT_IS_SCALABLE(face) && face->ascender - face->descender > 0;
  if (face != nullptr) FT_Done_Face(face);
  FT_Done_FreeType(library);
  return ok;
}

}  // namespace

std::vector<std::filesystem::path> frame_font_candidates() {
  return {
      "C:\\Windows\\Fonts\\msyh.ttc",
      "C:\\Windows\\Fonts\\msyhbd.ttc",
      "C:\\Windows\\Fonts\\simhei.ttf",
      "/System/Library/Fonts/PingFang.ttc",
      "/System/Library/Fonts/Helvetica.ttc",
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
  };
}

FrameFontRef load_first_font(std::span<const std::filesystem::path> candidates) {
  for (const auto& path : candidates) {
    // The Windows names of the list are relative names here: never read a
    // font from whatever folder the program was started in.
    if (!path.is_absolute()) continue;
    auto bytes = read_file_bytes(path);
    // An unreadable or unsuitable file just passes the turn to the next path; null comes back when
    // none is left.
    if (!bytes || !parses_as_font(*bytes)) continue;
    return std::make_shared<const FrameFont>(FrameFont{path, std::move(*bytes)});
  }
  return nullptr;
}

FrameFontRef load_fallback_font() {
  const auto candidates = frame_font_candidates();
  return load_first_font(candidates);
}

// Loads once, even with several threads calling, and remembers a null result too.
FrameFontRef frame_font() {
  static std::once_flag once;
  static FrameFontRef* font = nullptr;
  std::call_once(once, [] { font = new FrameFontRef(load_fallback_font()); });
  return *font;
}

}  // namespace vorpix
