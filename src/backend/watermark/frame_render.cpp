/*
 * Turns a photo file and a template id into JPEG bytes. render_watermark_jpeg decodes the photo,
 * reads its EXIF texts, fits a preview, has render_watermark pick the layout for the id and
 * encodes the canvas. The large buffers are handed on or released between these steps to keep the
 * peak memory down. Admission to a memory budget is a separate step: render_watermark_jpeg does
 * not ask for it, so a caller with a budget calls admit_frame first.
 */
#include "backend/watermark/frame_render.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <turbojpeg.h>

#include "backend/imaging/decode_claim.h"
#include "backend/imaging/display_decode.h"
#include "backend/imaging/resample.h"
#include "backend/watermark/frame_templates.h"
#include "error/propagate.h"

namespace vorpix {

RgbaImage render_watermark(const FrameContext& ctx, const DecodedImage& photo, const ExifInfo& exif,
                           std::string_view template_id) {
  const FrameStyle style = frame_style(template_id);
  // There is no default label, so a compiler that checks enum switches can report a family added
  // without a case. The standard bar leaves the switch and shares the final return.
  switch (style.family) {
    case FrameFamily::slim_bar:
      return draw_bottom_bar(ctx, photo, exif, 0.1f, !style.brand_only);
    case FrameFamily::frosted:
      return draw_frosted(ctx, photo, exif, style.brand_only);
    case FrameFamily::passe_partout:
      return draw_passe_partout(ctx, photo, exif, style.brand_only);
    case FrameFamily::magazine:
      return draw_magazine(ctx, photo, exif, style.brand_only);
    case FrameFamily::thin_border:
      return draw_thin_border(ctx, photo, exif);
    case FrameFamily::playback:
      return draw_playback(ctx, photo, exif);
    case FrameFamily::standard_bar:
      break;
  }
  // brand_only is not passed on here: the standard bar shows its parameters for any suffix.
  return draw_bottom_bar(ctx, photo, exif, 0.13f, true);
}

RgbaImage render_watermark(const std::filesystem::path& logo_root, const DecodedImage& photo,
                           const ExifInfo& exif, std::string_view template_id) {
  return render_watermark(FrameContext{logo_root, frame_font()}, photo, exif, template_id);
}

RgbaImage render_bottom_bar(const std::filesystem::path& logo_root, const DecodedImage& photo,
                            const ExifInfo& exif, float ratio, bool show_params) {
  return draw_bottom_bar(FrameContext{logo_root, frame_font()}, photo, exif, ratio, show_params);
}

// An empty photo has a longer side of 0 and returns at the first check, before the division. For
// 6000 x 4000 and a limit of 1400 the scale is 0.2333, which gives 1400 x 933.
DecodedImage fit_preview(DecodedImage photo, std::uint32_t max_side) {
  const std::uint32_t longer = std::max(photo.width, photo.height);
  if (max_side >= longer) return photo;
  const float s = static_cast<float>(max_side) / static_cast<float>(longer);
  auto side = [&](std::uint32_t v) {
    // A very narrow photo could round to 0: a side of 2 at scale 0.14 is 0.28, which is raised to
    // 1.
    return static_cast<std::uint32_t>(std::max(std::round(static_cast<float>(v) * s), 1.0f));
  };
  return resize_rgb8(photo, side(photo.width), side(photo.height));
}

std::expected<std::string, std::string> encode_watermark_jpeg(const RgbaImage& canvas) {
  auto failed = [](std::string text) {
    return std::unexpected("encode jpeg failed: " + std::move(text));
  };
  if (canvas.width == 0 || canvas.height == 0) return failed("empty image");
  // The row length w * 4 is passed as an int, so the width may be at most a quarter of its range.
  if (canvas.width > static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 4) ||
      canvas.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return failed("image too large");
  }
  std::unique_ptr<void, int (*)(void*)> tj(tjInitCompress(), &tjDestroy);
  if (!tj) return failed(tjGetErrorStr2(nullptr));
  // Starting from null with no flags lets TurboJPEG allocate the output itself, so the buffer has
  // to be released with tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int w = static_cast<int>(canvas.width), h = static_cast<int>(canvas.height);
  // RGBX: the encoder skips the fourth byte, so the alpha is dropped without
  // a copy and without compositing.
  const int rc = tjCompress2(tj.get(), canvas.pixels.data(), w, w * 4, h, TJPF_RGBX, &out, &size,
                             TJSAMP_444, 92, 0);
  // Takes ownership before the result is checked, so a buffer allocated by a failed call is freed
  // too. On success the string copies the bytes before the guard releases them.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> guard(out, &tjFree);
  if (rc != 0) return failed(tjGetErrorStr2(tj.get()));
  return std::string(reinterpret_cast<const char*>(out), size);
}

namespace {

// The canvas of a frame (RGBA, its borders and bands around the photo) and
// what drawing it takes (the frosted band's blur, the logo, the text), per
// pixel of the photo in the frame, as measured on full-size exports of
// every family: 5 to 6.4 bytes.
constexpr std::uint64_t kFrameBytesPerPixel = 7;
// 16 MiB on top, whatever the photo's size.
constexpr std::uint64_t kFrameFixedBytes = std::uint64_t{16} << 20;

}  // namespace

std::uint64_t frame_memory_claim(const std::filesystem::path& path, bool preview,
                                 std::uint32_t max_side) {
  const DecodeClaim decode = decode_memory_claim(
      path, preview ? DecodeUse::display_fitted : DecodeUse::display_full, max_side);
  // The raster is counted at three bytes per pixel.
  std::uint64_t pixels = decode.raster / 3;
  // A fitted preview has at most max_side x max_side pixels: 1400 gives 1,960,000, or 13,720,000
  // bytes for the frame. Widening first keeps the product from overflowing 32 bits.
  if (preview) pixels = std::min(pixels, std::uint64_t{max_side} * max_side);
  return decode.bytes + pixels * kFrameBytesPerPixel + kFrameFixedBytes;
}

std::expected<MemoryBudget::Hold, Refused> admit_frame(MemoryBudget* budget,
                                                       const std::filesystem::path& path,
                                                       bool preview, std::uint32_t max_side,
                                                       const DecodeControl& control) {
  if (budget == nullptr) return MemoryBudget::Hold();
  return budget->admit(frame_memory_claim(path, preview, max_side), control);
}

std::expected<std::string, std::string> render_watermark_jpeg(
    const std::filesystem::path& logo_root, const std::filesystem::path& path,
    std::string_view template_id, bool preview, std::uint32_t max_side,
    const DecodeControl& control) {
  VORPIX_ASSIGN_OR_RETURN(DecodedImage photo,
                          decode_display_image(path, preview, max_side, control));
  // Read after the decode, so a file that cannot be decoded has already returned with the
  // decoder's text.
  const ExifInfo exif = read_exif_info(path);
  if (preview) photo = fit_preview(std::move(photo), max_side);
  RgbaImage canvas = render_watermark(logo_root, photo, exif, template_id);
  photo = DecodedImage{};  // the photo is in the canvas now; free it before encoding
  auto jpeg = encode_watermark_jpeg(canvas);
  // The JPEG is a string of its own, so the canvas can be given back here whether the encoding
  // succeeded or not.
  recycle_canvas(std::move(canvas));
  return jpeg;
}

}  // namespace vorpix
