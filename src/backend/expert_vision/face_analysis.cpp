/*
 * Turns detector candidates into embeddings and 68-point landmarks, then measures the faces for a
 * summary. Two pixel spaces meet here: both model crops are cut from the working image with
 * working coordinates, while everything stored in a DetectedFace is in photo pixels. score_faces
 * depends on that, because it cuts its regions from the full photo. The first half passes on the
 * first error it meets; the scoring half has no error path and drops faces or leaves values empty
 * instead.
 */
#include "backend/expert_vision/face_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "backend/expert_vision/dinov2.h"
#include "backend/expert_vision/face_alignment.h"
#include "backend/expert_vision/model_session.h"
#include "backend/expert_vision/session_internal.h"
#include "backend/imaging/gray.h"
#include "backend/imaging/resample.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

namespace evi = expert_vision_internal;

constexpr std::size_t kMinEmbedding = 128;

// Runs one of the face models on a crop and answers the values of its first
// output; \p what names the model in the texts ("recognizer", "landmark") and
// \p read_text prefixes an unreadable output.
std::expected<std::vector<float>, std::string> run_face_model(const ModelSession& session,
                                                              FloatTensor input,
                                                              const std::string& what,
                                                              const std::string& read_text) {
  VORPIX_ASSIGN_OR_RETURN(
      auto outputs, evi::run_session(session, input, std::nullopt,
                                     {fmt::format("create InsightFace {} input failed: ", what),
                                      fmt::format("run InsightFace {} failed: ", what)}));
  // Guards the front() call below, which is undefined on an empty list.
  if (outputs.empty()) {
    return std::unexpected(fmt::format("InsightFace {} produced no outputs", what));
  }
  VORPIX_ASSIGN_OR_RETURN(auto values, evi::float_values(outputs.front()), read_text + _);
  // The caller gets a vector of its own, since outputs ends with this call.
  return std::vector<float>(values.begin(), values.end());
}

// Whole pixel from 0 to hi: with hi 200, 10.7 gives 10, -20 gives 0 and 320 gives 200. NaN has to
// go first, as it fails both comparisons and would reach the cast. Comparing as float also covers
// hi = INT32_MAX, which rounds up to 2^31, so whatever reaches the cast fits.
std::int32_t truncate_clamped(float v, std::int32_t hi) {
  if (std::isnan(v)) return 0;
  const float t = std::trunc(v);
  if (t <= 0.0f) return 0;
  if (t >= static_cast<float>(hi)) return hi;
  return static_cast<std::int32_t>(t);
}

double distance(const FacePoint& a, const FacePoint& b) {
  // Widening before the subtraction keeps float rounding out of the small gaps between eyelid
  // points.
  const double dx = double(a.x) - double(b.x);
  const double dy = double(a.y) - double(b.y);
  return std::sqrt(dx * dx + dy * dy);
}

// (|p1 − p5| + |p2 − p4|) / (2 |p0 − p3|) of the six points of one eye.
double eye_ratio(std::span<const FacePoint> p, std::size_t first) {
  const double k = distance(p[first], p[first + 3]);
  // Coinciding corners would divide by zero. For a normal eye with corners 20 apart and both gaps
  // 6, the result is (6 + 6) / 40 = 0.3.
  if (k < 1e-6) return 0.0;
  return (distance(p[first + 1], p[first + 5]) + distance(p[first + 2], p[first + 4])) / (2.0 * k);
}

}  // namespace

std::expected<LandmarkCrop, std::string> landmark_crop(const FaceBox& b) {
  // The floor of 1 keeps the division below defined for empty or inverted boxes, and so limits the
  // scale to 128.
  const float w = std::max(b[2] - b[0], 1.0f);
  const float h = std::max(b[3] - b[1], 1.0f);
  // Box (100, 200, 164, 232) is 64 x 32, so s = 192 / 96 = 2. Its centre (132, 216) must land on
  // (96, 96), which gives tx = -168 and ty = -336.
  const float s = 192.0f / (std::max(w, h) * 1.5f);
  const float cx = (b[0] + b[2]) * 0.5f;
  const float cy = (b[1] + b[3]) * 0.5f;
  // Reached when the longer side exceeds about 1.28 million pixels. It also protects
  // decode_landmarks_68, which divides by the squared scale.
  if (s * s < 1e-8f) return std::unexpected(std::string("face alignment transform is singular"));
  return LandmarkCrop{s, 96.0f - cx * s, 96.0f - cy * s};
}

