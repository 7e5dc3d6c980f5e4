#pragma once
// Private to backend/expert_vision: what the two preprocessing profiles
// (`preprocessor.json`, `quality_preprocessor.json`) share when they are read.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "json/json_read.h"

namespace vorpix::expert_vision_internal {

/// Largest width, height or side length a profile may ask an image to be
/// resized or cropped to; a larger one would let a bad profile exhaust memory
/// at the first photo.
inline constexpr std::uint32_t kMaxProfileSize = 8192;

/// The whole text of a profile file: none when its metadata cannot be read
/// (absent); the system's text when it cannot be read, or is not UTF-8.
std::expected<std::optional<std::string>, std::string> read_profile_text(
    const std::filesystem::path& file);

/// A JSON array of exactly three numbers, each held as a 32-bit float.
std::expected<std::array<float, 3>, std::string> read_json_triple(const JsonValue& value);

}  // namespace vorpix::expert_vision_internal
