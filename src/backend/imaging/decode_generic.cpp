// OpenCV's decoders for every photo that is not a camera JPEG, a HEIF or a
// camera RAW file.
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/imaging/decode_internal.h"

namespace vorpix::imaging_internal {

bool generic_format_known(std::string_view lowercase_ext) {
  static constexpr std::string_view kKnown[] = {
      ".png", ".bmp", ".dib", ".tif", ".tiff", ".webp", ".jpe", ".jp2", ".pbm", ".pgm",
      ".ppm", ".pnm", ".pxm", ".sr",  ".ras",  ".hdr",  ".pic", ".exr", ".jpg", ".jpeg"};
  for (auto k : kKnown) {
    if (k == lowercase_ext) return true;
  }
  return false;
}

// Whatever the stored layout, the answer is 8-bit RGB (grey repeated, alpha
// dropped, deeper samples scaled down).
std::expected<DecodedImage, std::string> decode_generic(std::span<const std::uint8_t> bytes) {
  if (auto size = probe_size(bytes)) {
    if (size->first * size->second * 3 > kMaxDecodeBytes)
      return std::unexpected(too_large_text(size->first, size->second));
  }
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string("the file is too large for the image decoders"));
  }
  try {
    const cv::Mat buf(1, static_cast<int>(bytes.size()), CV_8UC1,
                      const_cast<std::uint8_t*>(bytes.data()));
    cv::Mat bgr = cv::imdecode(buf, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    if (bgr.empty())
      return std::unexpected(
          std::string("the data is not an image in a supported format, or it is damaged"));
    if (static_cast<std::uint64_t>(bgr.cols) * static_cast<std::uint64_t>(bgr.rows) * 3 >
        kMaxDecodeBytes) {
      return std::unexpected(too_large_text(static_cast<std::uint64_t>(bgr.cols),
                                            static_cast<std::uint64_t>(bgr.rows)));
    }
    DecodedImage out;
    out.width = static_cast<std::uint32_t>(bgr.cols);
    out.height = static_cast<std::uint32_t>(bgr.rows);
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3, out.pixels.data());
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return out;
  } catch (const cv::Exception& e) {
    return std::unexpected(fmt::format("OpenCV error {}: {}", e.code, e.err));
  }
}

}  // namespace vorpix::imaging_internal