std::optional<std::vector<FacePoint>> decode_landmarks_68(std::span<const float> v,
                                                          const LandmarkCrop& crop,
                                                          float working_scale) {
  std::size_t first = 0;
  std::size_t step = 0;
  if (v.size() >= 3000) {
    step = 3;
    // Skips to the last 68 triples: 3309 values are 1103 triples, so reading starts at value 3105.
    first = (v.size() / 3 - 68) * 3;
  } else if (v.size() >= 136) {
    step = 2;
  } else {
    return std::nullopt;
  }
  const double s = crop.scale;
  // Equal to 1 / s, written as the inverse of a matrix with s on its diagonal and determinant s ·
  // s. The scale must not be zero.
  const double inv = s / (s * s);
  std::vector<FacePoint> points(68);
  for (std::size_t i = 0; i < 68; ++i) {
    // Maps -1..1 onto 0..192, the side of the crop.
    const float x = (v[first + i * step] + 1.0f) * 96.0f;
    const float y = (v[first + i * step + 1] + 1.0f) * 96.0f;
    // Undoes the crop, x = (crop x - tx) / s; the division by working_scale then leads to photo
    // pixels. With s = 2, tx = 10 and working scale 0.5, a value of 0 becomes 96, then 43, then
    // 86.
    const double px = double(x) * inv - double(crop.tx) * inv;
    const double py = double(y) * inv - double(crop.ty) * inv;
    points[i] = {static_cast<float>(px) / working_scale, static_cast<float>(py) / working_scale};
  }
  return points;
}

std::expected<FaceAnalysis, std::string> detect_and_embed_faces(const InsightFaceModels& models,
                                                                const WorkingImage& working) {
  VORPIX_ASSIGN_OR_RETURN(auto detection, detect_faces(models, working));
  const DecodedImage& image = working.image();
  FaceAnalysis faces;
  for (const FaceCandidate& c : detection.candidates) {
    // Both sets of key points are needed: the photo ones are stored in the result, the working
    // ones drive the alignment.
    if (!c.landmarks) {
      return std::unexpected(std::string("InsightFace detector did not return 5-point landmarks"));
    }
    if (!c.working_landmarks) {
      return std::unexpected(
          std::string("InsightFace detector did not return pre-resized 5-point landmarks"));
    }
    // image is the working image, so the photo-pixel landmarks would align the wrong place
    // whenever the photo was reduced.
    VORPIX_ASSIGN_OR_RETURN(auto alignment, estimate_face_alignment(*c.working_landmarks));
    VORPIX_ASSIGN_OR_RETURN(auto aligned, align_face(image, 112, alignment));
    // The recognizer takes (byte - 127.5) / 127.5, that is -1 to 1, whereas the landmark model
    // further down takes plain byte values.
    VORPIX_ASSIGN_OR_RETURN(auto rec_input, rgb_to_nchw_input(aligned, 127.5f, 127.5f));
    VORPIX_ASSIGN_OR_RETURN(auto raw,
                            run_face_model(models.recognizer, std::move(rec_input), "recognizer",
                                           "read InsightFace embedding failed: "));
    // Checked before normalising, so a short output is reported by its length.
    if (raw.size() < kMinEmbedding) {
      return std::unexpected(
          fmt::format("InsightFace embedding dimension is invalid: {}", raw.size()));
    }
    VORPIX_ASSIGN_OR_RETURN(auto embedding, unit_length(raw));

    VORPIX_ASSIGN_OR_RETURN(auto crop, landmark_crop(c.working_bbox));
    // Scale and shift only: the landmark crop stays upright, unlike the recognizer's, which is
    // rotated to the template.
    const AlignmentMatrix m{crop.scale, 0.0, crop.tx, 0.0, crop.scale, crop.ty};
    VORPIX_ASSIGN_OR_RETURN(auto square, align_face(image, 192, m));
    VORPIX_ASSIGN_OR_RETURN(auto lmk_input, rgb_to_nchw_input(square, 0.0f, 1.0f));
    VORPIX_ASSIGN_OR_RETURN(auto lmk,
                            run_face_model(models.landmark, std::move(lmk_input), "landmark",
                                           "read InsightFace landmark output failed: "));

    DetectedFace face;
    face.embedding = std::move(embedding);
    face.landmarks = *c.landmarks;
    // Must get the same crop the square was cut with, or the points land elsewhere. Too few values
    // leave the field empty and do not fail the photo, unlike a short embedding.
    face.landmarks_68 = decode_landmarks_68(lmk, crop, detection.working_scale);
    face.bbox = c.bbox;
    face.det_score = c.score;
    faces.push_back(std::move(face));
  }
  return faces;
}

double face_region_sharpness(const GrayImage& g) {
  // Smaller regions have no inner pixel, and the means below would divide by zero.
  if (g.width < 3 || g.height < 3) return 0.0;
  const std::size_t w = g.width;
  std::vector<double> lap;
  lap.reserve((g.width - 2) * std::size_t{g.height - 2});
  for (std::size_t y = 1; y + 1 < g.height; ++y) {
    const std::uint8_t* row = g.pixels.data() + y * w;
    for (std::size_t x = 1; x + 1 < w; ++x) {
      // The loops leave out the outermost rows and columns, so the four neighbours lie inside the
      // image. A 4 x 3 region that is black but for a 10 at (1, 1) gives -40 and 10, mean -15,
      // variance 625.
      lap.push_back(double(row[x - w]) + double(row[x + w]) + double(row[x - 1]) +
                    double(row[x + 1]) - 4.0 * double(row[x]));
    }
  }
  double mean = 0.0;
  for (double v : lap) mean += v;
  mean /= static_cast<double>(lap.size());
  double var = 0.0;
  for (double v : lap) var += (v - mean) * (v - mean);
  var /= static_cast<double>(lap.size());
  return std::round(var * 1000.0) / 1000.0;
}

