#pragma once
// The frame layouts. Each one takes the photo, its EXIF texts and the
// drawing context and answers a new canvas; its sizes and places come from a
// plan that depends only on the photo's size, so that they can be checked on
// their own.
//
//   const FrameContext ctx{backend_dir, frame_font()};
//   RgbaImage framed = draw_bottom_bar(ctx, photo, exif, 0.13f, true);

#include <cstdint>
#include <filesystem>
#include <optional>

#include "backend/imaging/image.h"
#include "backend/watermark/canvas.h"
#include "backend/watermark/exif_info.h"
#include "backend/watermark/frame_font.h"

namespace vorpix {

/// What every layout draws with: the folder whose assets/logos holds the
/// logos, and the frame font (null: no text at all).
struct FrameContext {
  std::filesystem::path logo_root;
  FrameFontRef font;
};

struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

/// White bar under the photo: brand on the left, logo on the right.
struct BottomBarPlan {
  std::uint32_t canvas_width = 0, canvas_height = 0;
  std::uint32_t bar_height = 0;
  std::int32_t pad = 0;
  float title_size = 0, params_size = 0;
  Point title, params;
  std::uint32_t logo_height = 0;
};
BottomBarPlan plan_bottom_bar(std::uint32_t width, std::uint32_t height, float ratio);
RgbaImage draw_bottom_bar(const FrameContext& ctx, const DecodedImage& photo, const ExifInfo& exif,
                          float ratio, bool show_params);

/// Frosted band floating over the bottom of the photo (family C).
struct FrostedPlan {
  std::uint32_t band_height = 0, band_top = 0, margin = 0;
  float label_size = 0, title_size = 0, detail_size = 0;
  Point label, title, params, lens;
  std::uint32_t rule_y = 0;
  std::uint32_t logo_height = 0;
};
FrostedPlan plan_frosted(std::uint32_t width, std::uint32_t height, bool brand_only);
RgbaImage draw_frosted(const FrameContext& ctx, const DecodedImage& photo, const ExifInfo& exif,
                       bool brand_only);

/// White passe-partout with a caption line (family D).
struct PassePartoutPlan {
  std::uint32_t border = 0;
  std::uint32_t canvas_width = 0, canvas_height = 0;
  Point caption;
  float caption_size = 0;
  std::uint32_t logo_height = 0;
  std::int64_t logo_y = 0;
};
PassePartoutPlan plan_passe_partout(std::uint32_t width, std::uint32_t height);
RgbaImage draw_passe_partout(const FrameContext& ctx, const DecodedImage& photo,
                             const ExifInfo& exif, bool brand_only);

/// Rectangle: left, top, width, height.
struct Box {
  std::int64_t left = 0, top = 0;
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

/// Magazine page with a dark side column (family F).
struct MagazinePlan {
  std::uint32_t side_width = 0, margin = 0, bottom_strip = 0;
  std::uint32_t canvas_width = 0, canvas_height = 0;
  Box column, stripe;
  std::int64_t text_x = 0;
  float small_size = 0, title_size = 0, body_size = 0;
  std::optional<std::int64_t> rule_y;  ///< none when the page is too short for it
  std::int64_t rule_end_x = 0;
  std::optional<Point> logo;  ///< none when the page is too short for it
};
MagazinePlan plan_magazine(std::uint32_t width, std::uint32_t height);
RgbaImage draw_magazine(const FrameContext& ctx, const DecodedImage& photo, const ExifInfo& exif,
                        bool brand_only);

/// Thin white border with a small caption (family G).
struct ThinBorderPlan {
  std::uint32_t canvas_width = 0, canvas_height = 0;
};
ThinBorderPlan plan_thin_border(std::uint32_t width, std::uint32_t height);
RgbaImage draw_thin_border(const FrameContext& ctx, const DecodedImage& photo,
                           const ExifInfo& exif);

/// A camera's playback screen (family H).
struct PlaybackPlan {
  std::uint32_t inset = 0, bottom_strip = 0;
  std::uint32_t canvas_width = 0, canvas_height = 0;
  float arm = 0;
  float title_size = 0, small_size = 0;
};
PlaybackPlan plan_playback(std::uint32_t width, std::uint32_t height);
RgbaImage draw_playback(const FrameContext& ctx, const DecodedImage& photo, const ExifInfo& exif);

}  // namespace vorpix
