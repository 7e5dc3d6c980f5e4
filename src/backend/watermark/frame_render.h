#pragma once
// A photo file and a template id in, the bytes of a framed JPEG out.
//
//   auto jpeg = render_watermark_jpeg(backend_dir, photo_path, "C_full", true, 1400);
//   if (!jpeg) return fail(jpeg.error());   // the decoder's text, or "encode jpeg failed: ..."

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/imaging/decode_control.h"
#include "backend/imaging/image.h"
#include "backend/imaging/memory_budget.h"
#include "backend/watermark/canvas.h"
#include "backend/watermark/exif_info.h"
#include "backend/watermark/frame_layouts.h"

namespace vorpix {

/// Decodes the photo (upright; for a preview fitted into \p max_side),
/// reads its EXIF texts, draws the frame of \p template_id and encodes it.
/// Fails with the decoder's text, or with the encoder's.
std::expected<std::string, std::string> render_watermark_jpeg(
    const std::filesystem::path& logo_root, const std::filesystem::path& path,
    std::string_view template_id, bool preview, std::uint32_t max_side,
    const DecodeControl& control = {});

/// What rendering a frame of the photo at \p path holds at most: its
/// decode (upright; for a preview fitted into \p max_side) and the frame's
/// canvas and JPEG beside it, from what the file declares.
std::uint64_t frame_memory_claim(const std::filesystem::path& path, bool preview,
                                 std::uint32_t max_side);

/// frame_memory_claim() admitted into \p budget with \p control; without a
/// budget, a hold of nothing.
std::expected<MemoryBudget::Hold, Refused> admit_frame(MemoryBudget* budget,
                                                       const std::filesystem::path& path,
                                                       bool preview, std::uint32_t max_side,
                                                       const DecodeControl& control = {});

/// The frame of \p template_id around \p photo, with the process's frame font.
RgbaImage render_watermark(const std::filesystem::path& logo_root, const DecodedImage& photo,
                           const ExifInfo& exif, std::string_view template_id);

/// The same with an explicit drawing context (a test may draw without a font).
RgbaImage render_watermark(const FrameContext& ctx, const DecodedImage& photo, const ExifInfo& exif,
                           std::string_view template_id);

/// The standard bottom bar, with the process's frame font.
RgbaImage render_bottom_bar(const std::filesystem::path& logo_root, const DecodedImage& photo,
                            const ExifInfo& exif, float ratio, bool show_params);

/// The canvas without its alpha channel as a baseline JPEG of quality 92,
/// no chroma subsampling, no metadata. Fails with "encode jpeg failed: " and
/// the encoder's text.
std::expected<std::string, std::string> encode_watermark_jpeg(const RgbaImage& canvas);

/// The photo scaled with Lanczos-3 so that its longer side is \p max_side,
/// when it is longer than that (sides rounded, at least 1); else unchanged.
DecodedImage fit_preview(DecodedImage photo, std::uint32_t max_side);

}  // namespace vorpix
