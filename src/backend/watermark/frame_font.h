#pragma once
// The one font every frame text is drawn with: the first readable font of a
// fixed list of system fonts, loaded once per process and shared read-only.
// Without one, frames are drawn without any text.
//
//   if (FrameFontRef font = frame_font()) draw_text(canvas, font, colour, x, y, 24, title);

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vorpix {

/// A parsed-once font file held in memory; each drawing thread opens its own
/// face over these bytes.
struct FrameFont {
  std::filesystem::path path;
  std::string bytes;
};

using FrameFontRef = std::shared_ptr<const FrameFont>;

/// The seven candidates in the order they are tried: three Windows fonts,
/// two macOS fonts, then Noto Sans CJK (Chinese texts) and DejaVu Sans.
std::vector<std::filesystem::path> frame_font_candidates();

/// The first of \p candidates that can be read whole and parsed as a font
/// (face 0 of a collection); none when no candidate is usable.
FrameFontRef load_first_font(std::span<const std::filesystem::path> candidates);

/// load_first_font over frame_font_candidates().
FrameFontRef load_fallback_font();

/// The process-wide frame font: loaded by the first caller (others wait for
/// that load), then the same answer for the life of the process, an absent
/// font included.
FrameFontRef frame_font();

}  // namespace vorpix
