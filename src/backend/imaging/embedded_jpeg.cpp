// The scan for JPEG streams inside a camera RAW file, and the chain stage
// built on it that both RAW chains (decoding and display) share.
#include <cstring>
#include <optional>
#include <utility>

#include "backend/imaging/decode.h"
#include "backend/imaging/decode_internal.h"

namespace vorpix {
namespace imaging_internal {

std::optional<std::expected<DecodedImage, std::string>> embedded_jpeg_stage(
    const std::filesystem::path& path, std::vector<std::string>& stages) {
  // The file's bytes live only as long as this stage: the stages after it
  // open the file on their own.
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected("读取 RAW 文件失败: " + bytes.error());
  const EmbeddedJpeg scan = find_embedded_jpeg(*bytes);
  switch (scan.outcome) {
    case EmbeddedJpeg::Outcome::found: {
      auto decoded = decode_jpeg_stream(
          std::span<const std::uint8_t>(*bytes).subspan(scan.offset, scan.length));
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
  return std::nullopt;
}

}  // namespace imaging_internal

EmbeddedJpeg find_embedded_jpeg(std::span<const std::uint8_t> bytes) {
  EmbeddedJpeg result;
  const std::size_t n = bytes.size();
  const std::uint8_t* data = bytes.data();
  bool seen_start = false;
  bool kept = false;
  std::optional<std::string> last_error;
  std::size_t pos = 0;
  while (n >= 2 && pos + 1 < n) {
    // Next FF D8 at a position p with p + 1 < n.
    std::size_t s = pos;
    bool found = false;
    while (s + 1 < n) {
      const void* hit = std::memchr(data + s, 0xFF, n - 1 - s);
      if (hit == nullptr) break;
      s = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
      if (data[s + 1] == 0xD8) {
        found = true;
        break;
      }
      ++s;
    }
    if (!found) break;
    seen_start = true;
    if (s + 3 >= n) break;
    std::size_t e = s + 2;
    bool ended = false;
    while (e + 1 < n) {
      const void* hit = std::memchr(data + e, 0xFF, n - 1 - e);
      if (hit == nullptr) break;
      e = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
      if (data[e + 1] == 0xD9) {
        ended = true;
        break;
      }
      ++e;
    }
    if (!ended) break;
    const std::size_t len = e + 2 - s;
    auto decoded = imaging_internal::decode_jpeg_stream(bytes.subspan(s, len));
    if (decoded) {
      if (!kept || len > result.length) {
        kept = true;
        result.offset = s;
        result.length = len;
      }
    } else {
      last_error = std::move(decoded.error());
    }
    pos = e + 2;
  }
  if (kept) {
    result.outcome = EmbeddedJpeg::Outcome::found;
    return result;
  }
  if (!seen_start) {
    result.outcome = EmbeddedJpeg::Outcome::none;
    return result;
  }
  result.outcome = EmbeddedJpeg::Outcome::failed;
  result.error = last_error.value_or("未找到可解码的 JPEG 片段");
  return result;
}

}  // namespace vorpix
