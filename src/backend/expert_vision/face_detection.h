#pragma once
// InsightFace face detection: the three face models of the expert component,
// and the detector pass that turns one photo into scored face candidates
// with five key points each. The photo's working image (longer side at most
// 1024) is drawn into the top-left corner of a black 640 x 640 canvas; the
// detector scores two anchors per cell at strides 8, 16 and 32, and the
// anchors scoring at least 0.5 are decoded, sorted by score and thinned by
// non-maximum suppression (overlap above 0.4 drops the lower one).
//
//   auto models = load_insightface_models(expert_dir);
//   WorkingImage work(photo, 1024);
//   auto found = detect_faces(*models, work);   // candidates, highest score first
//
// The decoding and the suppression are pure functions below, for tests.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/expert_vision/model_session.h"
#include "backend/expert_vision/tensor.h"
#include "backend/expert_vision/working_image.h"
#include "backend/imaging/image.h"

namespace vorpix {

/// The detector, recognizer and landmark sessions of one analysis run.
struct InsightFaceModels {
  ModelSession detector;
  ModelSession recognizer;
  ModelSession landmark;
};

/// Loads the three models of \p component_dir. Fails with "Expert 组件缺少
/// InsightFace ONNX 文件: {path}" for the first missing file (detector,
/// recognizer, landmark), or with the session opener's text.
std::expected<InsightFaceModels, std::string> load_insightface_models(
    const std::filesystem::path& component_dir);

/// A point in single precision.
struct FacePoint {
  float x = 0.0f;
  float y = 0.0f;
  bool operator==(const FacePoint&) const = default;
};

/// x1, y1, x2, y2.
using FaceBox = std::array<float, 4>;

/// One detector anchor that passed the score threshold.
struct FaceCandidate {
  std::optional<std::array<FacePoint, 5>> landmarks;          ///< photo pixels
  std::optional<std::array<FacePoint, 5>> working_landmarks;  ///< working-image pixels
  FaceBox bbox{};          ///< photo pixels (working box truncated, then divided by the scale)
  FaceBox working_bbox{};  ///< working-image pixels
  float score = 0.0f;
};

/// The detector pass over one photo; the working image is the caller's.
struct FaceDetection {
  float working_scale = 1.0f;
  std::vector<FaceCandidate> candidates;  ///< highest score first
};

/// The model input [1, 3, H, W] of \p image: (byte − mean) / std per value,
/// planes R, G, B. Fails with "InsightFace std must not be zero".
std::expected<FloatTensor, std::string> rgb_to_nchw_input(const DecodedImage& image, float mean,
                                                          float std);

/// Where the working image lies on the detector canvas.
struct DetectorCanvas {
  std::uint32_t content_width = 0;
  std::uint32_t content_height = 0;
  float scale = 1.0f;  ///< content height / working height: canvas to working pixels
};

/// The canvas layout of a \p width x \p height working image: 640 on the
/// longer side, the other truncated and at least 1.
DetectorCanvas detector_canvas(std::uint32_t width, std::uint32_t height);

/// The detector's input: the working image resized (bilinear) into the
/// top-left corner of the black 640 x 640 canvas, as (byte − 127.5) / 128,
/// with the canvas layout. Fails with the OpenCV texts ("InsightFace OpenCV
/// detector resize failed: …", "read InsightFace OpenCV pixel failed: …").
struct DetectorInput {
  FloatTensor tensor;
  DetectorCanvas canvas;
};
std::expected<DetectorInput, std::string> detector_input(const DecodedImage& working_image);

/// Finds the faces of \p working (the photo limited to 1024). Fails with
/// "InsightFace detector input size is invalid" for an empty photo, the
/// OpenCV and run texts, "InsightFace detector output count is invalid: {n}"
/// below 6 outputs, or the shape texts of decode_face_candidates. No face is
/// an empty list, not an error.
std::expected<FaceDetection, std::string> detect_faces(const InsightFaceModels& models,
                                                       const WorkingImage& working);

/// The detector's outputs, by stride 8, 16, 32: scores, box distances and
/// (when the model has them) key points, each flat in row-major order.
struct DetectorOutputs {
  std::array<std::span<const float>, 3> scores;
  std::array<std::span<const float>, 3> boxes;
  std::optional<std::array<std::span<const float>, 3>> keypoints;
};

/// The anchors scoring at least 0.5, decoded in stride and anchor order,
/// boxes clamped to the canvas. Fails with "InsightFace detector output
/// shape mismatch at stride {s}: scores={n}, boxes={m}" or "InsightFace
/// detector landmark output shape mismatch at stride {s}: {n}".
std::expected<std::vector<FaceCandidate>, std::string> decode_face_candidates(
    const DetectorOutputs& outputs, float canvas_scale, float working_scale);

/// Overlap of two boxes with inclusive pixel edges:
/// intersection / max(union, 1e-6).
float face_overlap(const FaceBox& a, const FaceBox& b);

/// Sorts by score (stable, highest first) and keeps each candidate whose
/// overlap with every kept one is at most 0.4.
std::vector<FaceCandidate> suppress_overlapping_faces(std::vector<FaceCandidate> candidates);

}  // namespace vorpix
