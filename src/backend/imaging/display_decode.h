#pragma once
// Decoding a photo to show it: upright, optionally fitted into a largest
// side, and for camera RAW files from the quickest source first (the system
// RAW codec, then the largest embedded JPEG preview, and only then a full
// LibRaw development).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "backend/imaging/decode_control.h"
#include "backend/imaging/image.h"

namespace vorpix {

/// The upright photo at \p path, its longer side at most \p max_side when
/// \p resize is set. For a RAW file whose every source fails, the text holds
/// the quick sources' failures, "；", then decode_image's whole RAW chain.
std::expected<DecodedImage, std::string> decode_display_image(const std::filesystem::path& path,
                                                              bool resize, std::uint32_t max_side,
                                                              const DecodeControl& control = {});

}  // namespace vorpix
