/*
 * Turns one winner of the current session into a JSON preview: pick the photo, reserve memory,
 * render the framed JPEG, then encode it with its EXIF data. Failures return early with the error
 * kind of the step that failed.
 */
#include "backend/watermark/preview.h"

#include <cmath>
#include <mutex>

#include <openssl/evp.h>

#include "backend/watermark/exif_info.h"
#include "backend/watermark/frame_render.h"

namespace vorpix {

std::string base64_encode(std::string_view bytes) {
  // Four characters per started group of three bytes: 4 bytes give 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: feed it in whole groups of three.
  constexpr std::size_t kChunk = 3 * (1 << 28);
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    // The call also writes a NUL that its return value leaves out. The next chunk overwrites it,
    // or it lands on the string's own terminator.
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

double size_in_kb(std::size_t bytes) {
  // 1280 bytes are 1.25 KiB: 12.5 rounds to 13, giving 1.3.
  return std::round(static_cast<double>(bytes) / 1024.0 * 10.0) / 10.0;
}

std::expected<nlohmann::json, Error> watermark_preview(const SharedStateHandle& shared,
                                                       const std::filesystem::path& logo_root,
                                                       const WatermarkConfig& config,
                                                       MemoryBudget* budget,
                                                       const DecodeControl& control) {
  std::vector<std::string> winners;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->session) winners = collect_winner_photos(*shared->session);
  }
  // Must precede the clamp below, where size() - 1 would wrap around for an empty list.
  if (winners.empty()) return fail(ErrorKind::bad_input, "没有 winner 照片可预览");
  const std::uint64_t index = std::min<std::uint64_t>(config.preview_index, winners.size() - 1);
  const std::filesystem::path path(winners[index]);
  // Takes the same size limit as the render below, so the two must change together.
  auto held = admit_frame(budget, path, true, kPreviewMaxSide, control);
  if (!held) return fail(ErrorKind::unavailable, std::move(held.error().text));
  auto jpeg =
      render_watermark_jpeg(logo_root, path, config.template_id, true, kPreviewMaxSide, control);
  // Rendering is over, so the reservation is returned before the reply is built, whether or not
  // the render succeeded.
  held->release();
  if (!jpeg) return fail(ErrorKind::internal, jpeg.error());
  return nlohmann::json{
      {"exif", nlohmann::json(exif_info_json(read_exif_info(path)))},
      {"image_b64", base64_encode(*jpeg)},
      {"preview_index", index},
      {"size_kb", size_in_kb(jpeg->size())},
      {"source_name", winner_file_name(winners[index])},
      {"total_winners", winners.size()},
  };
}

}  // namespace vorpix
