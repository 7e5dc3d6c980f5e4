/*
 * Checks the face detection arithmetic with hand-computed numbers, along with the working-image
 * size limit and the face alignment. Decoding runs on FakeOutputs, whose arrays have the sizes a
 * 640 canvas demands, so no model session is opened. Each decoding test changes a few anchors or
 * array lengths, takes a view of the arrays and compares the decoded result. The other tests build
 * small boxes, images or point sets directly. Exact comparison is used where the floats are
 * expected to match bit for bit, a tolerance elsewhere.
 */
#include "backend/expert_vision/face_detection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "backend/expert_vision/face_alignment.h"
#include "backend/expert_vision/working_image.h"

namespace vorpix {
namespace {

// Detector outputs with every score at -1, boxes at 1 stride and key points
// at 0; tests set single anchors.
struct FakeOutputs {
  // Index k stands for stride 8 << k, the order in which the decoder walks its outputs.
  std::vector<float> scores[3], boxes[3], kps[3];
  FakeOutputs() {
    for (int k = 0; k < 3; ++k) {
      // Gives 80, 40 and 20 cells per side, so 12800, 3200 and 800 anchors.
      const std::size_t cells = 640 / (8 << k);
      const std::size_t anchors = 2 * cells * cells;
      scores[k].assign(anchors, -1.0f);
      boxes[k].assign(4 * anchors, 1.0f);
      kps[k].assign(10 * anchors, 0.0f);
    }
  }
  // The result holds spans into these vectors: finish every resize before calling this, and keep
  // the object alive while the view is used.
  DetectorOutputs view(bool with_keypoints = true) const {
    DetectorOutputs o{
        {scores[0], scores[1], scores[2]}, {boxes[0], boxes[1], boxes[2]}, std::nullopt};
    if (with_keypoints) o.keypoints = std::array<std::span<const float>, 3>{kps[0], kps[1], kps[2]};
    return o;
  }
};

TEST(FaceDecoding, ThresholdCentresBoxesAndKeyPoints) {
  FakeOutputs out;
  // The index is 214, the first anchor of cell 107; exactly 0.5 probes the inclusive side of the
  // threshold.
  out.scores[2][2 * (5 * 20 + 7)] = 0.5f;         // stride 32, cell row 5 column 7: passes
  out.scores[2][2 * (5 * 20 + 8) + 1] = 0.4999f;  // below the threshold
  out.scores[0][1] = 0.9f;                        // stride 8, cell 0, second anchor
  out.scores[1][7] = std::numeric_limits<float>::quiet_NaN();
  // Offset 4 skips the first anchor of cell 0 and reaches the four distances of the second, the
  // one scored above.
  std::fill_n(out.boxes[0].begin() + 4, 4, 2.0f);  // reaches past the canvas: clamped
  // Ten values per anchor put the x of its first key point at 2140, and the y right after it.
  out.kps[2][10 * 214] = 0.5f;
  out.kps[2][10 * 214 + 1] = -0.25f;

  // Canvas scale 0.5 (a working image twice the canvas), working scale 0.8.
  auto found = decode_face_candidates(out.view(), 0.5f, 0.8f);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u) << "0.5 passes, 0.4999 and NaN do not";

  const FaceCandidate& a = (*found)[0];  // stride 8 decodes first
  EXPECT_EQ(a.score, 0.9f);
  // Cell 0 centre (0, 0), distances 2 x 8: (-16, -16, 16, 16) clamped to
  // (0, 0, 16, 16), / 0.5 = (0, 0, 32, 32); photo box 32 / 0.8 = 40.
  EXPECT_EQ(a.working_bbox, (FaceBox{0, 0, 32, 32}));
  EXPECT_EQ(a.bbox, (FaceBox{0, 0, 40, 40}));

  // One stride of 32 each way gives (192, 128, 256, 192) on the canvas; dividing by 0.5 doubles
  // it, and dividing by 0.8 then gives the photo box.
  const FaceCandidate& b = (*found)[1];
  // Centre (7·32, 5·32) = (224, 160) without a half-cell offset.
  EXPECT_EQ(b.working_bbox, (FaceBox{384, 256, 512, 384}));
  EXPECT_EQ(b.bbox, (FaceBox{480, 320, 640, 480}));
  ASSERT_TRUE(b.working_landmarks && b.landmarks);
  // Works out to (480, 304): 240 / 0.5 and 152 / 0.5.
  EXPECT_EQ((*b.working_landmarks)[0],
            (FacePoint{(0.5f * 32 + 224) / 0.5f, (-0.25f * 32 + 160) / 0.5f}));
  EXPECT_EQ((*b.landmarks)[0], (FacePoint{480.0f / 0.8f, 304.0f / 0.8f}));
  // The second key point has zero offsets, so it falls on the reference point, (224, 160) / 0.5.
  EXPECT_EQ((*b.working_landmarks)[1], (FacePoint{448, 320}));

