#pragma once
// Bringing a face into the layout the recognizer and the landmark model
// expect: a least-squares similarity transform (Umeyama) from the detector's
// five key points to a fixed 112-pixel template, and the warp of an image
// region into a square crop.
//
//   auto m = estimate_face_alignment(candidate.working_landmarks.value());
//   auto face112 = align_face(work.image(), 112, *m);

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "backend/expert_vision/face_detection.h"
#include "backend/imaging/image.h"

namespace vorpix {

/// A 2 x 3 affine map [a b tx; c d ty] from image to crop coordinates.
using AlignmentMatrix = std::array<double, 6>;

/// Eyes, nose tip and mouth corners of an aligned 112 x 112 face.
inline constexpr std::array<FacePoint, 5> kFaceTemplate112 = {{{38.2946f, 51.6963f},
                                                               {73.5318f, 51.5014f},
                                                               {56.0252f, 71.7366f},
                                                               {41.5493f, 92.3655f},
                                                               {70.7299f, 92.2041f}}};

/// The similarity transform (rotation, uniform scale, translation) taking the
/// first five of \p points closest to the template. Fails with "InsightFace
/// detector returned fewer than 5 landmarks", "face similarity source
/// landmarks are degenerate", "face similarity covariance is degenerate",
/// "face alignment transform is singular" or "create face alignment
/// projection failed".
std::expected<AlignmentMatrix, std::string> estimate_face_alignment(
    std::span<const FacePoint> points);

/// The \p size x \p size crop that \p matrix maps \p image onto (bilinear,
/// black outside). Fails with the OpenCV texts "create OpenCV affine matrix
/// failed: …", "InsightFace OpenCV warpAffine failed: …" or "read InsightFace
/// OpenCV aligned pixel failed: …".
std::expected<DecodedImage, std::string> align_face(const DecodedImage& image, std::uint32_t size,
                                                    const AlignmentMatrix& matrix);

}  // namespace vorpix
