/*
 * Turns one photo's working image into scored face candidates, and opens the three model sessions
 * that the face analysis uses. detect_faces runs the whole path: detector_input lays the image on
 * a square canvas and makes a tensor of it, the session yields flat float arrays,
 * decode_face_candidates turns those into boxes and key points, and suppress_overlapping_faces
 * thins the result. Coordinates pass through three spaces, canvas, working image and photo; the
 * first step down divides by the canvas scale, the second by the working scale. Failures travel as
 * error strings in std::expected, and OpenCV exceptions from the resize are converted to that
 * form.
 */
#include "backend/expert_vision/face_detection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "backend/expert_vision/model_files.h"
#include "backend/expert_vision/opencv_internal.h"
#include "backend/expert_vision/session_internal.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

namespace evi = expert_vision_internal;

// Each stride has to divide the canvas side evenly: 640 gives 80, 40 and 20 cells per row, hence
// 12800, 3200 and 800 anchors at two per cell.
constexpr int kCanvas = 640;
constexpr int kStrides[3] = {8, 16, 32};
constexpr float kScoreThreshold = 0.5f;
constexpr float kOverlapThreshold = 0.4f;

// Truncation toward zero into a signed 32-bit integer, saturating.
float truncate_i32(float v) {
  // Clamping would let a NaN through, and converting it to an integer is undefined.
  if (std::isnan(v)) return 0.0f;
  constexpr float lo = static_cast<float>(std::numeric_limits<std::int32_t>::min());
  // The integer maximum itself rounds up to 2^31 as a float, which would no longer fit on the way
  // back.
  constexpr float hi = 2147483520.0f;  // the largest float below 2^31
  return static_cast<float>(static_cast<std::int32_t>(std::clamp(v, lo, hi)));
}

}  // namespace

std::expected<InsightFaceModels, std::string> load_insightface_models(
    const std::filesystem::path& component_dir) {
  // All three files are looked up before the first session opens, so a missing landmark file is
  // reported without loading the detector first.
  for (auto file : {kFaceDetectorFile, kFaceRecognizerFile, kFaceLandmarkFile}) {
    const auto path = component_dir / file;
    if (!model_file_present(path)) {
      return std::unexpected("Expert 组件缺少 InsightFace ONNX 文件: " + path.string());
    }
  }
  VORPIX_ASSIGN_OR_RETURN(
      auto detector, open_model_session(component_dir / kFaceDetectorFile, "InsightFace detector"));
  VORPIX_ASSIGN_OR_RETURN(auto recognizer, open_model_session(component_dir / kFaceRecognizerFile,
                                                              "InsightFace recognizer"));
  VORPIX_ASSIGN_OR_RETURN(
      auto landmark, open_model_session(component_dir / kFaceLandmarkFile, "InsightFace landmark"));
  return InsightFaceModels{std::move(detector), std::move(recognizer), std::move(landmark)};
}

std::expected<FloatTensor, std::string> rgb_to_nchw_input(const DecodedImage& image, float mean,
                                                          float std) {
  // The limit applies to the magnitude, so a negative divisor is accepted.
  if (std::fabs(std) < 1e-8f) {
    return std::unexpected(std::string("InsightFace std must not be zero"));
  }
  // Widening the width first keeps the product out of 32-bit arithmetic where size_t is 64 bits
  // wide.
  const std::size_t plane = std::size_t{image.width} * image.height;
  // The loop below reads three bytes per pixel without further checks and relies on this exact
  // size.
  if (image.pixels.size() != plane * 3) {
    return std::unexpected(
        fmt::format("create InsightFace RGB NCHW input failed: {} x {} image holds {} bytes",
                    image.width, image.height, image.pixels.size()));
  }
  FloatTensor t{{1, 3, image.height, image.width}, std::vector<float>(plane * 3)};
  const std::uint8_t* px = image.pixels.data();
  // One buffer holds the planes back to back: for a 2 x 1 image red takes values 0 and 1, green 2
  // and 3, blue 4 and 5.
  float* r = t.values.data();
  float* g = r + plane;
  float* b = g + plane;
  for (std::size_t i = 0; i < plane; ++i) {
    r[i] = (static_cast<float>(px[i * 3]) - mean) / std;
    g[i] = (static_cast<float>(px[i * 3 + 1]) - mean) / std;
    b[i] = (static_cast<float>(px[i * 3 + 2]) - mean) / std;
  }
  return t;
}