  auto without = decode_face_candidates(out.view(false), 0.5f, 0.8f);
  ASSERT_TRUE(without);
  EXPECT_FALSE((*without)[0].landmarks || (*without)[0].working_landmarks);
}

TEST(FaceDecoding, BoxesKeepFractionsOnlyInWorkingPixels) {
  FakeOutputs out;
  out.scores[2][0] = 0.7f;
  // Index 2 is the right-hand distance of anchor 0, whose reference point is (0, 0): 0.3 x 32 =
  // 9.6.
  out.boxes[2][2] = 0.3f;  // right edge at 9.6 canvas pixels
  auto found = decode_face_candidates(out.view(), 0.75f, 1.0f);
  ASSERT_TRUE(found);
  // This is 12.8, the fraction that bbox loses in the next check.
  EXPECT_FLOAT_EQ((*found)[0].working_bbox[2], 9.6f / 0.75f);
  EXPECT_EQ((*found)[0].bbox[2], 12.0f) << "truncated to whole pixels";
}

TEST(FaceDecoding, ShortOutputsNameTheStride) {
  FakeOutputs out;
  // Stride 16 needs 3200 scores. Stride 8 is intact and passes first, so the message must name 16.
  out.scores[1].resize(100);
  EXPECT_EQ(decode_face_candidates(out.view(), 1, 1).error(),
            "InsightFace detector output shape mismatch at stride 16: scores=100, boxes=12800");
  FakeOutputs boxes;
  // One value short of 4 x 12800 = 51200, which pins the exact limit.
  boxes.boxes[0].resize(51199);
  EXPECT_EQ(decode_face_candidates(boxes.view(), 1, 1).error(),
            "InsightFace detector output shape mismatch at stride 8: scores=12800, boxes=51199");
  FakeOutputs kps;
  // Stride 32 needs 10 x 800 = 8000 key point values; scores and boxes are complete, so the check
  // gets as far as the landmarks.
  kps.kps[2].resize(100);
  EXPECT_EQ(decode_face_candidates(kps.view(), 1, 1).error(),
            "InsightFace detector landmark output shape mismatch at stride 32: 100");
  EXPECT_TRUE(decode_face_candidates(kps.view(false), 1, 1)) << "key points unused: not checked";
  FakeOutputs longer;
  // The extra scores of 1.0 would pass the threshold if they were read, so an empty result proves
  // they are not.
  longer.scores[0].resize(20000, 1.0f);  // values beyond the anchors are ignored
  EXPECT_TRUE(decode_face_candidates(longer.view(), 1, 1).value().empty());
}

// Fills just the photo box and the score, the two fields suppression looks at.
FaceCandidate box(float x1, float y1, float x2, float y2, float score) {
  FaceCandidate c;
  c.bbox = {x1, y1, x2, y2};
  c.score = score;
  return c;
}

TEST(FaceSuppression, OverlapAboveFourTenthsDropsTheLowerScore) {
  // Inclusive edges: 10 x 7 boxes, shifted 3 rows overlap 40 / 100 = 0.4.
  EXPECT_EQ(face_overlap({0, 0, 9, 6}, {0, 3, 9, 9}), 0.4f);
  // Shifted 2 rows, the boxes share 5 rows of 10 pixels: 50 / (70 + 70 - 50).
  EXPECT_FLOAT_EQ(face_overlap({0, 0, 9, 6}, {0, 2, 9, 8}), 50.0f / 90.0f);
  EXPECT_EQ(face_overlap({0, 0, 9, 9}, {20, 20, 29, 29}), 0.0f);

  // The 0.8 box overlaps the 0.6 box by 60 / 80 = 0.75, yet the latter survives, because 0.8 has
  // already been dropped by 0.9 and a dropped box suppresses nothing.
  auto kept = suppress_overlapping_faces({box(0, 3, 9, 9, 0.6f), box(0, 0, 9, 6, 0.9f),
                                          box(100, 100, 110, 110, 0.7f), box(0, 2, 9, 8, 0.8f)});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].score, 0.9f);
  EXPECT_EQ(kept[1].score, 0.7f);
  EXPECT_EQ(kept[2].score, 0.6f) << "exactly 0.4 survives, 0.8 (overlap 0.56) does not";

  // Equal scores keep their order: the earlier one survives.
  auto tie = suppress_overlapping_faces({box(0, 0, 9, 9, 0.5f), box(1, 1, 9, 9, 0.5f)});
  // The second box lies inside the first, 81 / 100 = 0.81, so one of them has to go.
  ASSERT_EQ(tie.size(), 1u);
  EXPECT_EQ(tie[0].bbox[0], 0.0f);
  // An overlap that is not a number drops the candidate.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The NaN edge reaches the ratio through the area of its own box.
  EXPECT_EQ(suppress_overlapping_faces({box(0, 0, 9, 9, 0.9f), box(nan, 0, 9, 9, 0.8f)}).size(),
            1u);
  EXPECT_TRUE(suppress_overlapping_faces({}).empty());
}

