#include "backend/expert_vision/face_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backend/expert_vision/face_alignment.h"
#include "backend/expert_vision/model_files.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

using testing::TempDir;

DecodedImage black(std::uint32_t w, std::uint32_t h) {
  return testing::uniform_image(w, h, 0);
}

void fill(DecodedImage& img, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
          std::uint8_t v) {
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      for (int c = 0; c < 3; ++c) img.pixels[(std::size_t{y} * img.width + x) * 3 + c] = v;
    }
  }
}

TEST(FaceLandmarks, OutputLengthsDecideTheLayout) {
  // Crop scale 2 with translation (10, -20); working scale 0.5. A value v
  // lies at (v + 1) · 96 in the crop, i.e. ((v + 1) · 96 − t) / 2 in the
  // working image and twice that in the photo.
  const LandmarkCrop crop{2.0f, 10.0f, -20.0f};
  auto photo_x = [](float v) { return ((v + 1.0f) * 96.0f - 10.0f) / 2.0f / 0.5f; };
  auto photo_y = [](float v) { return ((v + 1.0f) * 96.0f + 20.0f) / 2.0f / 0.5f; };

  std::vector<float> triples(3309, 9.0f);  // 1103 triples; the last 68 are used
  const std::size_t first = (1103 - 68) * 3;
  triples[first] = -0.5f;
  triples[first + 1] = 0.25f;
  triples[3309 - 3] = 1.0f;
  triples[3309 - 2] = -1.0f;
  auto a = decode_landmarks_68(triples, crop, 0.5f);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 68u);
  EXPECT_FLOAT_EQ((*a)[0].x, photo_x(-0.5f));
  EXPECT_FLOAT_EQ((*a)[0].y, photo_y(0.25f));
  EXPECT_FLOAT_EQ((*a)[67].x, photo_x(1.0f));
  EXPECT_FLOAT_EQ((*a)[67].y, photo_y(-1.0f));

  std::vector<float> pairs(136, 9.0f);
  pairs[0] = 0.0f;
  pairs[1] = 0.5f;
  auto b = decode_landmarks_68(pairs, crop, 0.5f);
  ASSERT_TRUE(b);
  EXPECT_FLOAT_EQ((*b)[0].x, photo_x(0.0f));
  EXPECT_FLOAT_EQ((*b)[0].y, photo_y(0.5f));
  EXPECT_FLOAT_EQ((*b)[67].x, photo_x(9.0f));
  EXPECT_TRUE(decode_landmarks_68(std::vector<float>(2999, 0.0f), crop, 1.0f))
      << "pairs below 3000";
  EXPECT_FALSE(decode_landmarks_68(std::vector<float>(135, 0.0f), crop, 1.0f));

  // The landmark crop: the box enlarged 1.5 times fills 192 pixels.
  auto c = landmark_crop({100, 200, 164, 232});
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(c->scale, 2.0f);
  EXPECT_FLOAT_EQ(c->tx, 96.0f - 132.0f * 2.0f);
  EXPECT_FLOAT_EQ(c->ty, 96.0f - 216.0f * 2.0f);
  EXPECT_EQ(landmark_crop({0, 0, 3e6f, 3e6f}).error(), "face alignment transform is singular");
}

// Eye points 36-47 for two eyes with corners 20 apart and both vertical
// gaps \p gap: ratio gap / 20.
std::vector<FacePoint> eyes(float gap, float corner = 20.0f) {
  std::vector<FacePoint> p(68, {0, 0});
  for (std::size_t base : {36u, 42u}) {
    const float x0 = base == 36 ? 0.0f : 100.0f;
    p[base] = {x0, 50};
    p[base + 3] = {x0 + corner, 50};
    p[base + 1] = {x0 + 5, 50 - gap / 2};
    p[base + 5] = {x0 + 5, 50 + gap / 2};
    p[base + 2] = {x0 + 15, 50 - gap / 2};
    p[base + 4] = {x0 + 15, 50 + gap / 2};
  }
  return p;
}

