#pragma once
// Private to the imaging folder: the decoder building blocks that the RAW
// chains, the display decoding and the tests share. Only imaging/*.cpp and
// their tests include this header.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <libraw/libraw.h>

#include "backend/imaging/image.h"

namespace vorpix::imaging_internal {

/// Largest decoded raster accepted from any decoder, in bytes.
inline constexpr std::uint64_t kMaxDecodeBytes = 536870912;  // 512 MiB

/// The whole file, or the system's error text.
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(
    const std::filesystem::path& path);

/// A LibRaw processed image (bitmap) as RGB; the checks and texts of a
/// malformed record are part of the contract.
std::expected<DecodedImage, std::string> libraw_image_to_rgb(
    const libraw_processed_image_t& record);

/// A complete JPEG stream in memory decoded to RGB, under the decode limit.
/// The error is the decoder's text alone.
std::expected<DecodedImage, std::string> decode_jpeg_stream(std::span<const std::uint8_t> bytes);

/// The embedded-JPEG stage of the RAW chains: reads the whole file and decodes
/// the JPEG stream found in it. Answers the chain's end (the image, or the
/// error when the file cannot be read or the stream found does not decode),
/// or nothing with the stage's text added to \p stages when the chain goes on.
std::optional<std::expected<DecodedImage, std::string>> embedded_jpeg_stage(
    const std::filesystem::path& path, std::vector<std::string>& stages);

/// Stage texts of a fallback chain joined with "；".
std::string join_stage_texts(const std::vector<std::string>& parts);

/// The fixed text of the system RAW codec stage.
inline constexpr std::string_view kNoSystemRawCodec =
    "no system RAW codec is available on this platform";

}  // namespace vorpix::imaging_internal
