#pragma once
// The preview of one winner in a frame, as the preview route answers it.
//
//   json_result_reply(res, watermark_preview(api.shared, api.backend_dir, config));

#include <expected>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "backend/imaging/decode_control.h"
#include "backend/imaging/memory_budget.h"
#include "backend/state/shared_state.h"
#include "backend/watermark/watermark_config.h"
#include "error/error.h"

namespace vorpix {

/// The longest side of a preview frame.
inline constexpr std::uint32_t kPreviewMaxSide = 1400;

/// Renders the winner at config.preview_index (the last one when the index
/// is past the end) at preview size: {exif, image_b64, preview_index,
/// size_kb, source_name, total_winners}, admitted into \p budget first (when
/// one is given; its wait ends at \p control's deadline). Bad input when
/// there is no winner, internal with the renderer's text when the photo
/// cannot be framed, unavailable with the budget's text when it cannot be
/// held (now, or at all). The state lock is held only while the winner list
/// is copied.
std::expected<nlohmann::json, Error> watermark_preview(const SharedStateHandle& shared,
                                                       const std::filesystem::path& logo_root,
                                                       const WatermarkConfig& config,
                                                       MemoryBudget* budget = nullptr,
                                                       const DecodeControl& control = {});

/// Standard Base64 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

/// \p bytes in kibibytes rounded to one decimal, halves away from zero.
double size_in_kb(std::size_t bytes);

}  // namespace vorpix
