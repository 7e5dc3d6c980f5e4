// The scan for JPEG streams inside a camera RAW file, and the chain stage
// built on it that both RAW chains (decoding and display) share.
#include <cstring>
#include <optional>
#include <utility>

#include "backend/imaging/decode.h"
#include "backend/imaging/decode_internal.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

constexpr std::size_t kNoMarker = static_cast<std::size_t>(-1);

// The first position p >= from where the marker FF \p code starts, both of
// its bytes inside \p bytes; kNoMarker when there is none.
std::size_t find_marker(std::span<const std::uint8_t> bytes, std::size_t from, std::uint8_t code) {
  const std::uint8_t* data = bytes.data();
  const std::size_t n = bytes.size();
  for (std::size_t p = from; p + 1 < n; ++p) {
    const void* hit = std::memchr(data + p, 0xFF, n - 1 - p);
    if (hit == nullptr) break;
    p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
    if (data[p + 1] == code) return p;
  }
  return kNoMarker;
}

}  // namespace

namespace imaging_internal {

std::optional<std::expected<DecodedImage, std::string>> embedded_jpeg_stage(
    const std::filesystem::path& path, std::vector<std::string>& stages) {
  // The file's bytes live only as long as this stage: the stages after it
  // open the file on their own.
  VORPIX_ASSIGN_OR_RETURN(const auto bytes, read_whole_file(path), "读取 RAW 文件失败: " + _);
  const EmbeddedJpeg scan = find_embedded_jpeg(bytes);
  switch (scan.outcome) {
    case EmbeddedJpeg::Outcome::found: {
      VORPIX_ASSIGN_OR_RETURN(DecodedImage decoded,
                              decode_jpeg_stream(std::span<const std::uint8_t>(bytes).subspan(
                                  scan.offset, scan.length)),
                              "RAW 内嵌 JPEG 预览图解码失败: " + _);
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
  imaging_internal::JpegTrials trials{.pixel_budget = imaging_internal::kMaxScanPixels};
  return imaging_internal::scan_embedded_jpeg(bytes, trials);
}

namespace imaging_internal {

// Every candidate is decoded to test it, and the file is outside input: a
// stream whose header announces more pixels than its data can code is
// refused before it is decoded, a decode ends where its data does, and the
// pixels decoded for one file are bounded. The scan ends at the stream that
// would pass that bound, keeping the longest that decoded before it.
EmbeddedJpeg scan_embedded_jpeg(std::span<const std::uint8_t> bytes, JpegTrials& trials) {
  EmbeddedJpeg result;
  const std::size_t n = bytes.size();
  bool seen_start = false;
  bool kept = false;
  std::optional<std::string> last_error;
  std::size_t pos = 0;
  while (n >= 2 && pos + 1 < n) {
    const std::size_t s = find_marker(bytes, pos, 0xD8);
    if (s == kNoMarker) break;
    seen_start = true;
    if (s + 3 >= n) break;
    const std::size_t e = find_marker(bytes, s + 2, 0xD9);
    if (e == kNoMarker) break;
    const std::size_t len = e + 2 - s;
    auto decoded = trial_decode_jpeg(bytes.subspan(s, len), trials);
    if (decoded) {
      if (!kept || len > result.length) {
        kept = true;
        result.offset = s;
        result.length = len;
      }
    } else {
      last_error = std::move(decoded.error());
      if (trials.over_budget) break;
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

}  // namespace imaging_internal

}  // namespace vorpix
