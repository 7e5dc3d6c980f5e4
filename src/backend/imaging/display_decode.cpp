/*
 * Decodes an image file for display: RAW files, told by their extension, try quick preview sources
 * before the full decoder, and other files go straight to the full decoder. Whichever source
 * succeeds, its pixels then pass through the same orientation and resize step.
 */
#include "backend/imaging/display_decode.h"

#include <span>
#include <utility>
#include <vector>

#include "backend/imaging/decode.h"
#include "backend/imaging/decode_internal.h"
#include "backend/imaging/file_names.h"
#include "backend/imaging/orientation.h"
#include "backend/imaging/system_codec.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

std::expected<DecodedImage, std::string> quick_raw_sources(const std::filesystem::path& path) {
  using namespace imaging_internal;
  auto system = decode_raw_with_system_codec(path);
  if (system) return system;
  std::vector<std::string> stages;
  stages.push_back("系统 RAW 预览解码失败：" + system.error());
  // A stage that yields a value ends the search; an empty one leads to the joined failure texts.
  if (auto ended = embedded_jpeg_stage(path, stages)) return std::move(*ended);
  return std::unexpected(join_stage_texts(stages));
}

}  // namespace

std::expected<DecodedImage, std::string> decode_display_image(const std::filesystem::path& path,
                                                              bool resize, std::uint32_t max_side,
                                                              const DecodeControl& control) {
  std::expected<DecodedImage, std::string> decoded;
  if (is_raw_extension(lowercase_extension(path))) {
    decoded = quick_raw_sources(path);
    if (!decoded) {
      // The quick sources take only the path, so for RAW files control first applies here.
      auto full = decode_image(path, control);
      if (full)
        decoded = std::move(full);
      else
        decoded = std::unexpected(decoded.error() + "；" + full.error());
    }
  } else {
    decoded = decode_image(path, control);
  }
  VORPIX_ASSIGN_OR_RETURN(DecodedImage image, std::move(decoded));
  return apply_exif_orientation(path, std::move(image), resize, max_side, control);
}

}  // namespace vorpix
