#pragma once
// The per-photo face analysis of the expert engines. detect_and_embed_faces
// aligns every detected face to the 112-pixel template and runs the
// recognizer on it (a unit-length embedding), cuts a 192-pixel square around
// the face box for the landmark model (68 points) and answers one
// DetectedFace per candidate. score_faces then measures each face in the
// photo itself (sharpness of the face region, eye openness from the 68
// points, share of the photo area), picks the primary face (the largest) and
// says whether it touches the photo border.
//
//   WorkingImage work(photo, 1024);
//   auto faces = detect_and_embed_faces(models, work);
//   if (faces) summary = score_faces(*faces, photo);

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/expert_vision/face_detection.h"
#include "backend/expert_vision/working_image.h"
#include "backend/imaging/image.h"

namespace vorpix {

/// One face of a photo, in photo pixels.
struct DetectedFace {
  std::vector<float> embedding;                        ///< at least 128 values, length 1
  std::array<FacePoint, 5> landmarks{};                ///< the detector's key points
  std::optional<std::vector<FacePoint>> landmarks_68;  ///< none when the model gave too few values
  FaceBox bbox{};
  float det_score = 0.0f;
};

/// The faces of one photo, highest detector score first.
using FaceAnalysis = std::vector<DetectedFace>;

/// The faces of \p working's photo. Fails with the texts of detect_faces,
/// estimate_face_alignment and align_face, and with "InsightFace detector did
/// not return 5-point landmarks" (a detector without key points), the
/// recognizer's and the landmark model's run texts, "InsightFace embedding
/// dimension is invalid: {n}" below 128 values, or "DINOv2 输出零向量" for a
/// zero embedding. A failure at any face fails the photo.
std::expected<FaceAnalysis, std::string> detect_and_embed_faces(const InsightFaceModels& models,
                                                                const WorkingImage& working);

/// The 192-pixel landmark crop of a face box in working-image pixels: the
/// box enlarged 1.5 times around its centre fills the crop.
struct LandmarkCrop {
  float scale = 0.0f;
  float tx = 0.0f;
  float ty = 0.0f;
};

/// The crop of \p working_bbox; fails with "face alignment transform is
/// singular" when scale² is below 1e-8.
std::expected<LandmarkCrop, std::string> landmark_crop(const FaceBox& working_bbox);

/// The 68 points of a landmark output \p values (flat), back in photo pixels:
/// at least 3000 values are (x, y, z) triples of which the last 68 are used,
/// 136 to 2999 values are (x, y) pairs of which the first 68 are used; fewer
/// than 136 give none. Coordinates run from -1 to 1 across the crop.
std::optional<std::vector<FacePoint>> decode_landmarks_68(std::span<const float> values,
                                                          const LandmarkCrop& crop,
                                                          float working_scale);

/// One measured face.
struct FaceDetail {
  std::array<std::int32_t, 4>
      bbox{};                       ///< left, top, right, bottom: clipped, right/bottom exclusive
  double sharpness = 0.0;           ///< 3 decimals
  std::optional<double> eye_score;  ///< 4 decimals; none above 0.55
  double det_score = 0.0;
  double area_ratio = 0.0;  ///< 5 decimals
  bool operator==(const FaceDetail&) const = default;
};

/// The face summary of one photo; the optional values come from the primary
/// face and are present exactly when there is one (eyes_open_score also needs
/// its eye score).
struct FaceSummary {
  std::uint64_t face_count = 0;
  std::optional<double> face_sharpness;
  bool face_clipped = false;
  std::optional<double> eyes_open_score;
  std::optional<double> face_area_ratio;
  std::optional<double> det_score;
  std::vector<FaceDetail> faces_detail;
};

/// Measures \p faces in \p photo (the image they were found in). A face whose
/// clipped box is empty is left out; when every face is left out, face_count
/// is the number of faces given. Never fails.
FaceSummary score_faces(std::span<const DetectedFace> faces, const DecodedImage& photo);

/// Variance of the 4-neighbour Laplacian over the inner pixels × 1000,
/// rounded, / 1000; 0 for a region narrower or lower than 3 pixels.
double face_region_sharpness(const GrayImage& region);

/// Mean eye aspect ratio of points 36-41 and 42-47, 4 decimals; none above
/// 0.55 or when not a number. A degenerate eye (corners closer than 1e-6)
/// counts 0.
std::optional<double> eye_openness(std::span<const FacePoint> points68);

}  // namespace vorpix
