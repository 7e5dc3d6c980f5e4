#pragma once
// Camera makers' logos: PNG files that users put in `assets/logos` under the
// backend folder, chosen by the camera make, with `default.png` as the
// fallback. Read from disk for every frame; nothing is cached or written.
//
//   if (auto logo = load_brand_logo(backend_dir, exif.make, 46, canvas.width)) {
//     overlay(canvas, *logo, x, y);
//   }

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/watermark/canvas.h"

namespace vorpix {

/// root / assets / logos.
std::filesystem::path logo_folder(const std::filesystem::path& root);

/// The logo file for \p make: the first make rule whose keyword occurs in the
/// lower-cased make and whose file exists ("fuji" -> fujifilm.png, "leica" ->
/// leica_logo.png, "om digital" -> olympus_blue_gold.png, "xiaomi" ->
/// xmage.png, "canon" -> canon.png, ...), else default.png; none when that is
/// missing too.
std::optional<std::filesystem::path> brand_logo_file(const std::filesystem::path& root,
                                                     std::string_view make);

/// The size a logo is drawn at and how much of it that takes.
struct LogoPlan {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// How many of the logo's columns, from the left, make up the drawing.
  std::uint32_t source_columns = 0;
  friend bool operator==(const LogoPlan&, const LogoPlan&) = default;
};

/// A \p width x \p height logo scaled to \p target_height (its width rounded
/// from the aspect ratio, at least 1), or at its own size when the target
/// height or its height is 0; never wider than \p max_width (at least 1).
/// What lies beyond a frame's canvas is clipped anyway, so a logo that would
/// be wider keeps only the left part that fits: a thin stripe of a file must
/// not claim gigabytes once scaled to a bar's height.
LogoPlan plan_logo(std::uint32_t width, std::uint32_t height, std::uint32_t target_height,
                   std::uint32_t max_width);

/// The chosen logo decoded as RGBA and drawn as plan_logo says, scaled with
/// Lanczos-3. None when there is no file or it is not a readable PNG (there
/// is no second try with default.png).
std::optional<RgbaImage> load_brand_logo(const std::filesystem::path& root, std::string_view make,
                                         std::uint32_t target_height, std::uint32_t max_width);

/// One logo file as the pages list it.
struct LogoView {
  std::string name;  ///< the file name without its extension
  std::string file;  ///< the file name
  double size_kb = 0;
};

/// Every *.png (any letter case) of the logo folder that is a file, sorted
/// by file name bytes; an entry that cannot be read is left out, and the
/// list is empty when the folder cannot be listed.
std::vector<LogoView> list_logos(const std::filesystem::path& root);

/// {"name", "file", "size_kb"} in that order.
nlohmann::ordered_json logo_view_json(const LogoView& logo);

}  // namespace vorpix