TEST(FaceScoring, EyeOpennessTable) {
  struct Case {
    const char* name;
    std::vector<FacePoint> points;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"open", eyes(6.0f), 0.3},
      {"exactly 0.55", eyes(11.0f), 0.55},
      {"0.5501", eyes(11.002f), std::nullopt},
      {"closed", eyes(2.0f), 0.1},
      {"corners coincide", eyes(6.0f, 0.0f), 0.0},
      {"too few points", std::vector<FacePoint>(47), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(eye_openness(c.points), c.expected) << c.name;
}

TEST(FaceScoring, SharpnessOfTheFaceRegion) {
  GrayImage g{4, 3, std::vector<std::uint8_t>(12, 0)};
  g.pixels[5] = 10;  // (1, 1): Laplacian -40 there and 10 at (2, 1): variance 625
  EXPECT_EQ(face_region_sharpness(g), 625.0);
  EXPECT_EQ(face_region_sharpness(GrayImage{2, 9, std::vector<std::uint8_t>(18, 7)}), 0.0);
  EXPECT_EQ(face_region_sharpness(GrayImage{5, 5, std::vector<std::uint8_t>(25, 90)}), 0.0);
}

DetectedFace face_at(float x1, float y1, float x2, float y2, float score = 0.9f) {
  DetectedFace f;
  f.bbox = {x1, y1, x2, y2};
  f.det_score = score;
  return f;
}

TEST(FaceScoring, SummaryTable) {
  const DecodedImage photo = black(200, 100);
  // No faces at all.
  FaceSummary none = score_faces({}, photo);
  EXPECT_EQ(none.face_count, 0u);
  EXPECT_FALSE(none.face_clipped || none.face_sharpness || none.det_score || none.face_area_ratio);
  EXPECT_TRUE(none.faces_detail.empty());

  // One face wholly beyond the right edge: counted, not measured.
  std::vector<DetectedFace> outside = {face_at(250, 10, 280, 40)};
  FaceSummary beyond = score_faces(outside, photo);
  EXPECT_EQ(beyond.face_count, 1u);
  EXPECT_TRUE(beyond.faces_detail.empty());
  EXPECT_FALSE(beyond.face_sharpness || beyond.face_clipped);

  // Three faces, one empty after clipping; two of equal area: the later one
  // is primary.
  std::vector<DetectedFace> three = {face_at(10.7f, 20.2f, 30.9f, 40.5f, 0.8f),
                                     face_at(300, 0, 320, 20), face_at(100, 30, 120, 50, 0.6f)};
  three[1].landmarks_68 = eyes(6.0f);
  three[2].landmarks_68 = eyes(12.0f);  // 0.6: no eye score
  FaceSummary s = score_faces(three, photo);
  EXPECT_EQ(s.face_count, 2u);
  ASSERT_EQ(s.faces_detail.size(), 2u);
  EXPECT_EQ(s.faces_detail[0].bbox, (std::array<std::int32_t, 4>{10, 20, 30, 40}))
      << "whole pixels although the box has fractions";
  EXPECT_EQ(s.faces_detail[0].area_ratio, 0.02);
  EXPECT_EQ(s.faces_detail[1].bbox, (std::array<std::int32_t, 4>{100, 30, 120, 50}));
  EXPECT_EQ(s.det_score, double(0.6f)) << "widened, not rounded";
  EXPECT_FALSE(s.eyes_open_score);
  EXPECT_EQ(s.face_area_ratio, 0.02);
  EXPECT_EQ(s.face_sharpness, 0.0) << "a uniform region";
  EXPECT_FALSE(s.face_clipped);

  struct Clip {
    const char* name;
    DetectedFace face;
    bool clipped;
  };
  // Margin max(min(200, 100) · 0.008, 2) = 2.
  const Clip clips[] = {{"touches the left edge", face_at(0, 30, 20, 50), true},
                        {"within 2 of the right edge", face_at(170, 30, 198, 50), true},
                        {"3 from the right edge", face_at(170, 30, 197, 50), false},
                        {"top at 2", face_at(50, 2, 70, 22), true},
                        {"negative box clipped to 0", face_at(-20, 30, 20, 50), true}};
  for (const auto& c : clips) {
    std::vector<DetectedFace> one = {c.face};
    EXPECT_EQ(score_faces(one, photo).face_clipped, c.clipped) << c.name;
  }
}

TEST(FaceScoring, LargeRegionsAreReducedBeforeTheLaplacian) {
  // A one-pixel checkerboard: every inner Laplacian is ±1020, variance
  // 1040400, as long as the region is measured at its own size.
  auto checker = [](std::uint32_t w, std::uint32_t h) {
    DecodedImage img = black(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        if ((x + y) % 2 == 0) fill(img, x, y, x + 1, y + 1, 255);
    return img;
  };
  std::vector<DetectedFace> at256 = {face_at(0, 0, 256, 256)};
  EXPECT_EQ(score_faces(at256, checker(256, 256)).face_sharpness, 1040400.0);
  std::vector<DetectedFace> at300 = {face_at(0, 0, 300, 120)};
  const auto reduced = score_faces(at300, checker(300, 120)).face_sharpness;
  ASSERT_TRUE(reduced);
  EXPECT_LT(*reduced, 1040400.0 * 0.9) << "300 x 120 is resampled to 256 x 102 first";
}

// ---- End to end through the stand-in models --------------------------------

class FaceModels : public ::testing::Test {
 protected:
  void SetUp() override { testing::copy_component(dir_.path(), "expert"); }
  std::expected<InsightFaceModels, std::string> load() {
    return load_insightface_models(dir_.path());
  }
  void variant(const char* relative, const char* name) {
    testing::use_variant(dir_.path(), relative, name);
  }
  // A 640 x 640 photo (the canvas itself) with a white cell at canvas cell
  // (row 5, column 7) of stride 32: the stand-in detector's one face.
  static DecodedImage one_face() {
    DecodedImage img = black(640, 640);
    fill(img, 224, 160, 256, 192, 255);
    return img;
  }
  TempDir dir_;
};

TEST_F(FaceModels, LoadNamesTheFirstMissingFile) {
  std::filesystem::remove(dir_ / "models/insightface/w600k_r50.onnx");
  std::filesystem::remove(dir_ / "models/insightface/1k3d68.onnx");
  EXPECT_FALSE(insightface_models_present(dir_.path()));
  EXPECT_EQ(load().error(), "Expert 组件缺少 InsightFace ONNX 文件: " +
                                dir_.str("models/insightface/w600k_r50.onnx"));
  testing::copy_component(dir_.path(), "expert");
  variant("models/insightface/1k3d68.onnx", "garbage.onnx");
  auto broken = load();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("加载 InsightFace landmark ONNX 失败: ", 0), 0u) << broken.error();
}

TEST_F(FaceModels, OneWhiteCellIsOneFace) {
  auto models = load();
  ASSERT_TRUE(models) << models.error();
  const DecodedImage photo = one_face();
  WorkingImage work(photo, 1024);
  auto detection = detect_faces(*models, work);
  ASSERT_TRUE(detection) << detection.error();
  ASSERT_EQ(detection->candidates.size(), 1u) << "the cell's two anchors are one face";
  const FaceCandidate& c = detection->candidates[0];
  EXPECT_NEAR(c.score, 127.5f / 128.0f, 1e-6);
  // Centre (224, 160), one stride each way; canvas and photo are one.
  EXPECT_EQ(c.bbox, (FaceBox{192, 128, 256, 192}));
  ASSERT_TRUE(c.landmarks);
  EXPECT_FLOAT_EQ((*c.landmarks)[0].x, 224 - 0.6f * 32);
  EXPECT_FLOAT_EQ((*c.landmarks)[2].y, 160 + 0.1f * 32);

  auto faces = detect_and_embed_faces(*models, work);
  ASSERT_TRUE(faces) << faces.error();
  ASSERT_EQ(faces->size(), 1u);
  const DetectedFace& f = (*faces)[0];
  ASSERT_EQ(f.embedding.size(), 512u);
  double sq = 0;
  for (float v : f.embedding) sq += double(v) * v;
  EXPECT_NEAR(sq, 1.0, 1e-5);
  ASSERT_TRUE(f.landmarks_68);
  EXPECT_EQ(f.landmarks_68->size(), 68u);
  EXPECT_EQ(f.landmarks, *c.landmarks);

  const FaceSummary s = score_faces(*faces, photo);
  EXPECT_EQ(s.face_count, 1u);
  EXPECT_EQ(s.eyes_open_score, 0.3) << "the stand-in's eyes, through crop and inverse";
  EXPECT_EQ(s.face_area_ratio, 0.01);  // 64 x 64 of 640 x 640
  EXPECT_FALSE(s.face_clipped);
  ASSERT_TRUE(s.face_sharpness);
  EXPECT_GT(*s.face_sharpness, 0.0) << "the cell's edges lie inside the box";

  // A different face crop gives a different embedding.
  DecodedImage other = one_face();
  fill(other, 200, 140, 210, 150, 128);
  auto other_faces = detect_and_embed_faces(*models, WorkingImage(other, 1024));
  ASSERT_TRUE(other_faces) << other_faces.error();
  ASSERT_EQ(other_faces->size(), 1u);
  EXPECT_NE((*other_faces)[0].embedding, f.embedding);

  auto empty = detect_and_embed_faces(*models, WorkingImage(black(300, 200), 1024));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(detect_faces(*models, WorkingImage(DecodedImage{}, 1024)).error(),
            "InsightFace detector input size is invalid");
}

TEST_F(FaceModels, LargePhotosAreFoundInTheWorkingImage) {
  auto models = load();
  ASSERT_TRUE(models) << models.error();
  // 1280 pixels: working image 1024 (t = 0.8), canvas scale 0.625. Canvas
  // cell (5, 7) covers photo pixels 448..512 x 320..384; the white block is
  // a little larger so that resampling leaves the cell white.
  DecodedImage photo = black(1280, 1280);
  fill(photo, 440, 312, 520, 392, 255);
  WorkingImage work(photo, 1024);
  EXPECT_EQ(work.scale(), 0.8f);
  auto detection = detect_faces(*models, work);
  ASSERT_TRUE(detection) << detection.error();
  ASSERT_EQ(detection->candidates.size(), 1u);
  const FaceCandidate& c = detection->candidates[0];
  // Canvas box (192, 128, 256, 192) / 0.625 = (307.2, 204.8, 409.6, 307.2) in
  // the working image; truncated, then / 0.8 in the photo.
  EXPECT_FLOAT_EQ(c.working_bbox[0], 307.2f);
  EXPECT_EQ(c.bbox, (FaceBox{307 / 0.8f, 204 / 0.8f, 409 / 0.8f, 307 / 0.8f}));
  EXPECT_FLOAT_EQ((*c.landmarks)[0].x, (224 - 0.6f * 32) / 0.625f / 0.8f);
}

TEST_F(FaceModels, CropsOfALargePhotoAreTakenFromTheWorkingImage) {
  // The probe recognizer hands back its input (and a 1 that undoes the
  // scaling to unit length); the probe landmark model answers the red values
  // of the top row of its crop as its 68 points. A 1600 x 1200 photo has a
  // 1024 x 768 working image (t = 0.64), drawn at 0.625 on the canvas.
  variant("models/insightface/w600k_r50.onnx", "rec_probe.onnx");
  variant("models/insightface/1k3d68.onnx", "lmk_probe.onnx");
  auto models = load();
  ASSERT_TRUE(models) << models.error();

  // Texture everywhere, so that a crop taken elsewhere or at another scale
  // shows; red stays below the detector's threshold except on the face.
  DecodedImage photo = black(1600, 1200);
  for (std::uint32_t y = 0; y < 1200; ++y) {
    for (std::uint32_t x = 0; x < 1600; ++x) {
      std::uint8_t* p = &photo.pixels[(std::size_t{y} * 1600 + x) * 3];
      const bool face = x >= 550 && x < 650 && y >= 390 && y < 490;
      p[0] = face ? 255 : static_cast<std::uint8_t>((x * 5 + y * 11) % 150);
      p[1] = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
      p[2] = static_cast<std::uint8_t>((x * x + 3 * y) % 256);
    }
  }
  const WorkingImage work(photo, 1024);
  ASSERT_EQ(work.image().width, 1024u);
  ASSERT_EQ(work.scale(), 0.64f);
  auto faces = detect_and_embed_faces(*models, work);
  ASSERT_TRUE(faces) << faces.error();
  ASSERT_EQ(faces->size(), 1u);
  const DetectedFace& f = (*faces)[0];

  // The stand-in detector's face is canvas cell (row 5, column 7) of stride
  // 32: box (192, 128, 256, 192) and fixed key points around (224, 160), in
  // working pixels divided by the canvas scale 0.625.
  const float canvas = 0.625f;
  const float kps[10] = {-0.6f, -0.5f, 0.6f, -0.5f, 0.0f, 0.1f, -0.5f, 0.6f, 0.5f, 0.6f};
  std::array<FacePoint, 5> working_points;
  for (int k = 0; k < 5; ++k) {
    working_points[k] = {(kps[2 * k] * 32.0f + 224.0f) / canvas,
                         (kps[2 * k + 1] * 32.0f + 160.0f) / canvas};
  }
  const float box[4] = {192 / canvas, 128 / canvas, 256 / canvas, 192 / canvas};

  // Recognizer: the 112 crop aligned from the working key points, as
  // (byte − 127.5) / 127.5, planes R, G, B.
  auto alignment = estimate_face_alignment(working_points);
  ASSERT_TRUE(alignment) << alignment.error();
  auto aligned = align_face(work.image(), 112, *alignment);
  ASSERT_TRUE(aligned) << aligned.error();
  const std::size_t plane = 112 * 112;
  ASSERT_EQ(f.embedding.size(), 3 * plane + 1);
  const float one = f.embedding.back();
  ASSERT_GT(one, 0.0f);
  std::size_t wrong = 0, first_wrong = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < plane; ++i) {
      const double expected = (double(aligned->pixels[i * 3 + c]) - 127.5) / 127.5;
      if (std::fabs(f.embedding[c * plane + i] / one - expected) > 1e-4 && wrong++ == 0)
        first_wrong = c * plane + i;
    }
  }
  EXPECT_EQ(wrong, 0u) << "first at input value " << first_wrong;

  // Landmark model: the face box enlarged 1.5 times around its centre fills
  // 192 pixels; its input is raw bytes. Point k comes back from the crop's
  // frame ((v + 1) · 96) to working pixels and then to photo pixels.
  const float side = std::max(box[2] - box[0], box[3] - box[1]);
  const float s = 192.0f / (side * 1.5f);
  const float tx = 96.0f - (box[0] + box[2]) * 0.5f * s;
  const float ty = 96.0f - (box[1] + box[3]) * 0.5f * s;
  auto square = align_face(work.image(), 192, {s, 0.0, tx, 0.0, s, ty});
  ASSERT_TRUE(square) << square.error();
  ASSERT_TRUE(f.landmarks_68);
  ASSERT_EQ(f.landmarks_68->size(), 68u);
  auto photo_coordinate = [&](std::size_t column, float t) {
    const double v = square->pixels[column * 3];  // red, top row
    return ((v + 1.0) * 96.0 - t) / s / 0.64;
  };
  for (std::size_t k = 0; k < 68; ++k) {
    const double x = photo_coordinate(2 * k, tx);
    const double y = photo_coordinate(2 * k + 1, ty);
    EXPECT_NEAR((*f.landmarks_68)[k].x, x, 1e-5 * std::fabs(x) + 1e-3) << k;
    EXPECT_NEAR((*f.landmarks_68)[k].y, y, 1e-5 * std::fabs(y) + 1e-3) << k;
  }
}

