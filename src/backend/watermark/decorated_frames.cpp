// The decorated frames: a frosted band over the photo (C), a white
// passe-partout (D), a magazine page (F), a thin white border (G) and a
// camera's playback screen (H). Each draws its parts in a fixed order; texts
// only when there is a frame font, everything else always.
#include "backend/watermark/brand_logos.h"
#include "backend/watermark/frame_layouts.h"
#include "backend/watermark/frame_sizes.h"
#include "backend/watermark/frame_text.h"
#include "text/utf8.h"

namespace vorpix {

using namespace watermark_internal;

namespace {

void text(RgbaImage& canvas, const FrameContext& ctx, Rgba colour, Point at, float size,
          const std::string& line) {
  draw_text(canvas, ctx.font, colour, f(at.x), f(at.y), size, line);
}

}  // namespace

// Sizes follow the photo within fixed limits. At 1500 x 1000 the full band is 200 rows from row
// 800, and the title size, 0.22 x 200 = 44, is capped at 38. Label and title hang from the band's
// top, while parameters, lens and rule are measured from its bottom.
FrostedPlan plan_frosted(std::uint32_t width, std::uint32_t height, bool brand_only) {
  FrostedPlan p;
  p.band_height = brand_only ? trunc_u(clampf(0.15f * f(height), 92.0f, 170.0f))
                             : trunc_u(clampf(0.2f * f(height), 124.0f, 230.0f));
  p.band_top = minus(height, p.band_height);
  p.margin = trunc_u(clampf(0.045f * f(std::min(width, height)), 22.0f, 68.0f));
  p.label_size = clampf(0.1f * f(p.band_height), 10.0f, 17.0f);
  p.title_size = clampf(0.22f * f(p.band_height), 18.0f, 38.0f);
  p.detail_size = clampf(0.13f * f(p.band_height), 12.0f, 23.0f);
  const std::int64_t mx = p.margin, t = p.band_top;
  p.label = {mx, t + 22};
  p.title = {mx, t + 48};
  p.params = {mx, t + minus(p.band_height, 74u)};
  p.lens = {mx, t + minus(p.band_height, 40u)};
  // The smallest band is 92 rows, so this offset cannot go below zero. The rule sits 18 rows above
  // the parameter line: 908 against 926 for a band of 200 rows from row 800.
  p.rule_y = p.band_top + minus(p.band_height, 92u);
  p.logo_height = trunc_u(0.3f * f(p.band_height));
  return p;
}

// The band covers the photo's own lower rows, so the canvas keeps the photo's size. Each step
// works on the result of the one before: blur, tint, edge lines, then sharp text, rule and logo on
// top.
RgbaImage draw_frosted(const FrameContext& ctx, const DecodedImage& photo, const ExifInfo& exif,
                       bool brand_only) {
  const std::uint32_t W = photo.width, H = photo.height;
  const FrostedPlan p = plan_frosted(W, H, brand_only);
  RgbaImage canvas = rgba_of(photo);
  const std::uint32_t t = p.band_top, bh = p.band_height;

  // Must come first, since a later blur would smear the tint and the edge lines.
  blur_rows(canvas, t, bh, 20.0f);
  // Darker at the top of the band than at its bottom.
  for (std::uint32_t y = t; y < std::min(t + bh, H); ++y) {
    // Runs from 0 on the band's first row to 1 on its last, taking the opacity from 0.56 to 0.28.
    // The test for one row avoids dividing by zero.
    const float fraction = bh == 1 ? 0.0f : f(y - t) / f(bh - 1);
    blend_band(canvas, y, W, 1, {16, 18, 20, 255}, clampf(0.56f - 0.28f * fraction, 0.0f, 1.0f));
  }
  // Two lightened rows with a darkened one below them form the band's upper edge.
  blend_band(canvas, t, W, 2, {255, 255, 255, 255}, 0.5f);
  blend_band(canvas, std::int64_t{t} + 2, W, 1, {0, 0, 0, 255}, 0.18f);

  if (ctx.font) {
    text(canvas, ctx, {214, 222, 220, 235}, p.label, p.label_size, "SHOT ON");
    text(canvas, ctx, {255, 255, 255, 255}, p.title, p.title_size, brand_title(exif));
    if (!brand_only) {
      text(canvas, ctx, {232, 236, 232, 235}, p.params, p.detail_size, parameter_line(exif));
      text(canvas, ctx, {188, 196, 192, 225}, p.lens, p.detail_size,
           std::string(trim_unicode(exif.lens)));
    }
  }
  // Lines replace pixels, so the canvas itself has alpha 80 along this rule.
  draw_line(canvas, f(p.margin), f(p.rule_y), f(minus(W, p.margin)), f(p.rule_y),
            {255, 255, 255, 80});
  // Without a logo this part is skipped. The position needs the loaded logo's real size: it ends
  // at the right margin and is centred in the band, so 60 rows in a band of 200 start 70 rows
  // down.
  if (auto logo = load_brand_logo(ctx.logo_root, exif.make, p.logo_height, canvas.width)) {
    overlay(canvas, *logo, minus(W, p.margin + logo->width),
            std::int64_t{t} + minus(bh, logo->height) / 2);
  }
  return canvas;
}

// The border is equal on all sides, plus 72 rows below for the caption and logo. A 1500 x 1000
// photo gets a border of 50 and a canvas of 1600 x 1172, with the caption at row 1068 and the logo
// at 1058.
PassePartoutPlan plan_passe_partout(std::uint32_t width, std::uint32_t height) {
  PassePartoutPlan p;
  p.border = trunc_u(std::max(0.05f * f(std::min(width, height)), 24.0f));
  p.canvas_width = width + 2 * p.border;
  p.canvas_height = height + 2 * p.border + 72;
  p.caption = {p.border, std::int64_t{p.border} + height + 18};
  p.caption_size = clampf(0.5f * f(p.border), 14.0f, 34.0f);
  p.logo_height = trunc_u(0.9f * f(p.border));
  p.logo_y = std::int64_t{p.border} + height + 8;
  return p;
}

RgbaImage draw_passe_partout(const FrameContext& ctx, const DecodedImage& photo,
                             const ExifInfo& exif, bool brand_only) {
  const PassePartoutPlan p = plan_passe_partout(photo.width, photo.height);
  RgbaImage canvas = make_canvas(p.canvas_width, p.canvas_height, kOpaqueWhite);
  place_photo(canvas, photo, p.border, p.border);
  // Only the aperture and the exposure time: the caption stays one short line.
  const std::string caption = brand_only
                                  ? make_and_model(exif)
                                  : collapse_whitespace(exif.make + " " + exif.model + "  " +
                                                        exif.f_number + "  " + exif.exposure);
  if (!caption.empty() && ctx.font) {
    text(canvas, ctx, {29, 29, 31, 255}, p.caption, p.caption_size, caption);
  }
  if (auto logo = load_brand_logo(ctx.logo_root, exif.make, p.logo_height, canvas.width)) {
    // Canvas width less border is the photo's right edge, so the logo ends flush with it.
    overlay(canvas, *logo, minus(p.canvas_width, p.border + logo->width), p.logo_y);
  }
  return canvas;
}

// The text column stands right of the photo with half a margin on either side. For 1500 x 1000 the
// margin is 70 and the column 360 wide: the canvas is 1500 + 360 + 140 = 2000 wide and the column
// runs from 1605 to 1965.
MagazinePlan plan_magazine(std::uint32_t width, std::uint32_t height) {
  MagazinePlan p;
  p.side_width = trunc_u(clampf(0.24f * f(width), 180.0f, 430.0f));
  p.margin = trunc_u(clampf(0.07f * f(std::min(width, height)), 42.0f, 160.0f));
  p.bottom_strip = trunc_u(clampf(0.07f * f(height), 48.0f, 120.0f));
  p.canvas_width = width + p.side_width + 2 * p.margin;
  p.canvas_height = height + p.bottom_strip + 2 * p.margin;
  const std::int64_t m = p.margin;
  const std::int64_t x0 = std::int64_t{width} + m + m / 2;
  p.column = {x0, m, p.side_width, height + p.bottom_strip / 2};
  // Inset by 8 on both sides. The column is at least 180 wide, so the unsigned subtraction cannot
  // wrap.
  p.stripe = {x0 + 8, m + 8, p.side_width - 16, 3};
  p.text_x = x0 + 26;
  p.small_size = clampf(0.08f * f(p.side_width), 13.0f, 22.0f);
  p.title_size = clampf(0.15f * f(p.side_width), 24.0f, 48.0f);
  p.body_size = clampf(0.095f * f(p.side_width), 14.0f, 26.0f);
  const std::int64_t bottom = m + height;
  // Rule and logo are placed upwards from the photo's bottom edge and stay unset if that would
  // pass the canvas top. With a margin of 42, a photo 30 rows high ends at 72: it gets a logo but
  // no rule.
  if (bottom >= 92) p.rule_y = bottom - 92;
  p.rule_end_x = x0 + p.side_width - 26;
  if (bottom >= 70) p.logo = Point{p.text_x, bottom - 70};
  return p;
}

RgbaImage draw_magazine(const FrameContext& ctx, const DecodedImage& photo, const ExifInfo& exif,
                        bool brand_only) {
  const std::uint32_t W = photo.width, H = photo.height;
  const MagazinePlan p = plan_magazine(W, H);
  const std::int64_t m = p.margin, tx = p.text_x;
  RgbaImage canvas = make_canvas(p.canvas_width, p.canvas_height, {242, 238, 230, 255});
  place_photo(canvas, photo, m, m);
  // Lies on the photo's outermost pixels, so it has to follow place_photo.
  outline_rect(canvas, m, m, W, H, {226, 219, 207, 255});
  fill_rect(canvas, p.column.left, p.column.top, p.column.width, p.column.height,
            {30, 28, 25, 255});
  fill_rect(canvas, p.stripe.left, p.stripe.top, p.stripe.width, p.stripe.height,
            {196, 154, 92, 255});

  if (ctx.font) {
    const std::string params = parameter_line(exif);
    text(canvas, ctx, {214, 177, 111, 255}, {tx, m + 34}, p.small_size, "VORPIX / PHOTO");
    text(canvas, ctx, {250, 247, 240, 255}, {tx, m + 84}, p.title_size, brand_title(exif));
    if (!params.empty())
      text(canvas, ctx, {210, 204, 192, 255}, {tx, m + 156}, p.body_size, params);
    // In this layout brand_only drops just the lens line; the parameters are drawn either way,
    // here and under the photo.
    if (!brand_only) {
      text(canvas, ctx, {158, 151, 140, 255}, {tx, m + 206}, p.body_size,
           text_or_default(exif.lens, "LENS DATA"));
    }
    text(canvas, ctx, {78, 72, 64, 255}, {m, m + H + 22}, p.body_size,
         collapse_whitespace(text_or_default(exif.datetime, "PHOTO SERIES") + "  " + params));
  }
  if (p.rule_y) {
    draw_line(canvas, f(tx), f(*p.rule_y), f(p.rule_end_x), f(*p.rule_y), {116, 104, 84, 255});
  }
  if (p.logo) {
    // The logo position is 70 rows above the photo's bottom edge, so a logo of 46 rows leaves 24
    // free below it.
    if (auto logo = load_brand_logo(ctx.logo_root, exif.make, 46, canvas.width)) {
      overlay(canvas, *logo, p.logo->x, p.logo->y);
    }
  }
  return canvas;
}

// Leaves 10 pixels left, right and above, and 34 rows below for caption and logo.
ThinBorderPlan plan_thin_border(std::uint32_t width, std::uint32_t height) {
  return {width + 20, height + 44};
}

RgbaImage draw_thin_border(const FrameContext& ctx, const DecodedImage& photo,
                           const ExifInfo& exif) {
  const ThinBorderPlan p = plan_thin_border(photo.width, photo.height);
  RgbaImage canvas = make_canvas(p.canvas_width, p.canvas_height, kOpaqueWhite);
  place_photo(canvas, photo, 10, 10);
  const std::string caption = make_and_model(exif);
  if (!caption.empty() && ctx.font) {
    // The photo ends at row height + 10, so the caption position is 4 rows below it.
    text(canvas, ctx, {134, 134, 139, 255}, {10, std::int64_t{photo.height} + 14}, 14.0f, caption);
  }
  if (auto logo = load_brand_logo(ctx.logo_root, exif.make, 18, canvas.width)) {
    overlay(canvas, *logo, minus(p.canvas_width, logo->width + 10),
            std::int64_t{photo.height} + 13);
  }
  return canvas;
}

// The inset surrounds the photo, and the strip below it is at least 132 rows, enough for text
// positions 28 and 74 rows under the photo. For 1500 x 1000 the inset is 60 and the strip 200,
// giving a canvas of 1620 x 1320.
PlaybackPlan plan_playback(std::uint32_t width, std::uint32_t height) {
  PlaybackPlan p;
  const float shorter = f(std::min(width, height));
  p.inset = trunc_u(clampf(0.06f * shorter, 34.0f, 110.0f));
  p.bottom_strip = trunc_u(std::max(0.2f * f(height), 132.0f));
  p.canvas_width = width + 2 * p.inset;
  p.canvas_height = height + p.bottom_strip + 2 * p.inset;
  p.arm = clampf(0.07f * shorter, 28.0f, 86.0f);
  p.title_size = clampf(0.2f * f(p.bottom_strip), 18.0f, 34.0f);
  p.small_size = clampf(0.14f * f(p.bottom_strip), 14.0f, 24.0f);
  return p;
}

RgbaImage draw_playback(const FrameContext& ctx, const DecodedImage& photo, const ExifInfo& exif) {
  const std::int64_t W = photo.width, H = photo.height;
  const PlaybackPlan p = plan_playback(photo.width, photo.height);
  const std::int64_t inset = p.inset;
  RgbaImage canvas = make_canvas(p.canvas_width, p.canvas_height, {9, 10, 10, 255});
  // Turns the background into (12, 14, 13). It covers the whole canvas, so it must run before the
  // photo is placed or it would tint that too.
  blend_band(canvas, 0, p.canvas_width, p.canvas_height, {22, 25, 22, 255}, 0.25f);
  place_photo(canvas, photo, inset, inset);
  outline_rect(canvas, inset, inset, photo.width, photo.height, {225, 232, 218, 220});
  // A second frame 8 pixels outside the photo, hence 16 more in each dimension. The inset is at
  // least 34, so it stays on the canvas.
  outline_rect(canvas, inset - 8, inset - 8, photo.width + 16, photo.height + 16,
               {70, 76, 68, 255});

  // Focus brackets in the four corners, a cross in the middle, the red dot.
  const Rgba bracket{238, 242, 232, 230};
  // Each corner gets two lines of this length that meet 18 pixels inside the photo's edges and
  // point away from the corner. With an inset of 60 and an arm of 70, the upper left one runs from
  // 78 to 148.
  const float L = p.arm;
  const float xl = f(inset + 18), xr = f(inset + W - 18);
  const float yt = f(inset + 18), yb = f(inset + H - 18);
  draw_line(canvas, xl, yt, xl + L, yt, bracket);
  draw_line(canvas, xl, yt, xl, yt + L, bracket);
  draw_line(canvas, xr - L, yt, xr, yt, bracket);
  draw_line(canvas, xr, yt, xr, yt + L, bracket);
  draw_line(canvas, xl, yb, xl + L, yb, bracket);
  draw_line(canvas, xl, yb - L, xl, yb, bracket);
  draw_line(canvas, xr - L, yb, xr, yb, bracket);
  draw_line(canvas, xr, yb - L, xr, yb, bracket);
  const Rgba cross{238, 242, 232, 150};
  // Integer halves keep the centre on a whole pixel, so each bar of the cross is 28 + 1 + 28 = 57
  // pixels long.
  const float cx = f(inset + W / 2), cy = f(inset + H / 2);
  draw_line(canvas, cx - 28, cy, cx + 28, cy, cross);
  draw_line(canvas, cx, cy - 28, cx, cy + 28, cross);
  fill_rect(canvas, inset + 28, inset + 28, 16, 16, {224, 48, 40, 255});

  if (ctx.font) {
    const Rgba light{244, 244, 238, 255}, dim{178, 184, 172, 255};
    // The red square ends 44 pixels in from the photo's edge, so this text starts 8 pixels after
    // it.
    text(canvas, ctx, light, {inset + 52, inset + 22}, p.small_size, "REC");
    text(canvas, ctx, light, {inset + 8, inset + H + 28}, p.title_size, brand_title(exif));
    text(canvas, ctx, dim, {inset + 8, inset + H + 74}, p.small_size,
         collapse_whitespace(parameter_line(exif) + "   " + std::string(trim_unicode(exif.lens))));
    text(canvas, ctx, dim, {inset + minus(W, std::int64_t{150}), inset + 22}, p.small_size,
         "PLAY  100-0001");
  }
  if (auto logo = load_brand_logo(ctx.logo_root, exif.make, 44, canvas.width)) {
    // Ends flush with the photo's right edge, at the same height as the title position.
    overlay(canvas, *logo, minus(std::int64_t{p.canvas_width}, inset + logo->width),
            inset + H + 28);
  }
  return canvas;
}

}  // namespace vorpix
