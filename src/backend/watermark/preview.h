#pragma once
// The preview of one winner in a frame, as the preview route answers it.
//
//   json_result_reply(res, watermark_preview(api.shared, api.backend_dir, config));

#include <expected>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "backend/state/shared_state.h"
#include "backend/watermark/watermark_config.h"
#include "error/error.h"

namespace vorpix {

/// The longest side of a preview frame.
inline constexpr std::uint32_t kPreviewMaxSide = 1400;

/// Renders the winner at config.preview_index (the last one when the index
/// is past the end) at preview size: {exif, image_b64, preview_index,
/// size_kb, source_name, total_winners}. Bad input when there is no winner,
/// internal with the renderer's text when the photo cannot be framed. The
/// state lock is held only while the winner list is copied.
std::expected<nlohmann::json, Error> watermark_preview(const SharedStateHandle& shared,
                                                       const std::filesystem::path& logo_root,
                                                       const WatermarkConfig& config);

/// Standard Base64 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

/// \p bytes in kibibytes rounded to one decimal, halves away from zero.
double size_in_kb(std::size_t bytes);

}  // namespace vorpix
