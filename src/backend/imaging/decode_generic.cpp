// The generic route: every photo that is not a camera JPEG, a HEIF or a
// camera RAW file. The extension alone names the format, and the file must
// hold that format: its header is read and the decode limit checked before
// the decoder of that format allocates anything. PNG goes to libpng, TIFF to
// libtiff, JPEG to TurboJPEG, BMP and WebP to OpenCV.
#include <cstdint>
#include <iostream>
#include <limits>
#include <streambuf>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/imaging/decode_internal.h"
#include "error/propagate.h"

namespace vorpix::imaging_internal {
namespace {

// OpenCV's imdecode() writes a decoder's exception to std::cerr before it
// reports the failure by its result, and its warnings go to its logger. The
// logger is silenced, and std::cerr gets a buffer that drops what a thread
// writes while it is inside imdecode() and passes everything else on; the
// buffer holds no state of its own, so threads may write through it at once.
class QuietWhileDecoding final : public std::streambuf {
 public:
  explicit QuietWhileDecoding(std::streambuf* next) : next_(next) {}
  static thread_local bool decoding;

 protected:
  int_type overflow(int_type ch) override {
    if (decoding || traits_type::eq_int_type(ch, traits_type::eof()))
      return traits_type::not_eof(ch);
    return next_->sputc(traits_type::to_char_type(ch));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return decoding ? n : next_->sputn(s, n);
  }
  int sync() override { return decoding ? 0 : next_->pubsync(); }

 private:
  std::streambuf* next_;
};
thread_local bool QuietWhileDecoding::decoding = false;

// Installed while the program starts, before any thread could be writing.
// The buffer is never destroyed: std::cerr keeps pointing at it until the
// very end, and the streams are flushed after every static destructor has
// run (a library's stream initialiser does it while it is unloaded).
const bool kOpenCvSilenced = [] {
  cv::utils::logging::setLogLevel(cv::utils::logging::LogLevel::LOG_LEVEL_SILENT);
  auto* quiet = new QuietWhileDecoding(std::cerr.rdbuf());
  std::cerr.rdbuf(quiet);
  return true;
}();

struct DecodingScope {
  DecodingScope() { QuietWhileDecoding::decoding = true; }
  ~DecodingScope() { QuietWhileDecoding::decoding = false; }
  DecodingScope(const DecodingScope&) = delete;
  DecodingScope& operator=(const DecodingScope&) = delete;
};

// OpenCV's BMP and WebP readers; whatever the stored layout, the answer is
// 8-bit RGB (grey repeated, alpha dropped).
std::expected<DecodedImage, std::string> opencv_decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string("the file is too large for the image decoders"));
  }
  try {
    const cv::Mat buf(1, static_cast<int>(bytes.size()), CV_8UC1,
                      const_cast<std::uint8_t*>(bytes.data()));
    cv::Mat bgr;
    {
      const DecodingScope quiet;
      bgr = cv::imdecode(buf, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    }
    if (bgr.empty()) return std::unexpected(std::string("the image data is damaged"));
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

}  // namespace

std::optional<GenericFormat> generic_format_of(std::string_view lowercase_ext) {
  struct Entry {
    std::string_view ext;
    GenericFormat format;
  };
  static constexpr Entry kFormats[] = {
      {".png", GenericFormat::png},  {".bmp", GenericFormat::bmp},   {".dib", GenericFormat::bmp},
      {".tif", GenericFormat::tiff}, {".tiff", GenericFormat::tiff}, {".webp", GenericFormat::webp},
      {".jpe", GenericFormat::jpeg}};
  for (const Entry& e : kFormats) {
    if (e.ext == lowercase_ext) return e.format;
  }
  return std::nullopt;
}

std::expected<DecodedImage, std::string> decode_generic(const std::filesystem::path& path,
                                                        GenericFormat format) {
  // libtiff reads the directory from the file itself and decodes strip by
  // strip, so a TIFF is never held in memory whole.
  if (format == GenericFormat::tiff) return decode_tiff(path);
  VORPIX_ASSIGN_OR_RETURN(const auto bytes, read_whole_file(path));
  // TurboJPEG reads the header and checks the limit before it allocates.
  if (format == GenericFormat::jpeg) return decode_jpeg_stream(bytes);
  VORPIX_ASSIGN_OR_RETURN(const auto size, header_size(format, bytes));
  if (size.first * size.second * 3 > kMaxDecodeBytes)
    return std::unexpected(too_large_text(size.first, size.second));
  if (format == GenericFormat::png) return decode_png(bytes);
  return opencv_decode(bytes);
}

}  // namespace vorpix::imaging_internal
