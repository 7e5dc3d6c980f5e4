// The standard frame: a white bar under the photo with the camera on the
// left, the shooting parameters under it and the maker's logo on the right.
#include "backend/watermark/brand_logos.h"
#include "backend/watermark/frame_layouts.h"
#include "backend/watermark/frame_sizes.h"
#include "backend/watermark/frame_text.h"

namespace vorpix {

using namespace watermark_internal;

// Sizes every part of the frame before a pixel is drawn. A 6000 px wide photo at ratio 0.1 gets a
// 600 px bar, where title and parameters reach their upper limits of 42 and 28 and the logo is 330
// high. A 600 px photo would get only 60, so the bar is raised to 88, with a title of 19.36 and a
// 48 px logo.
BottomBarPlan plan_bottom_bar(std::uint32_t width, std::uint32_t height, float ratio) {
  BottomBarPlan p;
  p.bar_height = trunc_u(std::max(ratio * f(width), 88.0f));
  p.canvas_width = width;
  p.canvas_height = height + p.bar_height;
  p.pad = trunc_s(0.04f * f(width));
  p.title_size = clampf(0.22f * f(p.bar_height), 16.0f, 42.0f);
  p.params_size = clampf(0.15f * f(p.bar_height), 12.0f, 28.0f);
  // The vertical middle of the bar in canvas rows: the title starts its own height above it, the
  // parameters 4 px below.
  const std::int64_t mid = std::int64_t{height} + p.bar_height / 2;
  p.title = {p.pad, mid - trunc_s(p.title_size)};
  p.params = {p.pad, mid + 4};
  p.logo_height = trunc_u(0.55f * f(p.bar_height));
  return p;
}

RgbaImage draw_bottom_bar(const FrameContext& ctx, const DecodedImage& photo, const ExifInfo& exif,
                          float ratio, bool show_params) {
  const BottomBarPlan p = plan_bottom_bar(photo.width, photo.height, ratio);
  RgbaImage canvas = make_canvas(p.canvas_width, p.canvas_height, kOpaqueWhite);
  place_photo(canvas, photo, 0, 0);

  const std::string title = make_and_model(exif);
  std::string params;
  if (show_params) {
    for (const std::string* part :
         {&exif.lens, &exif.focal_length, &exif.f_number, &exif.exposure, &exif.iso}) {
      // Skipping empty fields first means a missing lens leaves no separator behind.
      if (part->empty()) continue;
      if (!params.empty()) params += "  ";
      params += *part;
    }
    params = collapse_whitespace(params);
  }
  // Without a font the bar and the logo are still drawn.
  if (ctx.font) {
    draw_text(canvas, ctx.font, {29, 29, 31, 255}, f(p.title.x), f(p.title.y), p.title_size, title);
    draw_text(canvas, ctx.font, {134, 134, 139, 255}, f(p.params.x), f(p.params.y), p.params_size,
              params);
  }
  if (auto logo = load_brand_logo(ctx.logo_root, exif.make, p.logo_height, canvas.width)) {
    // The logo's right edge keeps the same margin that the text has on the left.
    const std::int64_t x = minus(std::int64_t{photo.width}, std::int64_t{p.pad} + logo->width);
    const std::int64_t y = std::int64_t{photo.height} + minus(p.bar_height, logo->height) / 2;
    overlay(canvas, *logo, x, y);
  }
  return canvas;
}

}  // namespace vorpix