TEST(FaceCanvas, WorkingImageAndCanvasLayout) {
  struct Case {
    std::uint32_t w, h, cw, ch;
    float scale;
  };
  // The square takes the landscape branch. In the last case the width would be 640 / 1024 = 0.625
  // and is raised to 1, while the scale still comes from the height.
  const Case cases[] = {{1024, 1024, 640, 640, 0.625f},
                        {1000, 500, 640, 320, 0.64f},  // black rows below
                        {500, 1000, 320, 640, 0.64f},  // black columns right
                        {1, 1024, 1, 640, 0.625f}};
  for (const auto& c : cases) {
    const auto canvas = detector_canvas(c.w, c.h);
    EXPECT_EQ(canvas.content_width, c.cw) << c.w << "x" << c.h;
    EXPECT_EQ(canvas.content_height, c.ch) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(canvas.scale, c.scale) << c.w << "x" << c.h;
  }

  struct Limit {
    std::uint32_t w, h, max, ew, eh;
  };
  // The shorter side is truncated: 4000 x 1024 / 6000 = 682.67 becomes 682. It stays at least 1,
  // as for 1 x 2000, and a limit of 0 means no limit.
  const Limit limits[] = {{6000, 4000, 1024, 1024, 682},
                          {1025, 1000, 1024, 1024, 999},
                          {1024, 768, 1024, 1024, 768},
                          {1, 2000, 1024, 1, 1024},
                          {5000, 5000, 0, 5000, 5000}};
  for (const auto& l : limits) {
    EXPECT_EQ(limited_size(l.w, l.h, l.max), (std::array<std::uint32_t, 2>{l.ew, l.eh}))
        << l.w << "x" << l.h;
  }
  DecodedImage exact{1024, 3, std::vector<std::uint8_t>(1024 * 3 * 3, 9)};
  WorkingImage kept(exact, 1024);
  // Since the address is the photo's own, exact must outlive kept.
  EXPECT_EQ(&kept.image(), &exact) << "at the limit the photo is used itself";
  EXPECT_EQ(kept.scale(), 1.0f);
  DecodedImage over{1025, 3, std::vector<std::uint8_t>(1025 * 3 * 3, 9)};
  WorkingImage shrunk(over, 1024);
  EXPECT_EQ(shrunk.image().width, 1024u);
  // 3 x 1024 / 1025 is just under 3 and truncates to 2; the scale below still follows the longer
  // side, not 2 / 3.
  EXPECT_EQ(shrunk.image().height, 2u);
  EXPECT_EQ(shrunk.scale(), 1024.0f / 1025.0f);
}

TEST(FaceCanvas, DetectorInputPutsTheImageTopLeftOnBlack) {
  // 1000 x 500 white: 640 x 320 of content, the rows below black.
  DecodedImage wide{1000, 500, std::vector<std::uint8_t>(1000 * 500 * 3, 255)};
  auto input = detector_input(wide);
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->tensor.shape, (std::vector<std::int64_t>{1, 3, 640, 640}));
  EXPECT_FLOAT_EQ(input->canvas.scale, 0.64f);
  // Indexes the flat tensor by plane, row and column.
  const auto at = [&](int c, int y, int x) {
    return input->tensor.values[(c * 640 + y) * 640 + x];
  };
  EXPECT_EQ(at(0, 0, 0), 127.5f / 128.0f);
  // The last content pixel; the next check reads the first row below the content, so together they
  // fix the border at row 320.
  EXPECT_EQ(at(2, 319, 639), 127.5f / 128.0f);
  EXPECT_EQ(at(1, 320, 0), -127.5f / 128.0f);
  EXPECT_EQ(at(2, 639, 639), -127.5f / 128.0f);
}

