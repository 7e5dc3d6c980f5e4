#include "backend/imaging/display_decode.h"

#include <span>
#include <utility>
#include <vector>

#include "backend/imaging/decode.h"
#include "backend/imaging/decode_internal.h"
#include "backend/imaging/file_names.h"
#include "backend/imaging/orientation.h"
#include "backend/imaging/system_codec.h"

namespace vorpix {
namespace {

std::expected<DecodedImage, std::string> quick_raw_sources(const std::filesystem::path& path) {
  using namespace imaging_internal;
  auto system = decode_raw_with_wic(path);
  if (system) return system;
  std::vector<std::string> stages;
  stages.push_back("系统 RAW 预览解码失败：" + system.error());
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected("读取 RAW 文件失败: " + bytes.error());
  const EmbeddedJpeg scan = find_embedded_jpeg(*bytes);
  switch (scan.outcome) {
    case EmbeddedJpeg::Outcome::found: {
      auto decoded = decode_jpeg_stream(std::span<const std::uint8_t>(*bytes).subspan(scan.offset, scan.length));
      if (!decoded) return std::unexpected("RAW 内嵌 JPEG 预览图解码失败: " + decoded.error());
      return decoded;
    }
    case EmbeddedJpeg::Outcome::none:
      stages.push_back("纯 RAW 暂未找到内嵌 JPEG 预览图");
      break;
    case EmbeddedJpeg::Outcome::failed:
      stages.push_back("RAW 内嵌 JPEG 预览图解码失败: " + scan.error);
      break;
  }
  return std::unexpected(join_stage_texts(stages));
}

}  // namespace

std::expected<DecodedImage, std::string> decode_display_image(const std::filesystem::path& path, bool resize,
                                                              std::uint32_t max_side) {
  std::expected<DecodedImage, std::string> decoded;
  if (is_raw_extension(lowercase_extension(path))) {
    decoded = quick_raw_sources(path);
    if (!decoded) {
      auto full = decode_image(path);
      if (full) decoded = std::move(full);
      else decoded = std::unexpected(decoded.error() + "；" + full.error());
    }
  } else {
    decoded = decode_image(path);
  }
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return apply_exif_orientation(path, std::move(*decoded), resize, max_side);
}

}  // namespace vorpix
