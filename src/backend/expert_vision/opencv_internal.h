#pragma once
// Private to backend/expert_vision: the OpenCV side of the face code. Every
// OpenCV call is made inside a try block here or in face_*.cpp, and a
// cv::Exception becomes "message (code: StsBadArg, -5)".

#include <expected>
#include <string>

#include <opencv2/core.hpp>

#include "backend/imaging/image.h"

namespace vorpix::expert_vision_internal {

/// "{message} (code: {name}, {number})", or "{message} (code: {number})" for
/// a code OpenCV has no name for.
std::string opencv_error_text(const std::string& message, int code);
std::string opencv_error_text(const cv::Exception& e);

/// An 8-bit three-channel matrix (rows = height, columns = width) holding the
/// image's own R, G, B bytes in that order (not swapped to B, G, R), owning
/// its pixels. Fails with "create OpenCV RGB Mat failed: …" (more than
/// 2147483647 bytes, or a pixel buffer of the wrong size), "reshape OpenCV
/// RGB Mat failed: …" or "clone OpenCV RGB Mat failed: …".
std::expected<cv::Mat, std::string> rgb_to_mat(const DecodedImage& image);

}  // namespace vorpix::expert_vision_internal