std::optional<double> eye_openness(std::span<const FacePoint> p) {
  // Index 47 is the last one read.
  if (p.size() < 48) return std::nullopt;
  const double ratio = (eye_ratio(p, 36) + eye_ratio(p, 42)) * 0.5;
  // Written as a negation so that NaN is refused too. The test precedes the rounding, so a ratio
  // just above 0.55 cannot be rounded back into range.
  if (!(ratio <= 0.55)) return std::nullopt;
  return std::round(ratio * 10000.0) / 10000.0;
}

FaceSummary score_faces(std::span<const DetectedFace> faces, const DecodedImage& photo) {
  // Limits the unsigned size first, as a larger value would turn negative in the cast.
  const std::int32_t pw =
      static_cast<std::int32_t>(std::min<std::uint32_t>(photo.width, INT32_MAX));
  const std::int32_t ph =
      static_cast<std::int32_t>(std::min<std::uint32_t>(photo.height, INT32_MAX));
  FaceSummary summary;
  for (const DetectedFace& face : faces) {
    const std::int32_t left = truncate_clamped(face.bbox[0], pw);
    const std::int32_t top = truncate_clamped(face.bbox[1], ph);
    const std::int32_t right = truncate_clamped(face.bbox[2], pw);
    const std::int32_t bottom = truncate_clamped(face.bbox[3], ph);
    // A box wholly beyond the right edge has both sides clamped to the photo width and ends here,
    // which also keeps the unsigned widths below from wrapping.
    if (right <= left || bottom <= top) continue;
    const std::uint32_t cw = static_cast<std::uint32_t>(right - left);
    const std::uint32_t ch = static_cast<std::uint32_t>(bottom - top);

    DecodedImage rgb{cw, ch, std::vector<std::uint8_t>(std::size_t{cw} * ch * 3)};
    for (std::uint32_t y = 0; y < ch; ++y) {
      const std::uint8_t* src =
          photo.pixels.data() + ((std::size_t(top) + y) * photo.width + std::size_t(left)) * 3;
      // Copies one row at a time, because a row of the crop is shorter than a row of the photo.
      // photo.pixels must hold width · height · 3 bytes.
      std::copy(src, src + std::size_t{cw} * 3, rgb.pixels.data() + std::size_t{y} * cw * 3);
    }
    GrayImage region = rgb_to_gray8(rgb);
    // Large faces are measured at reduced size, so their sharpness is not that of the full-size
    // pixels; a region of exactly 256 x 256 stays as it is.
    if (std::max(cw, ch) > 256) region = shrink_gray_to_fit(region, 256, 256);

    FaceDetail d;
    d.bbox = {left, top, right, bottom};
    d.sharpness = face_region_sharpness(region);
    if (face.landmarks_68) d.eye_score = eye_openness(*face.landmarks_68);
    d.det_score = static_cast<double>(face.det_score);
    const double area = double(cw) * double(ch) /
                        (double(std::max(photo.width, 1u)) * double(std::max(photo.height, 1u)));
    // The primary face is chosen by this rounded value, so areas that differ only beyond the fifth
    // decimal count as equal.
    d.area_ratio = std::round(area * 100000.0) / 100000.0;
    summary.faces_detail.push_back(d);
  }
  // Returning here also keeps front() below off an empty vector.
  if (summary.faces_detail.empty()) {
    summary.face_count = faces.size();
    return summary;
  }
  summary.face_count = summary.faces_detail.size();
  // Points into faces_detail, so nothing may be added to that vector from here on.
  const FaceDetail* primary = &summary.faces_detail.front();
  for (const FaceDetail& d : summary.faces_detail) {
    // With >= the later of two equally large faces wins.
    if (d.area_ratio >= primary->area_ratio) primary = &d;
  }
  summary.face_sharpness = primary->sharpness;
  summary.eyes_open_score = primary->eye_score;
  summary.face_area_ratio = primary->area_ratio;
  summary.det_score = primary->det_score;
  const double w = photo.width, h = photo.height;
  // 0.8 % of the shorter side, but at least 2 pixels: 200 x 100 gives 2, a shorter side of 1000
  // gives 8.
  const double m = std::max(std::min(w, h) * 0.008, 2.0);
  // The right and bottom edges are exclusive. In a photo 200 wide with margin 2, a box ending at
  // 198 counts as clipped and one ending at 197 does not.
  summary.face_clipped = primary->bbox[0] <= m || primary->bbox[2] >= w - m ||
                         primary->bbox[1] <= m || primary->bbox[3] >= h - m;
  return summary;
}

}  // namespace vorpix
