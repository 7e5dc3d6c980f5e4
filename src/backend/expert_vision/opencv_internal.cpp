/*
 * Copies a decoded RGB image into an OpenCV matrix and words OpenCV errors with their code name
 * and number. The conversion checks the byte count before any pixel is touched, wraps the caller's
 * bytes in a one-row header, views that as rows of three-channel pixels, and clones the result.
 * Its own refusals and the exceptions OpenCV throws pass through the same formatter, so both kinds
 * read alike behind a prefix that names the failing stage.
 */
#include "backend/expert_vision/opencv_internal.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace vorpix::expert_vision_internal {
namespace {

// The views refer to string literals, which live as long as the program.
struct CodeName {
  int code;
  std::string_view name;
};

// OpenCV's cv::Error::Code names, which its own messages do not carry.
constexpr CodeName kCodeNames[] = {
    {cv::Error::StsOk, "StsOk"},
    {cv::Error::StsBackTrace, "StsBackTrace"},
    {cv::Error::StsError, "StsError"},
    {cv::Error::StsInternal, "StsInternal"},
    {cv::Error::StsNoMem, "StsNoMem"},
    {cv::Error::StsBadArg, "StsBadArg"},
    {cv::Error::StsBadFunc, "StsBadFunc"},
    {cv::Error::StsNoConv, "StsNoConv"},
    {cv::Error::StsAutoTrace, "StsAutoTrace"},
    {cv::Error::HeaderIsNull, "HeaderIsNull"},
    {cv::Error::BadImageSize, "BadImageSize"},
    {cv::Error::BadOffset, "BadOffset"},
    {cv::Error::BadDataPtr, "BadDataPtr"},
    {cv::Error::BadStep, "BadStep"},
    {cv::Error::BadModelOrChSeq, "BadModelOrChSeq"},
    {cv::Error::BadNumChannels, "BadNumChannels"},
    {cv::Error::BadNumChannel1U, "BadNumChannel1U"},
    {cv::Error::BadDepth, "BadDepth"},
    {cv::Error::BadAlphaChannel, "BadAlphaChannel"},
    {cv::Error::BadOrder, "BadOrder"},
    {cv::Error::BadOrigin, "BadOrigin"},
    {cv::Error::BadAlign, "BadAlign"},
    {cv::Error::BadCallBack, "BadCallBack"},
    {cv::Error::BadTileSize, "BadTileSize"},
    {cv::Error::BadCOI, "BadCOI"},
    {cv::Error::BadROISize, "BadROISize"},
    {cv::Error::MaskIsTiled, "MaskIsTiled"},
    {cv::Error::StsNullPtr, "StsNullPtr"},
    {cv::Error::StsVecLengthErr, "StsVecLengthErr"},
    {cv::Error::StsFilterStructContentErr, "StsFilterStructContentErr"},
    {cv::Error::StsKernelStructContentErr, "StsKernelStructContentErr"},
    {cv::Error::StsFilterOffsetErr, "StsFilterOffsetErr"},
    {cv::Error::StsBadSize, "StsBadSize"},
    {cv::Error::StsDivByZero, "StsDivByZero"},
    {cv::Error::StsInplaceNotSupported, "StsInplaceNotSupported"},
    {cv::Error::StsObjectNotFound, "StsObjectNotFound"},
    {cv::Error::StsUnmatchedFormats, "StsUnmatchedFormats"},
    {cv::Error::StsBadFlag, "StsBadFlag"},
    {cv::Error::StsBadPoint, "StsBadPoint"},
    {cv::Error::StsBadMask, "StsBadMask"},
    {cv::Error::StsUnmatchedSizes, "StsUnmatchedSizes"},
    {cv::Error::StsUnsupportedFormat, "StsUnsupportedFormat"},
    {cv::Error::StsOutOfRange, "StsOutOfRange"},
    {cv::Error::StsParseError, "StsParseError"},
    {cv::Error::StsNotImplemented, "StsNotImplemented"},
    {cv::Error::StsBadMemBlock, "StsBadMemBlock"},
    {cv::Error::StsAssert, "StsAssert"},
    {cv::Error::GpuNotSupported, "GpuNotSupported"},
    {cv::Error::GpuApiCallError, "GpuApiCallError"},
    {cv::Error::OpenGlNotSupported, "OpenGlNotSupported"},
    {cv::Error::OpenGlApiCallError, "OpenGlApiCallError"},
    {cv::Error::OpenCLApiCallError, "OpenCLApiCallError"},
    {cv::Error::OpenCLDoubleNotSupported, "OpenCLDoubleNotSupported"},
    {cv::Error::OpenCLInitError, "OpenCLInitError"},
    {cv::Error::OpenCLNoAMDBlasFft, "OpenCLNoAMDBlasFft"},
};

}  // namespace

// Searches the table from the front for an equal code; a code that is not listed is given by
// number alone. So -5 ends in "(code: StsBadArg, -5)" and 12345 in "(code: 12345)".
std::string opencv_error_text(const std::string& message, int code) {
  for (const auto& c : kCodeNames) {
    if (c.code == code) return fmt::format("{} (code: {}, {})", message, c.name, code);
  }
  return fmt::format("{} (code: {})", message, code);
}

// e.err is the bare message. e.what() would already carry OpenCV's own formatting with the code
// and location, and the code would appear twice.
std::string opencv_error_text(const cv::Exception& e) {
  return opencv_error_text(e.err, e.code);
}

std::expected<cv::Mat, std::string> rgb_to_mat(const DecodedImage& image) {
  // The width is widened first so that the product is computed in 64 bits: 50000 x 20000 x 3 is
  // 3,000,000,000, which would not fit in a signed 32-bit int.
  const std::uint64_t bytes = std::uint64_t{image.width} * image.height * 3;
  // cv::Mat takes its column count as an int, and the one-row header below has one column for each
  // byte.
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(
        "create OpenCV RGB Mat failed: " +
        opencv_error_text(fmt::format("{} image bytes exceed a 32-bit length", bytes),
                          cv::Error::StsOutOfRange));
  }
  // The header and the clone rely on this count: with fewer pixels they would read past the end of
  // the vector.
  if (image.pixels.size() != bytes) {
    return std::unexpected(
        "create OpenCV RGB Mat failed: " +
        opencv_error_text(fmt::format("{} x {} image holds {} bytes, expected {}", image.width,
                                      image.height, image.pixels.size(), bytes),
                          cv::Error::StsUnmatchedSizes));
  }
  cv::Mat row;
  try {
    // A header over the caller's bytes; nothing is written through it.
    row = cv::Mat(1, static_cast<int>(bytes), CV_8UC1,
                  const_cast<std::uint8_t*>(image.pixels.data()));
  } catch (const cv::Exception& e) {
    return std::unexpected("create OpenCV RGB Mat failed: " + opencv_error_text(e));
  }
  cv::Mat shaped;
  try {
    // Reshaping changes only the header. For an image 3 wide and 2 high, 18 one-channel columns
    // become 2 rows of 18 / 2 / 3 = 3 three-channel pixels, and the bytes keep their RGB order.
    shaped = row.reshape(3, static_cast<int>(image.height));
  } catch (const cv::Exception& e) {
    return std::unexpected("reshape OpenCV RGB Mat failed: " + opencv_error_text(e));
  }
  try {
    // shaped still points at the caller's pixels. The clone owns its memory, so the result can
    // outlive the image and later changes to the image do not reach it.
    return shaped.clone();
  } catch (const cv::Exception& e) {
    return std::unexpected("clone OpenCV RGB Mat failed: " + opencv_error_text(e));
  }
}

}  // namespace vorpix::expert_vision_internal