TEST_F(FaceModels, ModelOutputVariants) {
  struct Case {
    const char* name;
    const char* relative;
    const char* variant;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"detector without key points", "models/insightface/det_10g.onnx", "det_6_outputs.onnx",
       "InsightFace detector did not return 5-point landmarks"},
      {"five outputs", "models/insightface/det_10g.onnx", "det_5_outputs.onnx",
       "InsightFace detector output count is invalid: 5"},
      {"short scores", "models/insightface/det_10g.onnx", "det_short_scores.onnx",
       "InsightFace detector output shape mismatch at stride 16: scores=100, boxes=12800"},
      {"short key points", "models/insightface/det_10g.onnx", "det_short_keypoints.onnx",
       "InsightFace detector landmark output shape mismatch at stride 32: 100"},
      {"127 values", "models/insightface/w600k_r50.onnx", "rec_127.onnx",
       "InsightFace embedding dimension is invalid: 127"},
      {"zero embedding", "models/insightface/w600k_r50.onnx", "rec_zero.onnx", "DINOv2 输出零向量"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::copy_component(dir_.path(), "expert");
    variant(c.relative, c.variant);
    auto models = load();
    ASSERT_TRUE(models) << models.error();
    const DecodedImage photo = one_face();
    auto faces = detect_and_embed_faces(*models, WorkingImage(photo, 1024));
    ASSERT_FALSE(faces);
    EXPECT_EQ(faces.error(), c.error);
  }

  struct Landmarks {
    const char* variant;
    bool has_68;
    std::optional<double> eyes;
  };
  const Landmarks landmarks[] = {{"lmk_136.onnx", true, 0.3},
                                 {"lmk_135.onnx", false, std::nullopt},
                                 {"lmk_closed_eyes.onnx", true, 0.1}};
  for (const auto& l : landmarks) {
    SCOPED_TRACE(l.variant);
    testing::copy_component(dir_.path(), "expert");
    variant("models/insightface/1k3d68.onnx", l.variant);
    auto models = load();
    ASSERT_TRUE(models) << models.error();
    const DecodedImage photo = one_face();
    auto faces = detect_and_embed_faces(*models, WorkingImage(photo, 1024));
    ASSERT_TRUE(faces) << faces.error();
    ASSERT_EQ(faces->size(), 1u);
    EXPECT_EQ((*faces)[0].landmarks_68.has_value(), l.has_68);
    EXPECT_EQ(score_faces(*faces, photo).eyes_open_score, l.eyes);
  }
}

}  // namespace
}  // namespace vorpix