TEST(FaceInput, NchwPlanesAndTheZeroStd) {
  DecodedImage img{2, 1, {0, 128, 255, 10, 20, 30}};
  auto t = rgb_to_nchw_input(img, 127.5f, 128.0f);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->shape, (std::vector<std::int64_t>{1, 3, 1, 2}));
  // Interleaved pixels (0, 128, 255) and (10, 20, 30) must come out regrouped as both reds, both
  // greens, both blues.
  EXPECT_EQ(t->values, (std::vector<float>{-127.5f / 128, -117.5f / 128, 0.5f / 128, -107.5f / 128,
                                           127.5f / 128, -97.5f / 128}));
  // 1e-9 lies under the 1e-8 limit, so a divisor need not be exactly zero to be refused.
  EXPECT_EQ(rgb_to_nchw_input(img, 0.0f, 1e-9f).error(), "InsightFace std must not be zero");
  EXPECT_EQ(rgb_to_nchw_input(img, 5.0f, 1.0f).value().values[0], -5.0f) << "mean not tested";
}

// The template moved by a known similarity: rotation 30°, scale 2.5,
// translation (100, 50); the alignment must find the inverse map.
TEST(FaceAlignment, UmeyamaRecoversAKnownTransform) {
  const double angle = std::numbers::pi / 6, scale = 2.5, tx = 100, ty = 50;
  const double c = std::cos(angle) * scale, s = std::sin(angle) * scale;
  std::vector<FacePoint> src;
  for (const auto& p : kFaceTemplate112) {
    src.push_back({float(c * p.x - s * p.y + tx), float(s * p.x + c * p.y + ty)});
  }
  // Were this far point included, it would pull the fit well away from the expected matrix.
  src.push_back({1e6f, 1e6f});  // only the first five points count
  auto m = estimate_face_alignment(src);
  ASSERT_TRUE(m) << m.error();
  // The linear part is (1/scale) R(-angle); every point lands on its template point.
  const double ic = std::cos(-angle) / scale, is = std::sin(-angle) / scale;
  // The matrix is two rows of three, with the translations at 2 and 5. Here ic is about 0.346 and
  // is comes to -0.2, so entry 1 is positive.
  EXPECT_NEAR((*m)[0], ic, 1e-5);
  EXPECT_NEAR((*m)[1], -is, 1e-5);
  EXPECT_NEAR((*m)[3], is, 1e-5);
  EXPECT_NEAR((*m)[4], ic, 1e-5);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR((*m)[0] * src[i].x + (*m)[1] * src[i].y + (*m)[2], kFaceTemplate112[i].x, 1e-2);
    EXPECT_NEAR((*m)[3] * src[i].x + (*m)[4] * src[i].y + (*m)[5], kFaceTemplate112[i].y, 1e-2);
  }

  // Mirrored key points still give a proper rotation (no reflection).
  std::vector<FacePoint> mirrored;
  for (const auto& p : kFaceTemplate112) mirrored.push_back({-p.x, p.y});
  auto r = estimate_face_alignment(mirrored);
  ASSERT_TRUE(r) << r.error();
  // A positive determinant of the linear part rules out a reflection, which would fit these points
  // exactly.
  EXPECT_GT((*r)[0] * (*r)[4] - (*r)[1] * (*r)[3], 0.0);

  EXPECT_EQ(estimate_face_alignment(std::vector<FacePoint>(4, {1, 2})).error(),
            "InsightFace detector returned fewer than 5 landmarks");
  // Five identical points have no spread, so neither scale nor rotation can be derived from them.
  EXPECT_EQ(estimate_face_alignment(std::vector<FacePoint>(5, {3, 4})).error(),
            "face similarity source landmarks are degenerate");
}

TEST(FaceAlignment, WarpMapsImagePixelsIntoTheCrop) {
  DecodedImage img{8, 8, std::vector<std::uint8_t>(8 * 8 * 3, 0)};
  img.pixels[(3 * 8 + 5) * 3 + 1] = 200;  // green at (5, 3)
  // Shift left by 2 and up by 1: (5, 3) lands on (3, 2); outside is black.
  auto crop = align_face(img, 6, AlignmentMatrix{1, 0, -2, 0, 1, -1});
  // The matrix maps image to crop: x - 2 and y - 1.
  ASSERT_TRUE(crop) << crop.error();
  ASSERT_EQ(crop->width, 6u);
  EXPECT_EQ(crop->pixels[(2 * 6 + 3) * 3 + 1], 200);
  // Red stays 0 at the same pixel, so the channels are not mixed up.
  EXPECT_EQ(crop->pixels[(2 * 6 + 3) * 3], 0);
  auto big = align_face(img, 12, AlignmentMatrix{1, 0, 0, 0, 1, 0});
  ASSERT_TRUE(big);
  // The 12-pixel crop is larger than the 8-pixel image, and under the identity map (11, 11) lies
  // outside it.
  EXPECT_EQ(big->pixels[(11 * 12 + 11) * 3 + 1], 0) << "black beyond the image";
  EXPECT_EQ(big->pixels[(3 * 12 + 5) * 3 + 1], 200);
}

}  // namespace
}  // namespace vorpix