DetectorCanvas detector_canvas(std::uint32_t width, std::uint32_t height) {
  // A zero side counts as 1, which keeps both divisions below defined.
  const float w = static_cast<float>(std::max(width, 1u));
  const float h = static_cast<float>(std::max(height, 1u));
  const float r = h / w;
  DetectorCanvas c;
  if (r > 1.0f) {
    c.content_height = kCanvas;
    // For 1 x 1024 the ratio is 1024 and 640 / 1024 = 0.625 would truncate to 0, a width no resize
    // accepts; the floor makes it 1.
    c.content_width = static_cast<std::uint32_t>(std::max(static_cast<float>(kCanvas) / r, 1.0f));
  } else {
    c.content_width = kCanvas;
    c.content_height = static_cast<std::uint32_t>(std::max(static_cast<float>(kCanvas) * r, 1.0f));
  }
  // Taken from the truncated height, and used for both axes when decoding. 1024 x 682 gives 426
  // rows and a scale of 426 / 682, about 0.6246.
  c.scale = static_cast<float>(c.content_height) / h;
  return c;
}

std::expected<std::vector<FaceCandidate>, std::string> decode_face_candidates(
    const DetectorOutputs& outputs, float canvas_scale, float working_scale) {
  std::vector<FaceCandidate> found;
  for (std::size_t k = 0; k < 3; ++k) {
    const int stride = kStrides[k];
    const std::size_t cells = kCanvas / stride;
    const std::size_t anchors = 2 * cells * cells;
    const auto scores = outputs.scores[k];
    const auto boxes = outputs.boxes[k];
    // Only short arrays fail; values past the last anchor are left unread.
    if (scores.size() < anchors || boxes.size() < 4 * anchors) {
      return std::unexpected(fmt::format(
          "InsightFace detector output shape mismatch at stride {}: scores={}, boxes={}", stride,
          scores.size(), boxes.size()));
    }
    std::span<const float> kps;
    if (outputs.keypoints) {
      kps = (*outputs.keypoints)[k];
      // Ten values per anchor: five x, y pairs.
      if (kps.size() < 10 * anchors) {
        return std::unexpected(
            fmt::format("InsightFace detector landmark output shape mismatch at stride {}: {}",
                        stride, kps.size()));
      }
    }
    const float s = static_cast<float>(stride);
    for (std::size_t a = 0; a < anchors; ++a) {
      const float score = scores[a];
      // A score that is not a number is no detection (and could not be sorted).
      if (!(score >= kScoreThreshold)) continue;
      // The two anchors of a cell are neighbours in the arrays, and cells run row by row. At
      // stride 32, anchor 214 is cell 107, so column 7, row 5, with its reference point at (224,
      // 160).
      const std::size_t cell = a / 2;
      const float cx = static_cast<float>(cell % cells) * s;
      const float cy = static_cast<float>(cell / cells) * s;
      const float* d = boxes.data() + 4 * a;
      // The four distances run left, top, right, bottom from the reference point, in units of the
      // stride.
      const float canvas_box[4] = {cx - d[0] * s, cy - d[1] * s, cx + d[2] * s, cy + d[3] * s};
      FaceCandidate c;
      c.score = score;
      for (std::size_t i = 0; i < 4; ++i) {
        c.working_bbox[i] =
            std::clamp(canvas_box[i], 0.0f, static_cast<float>(kCanvas)) / canvas_scale;
        // Truncation happens in working pixels, before the photo scale: 12.8 becomes 12, and at
        // working scale 0.8 the photo value is 15.
        c.bbox[i] = truncate_i32(c.working_bbox[i]) / working_scale;
      }
      if (outputs.keypoints) {
        std::array<FacePoint, 5> work{};
        std::array<FacePoint, 5> photo{};
        for (std::size_t p = 0; p < 5; ++p) {
          // Key points are neither clamped nor truncated, unlike the box, so they may lie outside
          // the image.
          work[p].x = (kps[10 * a + 2 * p] * s + cx) / canvas_scale;
          work[p].y = (kps[10 * a + 2 * p + 1] * s + cy) / canvas_scale;
          photo[p] = {work[p].x / working_scale, work[p].y / working_scale};
        }
        c.working_landmarks = work;
        c.landmarks = photo;
      }
      found.push_back(c);
    }
  }
  return found;
}

float face_overlap(const FaceBox& a, const FaceBox& b) {
  // Inclusive edges make a box from 0 to 9 ten pixels wide. The floor at 0 matters for boxes apart
  // on both axes, where two negative extents would multiply to a positive area.
  const float iw = std::max(std::min(a[2], b[2]) - std::max(a[0], b[0]) + 1.0f, 0.0f);
  const float ih = std::max(std::min(a[3], b[3]) - std::max(a[1], b[1]) + 1.0f, 0.0f);
  const float inter = iw * ih;
  const auto area = [](const FaceBox& x) {
    return std::max(x[2] - x[0] + 1.0f, 0.0f) * std::max(x[3] - x[1] + 1.0f, 0.0f);
  };
  return inter / std::max(area(a) + area(b) - inter, 1e-6f);
}

std::vector<FaceCandidate> suppress_overlapping_faces(std::vector<FaceCandidate> candidates) {
  // The comparison is a valid ordering only without NaN scores, which decode_face_candidates has
  // filtered out.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const FaceCandidate& a, const FaceCandidate& b) { return a.score > b.score; });
  std::vector<FaceCandidate> kept;
  std::vector<FaceCandidate> rest = std::move(candidates);
  while (!rest.empty()) {
    kept.push_back(rest.front());
    const FaceBox& top = kept.back().bbox;
    std::vector<FaceCandidate> survivors;
    // Starting at 1 removes the kept front each round, so the loop ends. Losers vanish at once and
    // cannot suppress anything later.
    for (std::size_t i = 1; i < rest.size(); ++i) {
      // "At most 0.4" is written so that an overlap that is not a number drops.
      if (face_overlap(top, rest[i].bbox) <= kOverlapThreshold) survivors.push_back(rest[i]);
    }
    rest = std::move(survivors);
  }
  return kept;
}

std::expected<DetectorInput, std::string> detector_input(const DecodedImage& image) {
  VORPIX_ASSIGN_OR_RETURN(auto mat, evi::rgb_to_mat(image));
  const DetectorCanvas layout = detector_canvas(image.width, image.height);
  cv::Mat content;
  try {
    cv::resize(
        mat, content,
        cv::Size(static_cast<int>(layout.content_width), static_cast<int>(layout.content_height)),
        0, 0, cv::INTER_LINEAR);
  } catch (const cv::Exception& e) {
    return std::unexpected("InsightFace OpenCV detector resize failed: " +
                           evi::opencv_error_text(e));
  }
  DecodedImage canvas{kCanvas, kCanvas, std::vector<std::uint8_t>(kCanvas * kCanvas * 3, 0)};
  if (!content.isContinuous() || content.type() != CV_8UC3) {
    return std::unexpected("read InsightFace OpenCV pixel failed: " +
                           evi::opencv_error_text("unexpected resized matrix layout",
                                                  cv::Error::StsUnsupportedFormat));
  }
  for (int row = 0; row < content.rows; ++row) {
    // A canvas row is 1920 bytes. Content 320 pixels wide fills the first 960 and leaves the rest
    // black.
    std::memcpy(canvas.pixels.data() + std::size_t(row) * kCanvas * 3, content.ptr(row),
                std::size_t(content.cols) * 3);
  }

  VORPIX_ASSIGN_OR_RETURN(auto tensor, rgb_to_nchw_input(canvas, 127.5f, 128.0f));
  return DetectorInput{std::move(tensor), layout};
}

std::expected<FaceDetection, std::string> detect_faces(const InsightFaceModels& models,
                                                       const WorkingImage& working) {
  // Must come before the layout step, which would treat a zero side as 1.
  if (working.photo().width == 0 || working.photo().height == 0) {
    return std::unexpected(std::string("InsightFace detector input size is invalid"));
  }
  VORPIX_ASSIGN_OR_RETURN(auto input, detector_input(working.image()));
  VORPIX_ASSIGN_OR_RETURN(auto outputs,
                          evi::run_session(models.detector, input.tensor, std::nullopt,
                                           {"create InsightFace detector input failed: ",
                                            "run InsightFace detector failed: "}));
  if (outputs.size() < 6) {
    return std::unexpected(
        fmt::format("InsightFace detector output count is invalid: {}", outputs.size()));
  }
  // With 7 or 8 outputs the key points would be incomplete, so just the first six are read; beyond
  // nine the extras are ignored.
  const std::size_t used = outputs.size() >= 9 ? 9 : 6;
  // The spans own nothing, so outputs has to stay alive until decoding is done.
  std::array<std::span<const float>, 9> flat{};
  for (std::size_t i = 0; i < used; ++i) {
    VORPIX_ASSIGN_OR_RETURN(flat[i], evi::float_values(outputs[i]),
                            fmt::format("read InsightFace detector output {} failed: {}", i, _));
  }
  DetectorOutputs decoded{{flat[0], flat[1], flat[2]}, {flat[3], flat[4], flat[5]}, std::nullopt};
  if (used == 9) decoded.keypoints = std::array{flat[6], flat[7], flat[8]};
  // Both scales are plain floats, so swapping them would compile: canvas first, then working.
  VORPIX_ASSIGN_OR_RETURN(auto candidates,
                          decode_face_candidates(decoded, input.canvas.scale, working.scale()));
  return FaceDetection{working.scale(), suppress_overlapping_faces(std::move(candidates))};
}

}  // namespace vorpix
