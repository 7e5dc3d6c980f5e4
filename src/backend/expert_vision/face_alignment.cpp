/*
 * Fits five detected face points to the fixed template and cuts the matching square out of an
 * image. The fit centres both point sets, splits their 2 x 2 covariance into rotations and
 * stretches, and rebuilds from these a rotation, a scale and an offset. Its checks stop before a
 * division by a vanishing spread and before a map too flat to invert. The resulting matrix feeds
 * align_face, which takes any image-to-crop matrix and leaves the resampling to OpenCV.
 */
#include "backend/expert_vision/face_alignment.h"

#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "backend/expert_vision/opencv_internal.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

namespace evi = expert_vision_internal;

struct Mat2 {
  float a, b, c, d;  // [[a, b], [c, d]]
};

// Row-by-column product: applied to a point, y acts first and x second.
Mat2 mul(const Mat2& x, const Mat2& y) {
  return {x.a * y.a + x.b * y.c, x.a * y.b + x.b * y.d, x.c * y.a + x.d * y.c,
          x.c * y.b + x.d * y.d};
}

Mat2 rotation(float angle) {
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  return {c, -s, s, c};
}

}  // namespace

std::expected<AlignmentMatrix, std::string> estimate_face_alignment(
    std::span<const FacePoint> points) {
  if (points.size() < 5) {
    return std::unexpected(std::string("InsightFace detector returned fewer than 5 landmarks"));
  }
  const auto& dst = kFaceTemplate112;
  constexpr float n = 5.0f;
  float sx = 0, sy = 0, dx = 0, dy = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    sx += points[i].x;
    sy += points[i].y;
    dx += dst[i].x;
    dy += dst[i].y;
  }
  const float msx = sx / n, msy = sy / n, mdx = dx / n, mdy = dy / n;

  float var_x = 0, var_y = 0;
  float axx = 0, axy = 0, ayx = 0, ayy = 0;  // A[r][c] = mean of d'_r * s'_c
  for (std::size_t i = 0; i < 5; ++i) {
    // Working with offsets from the two means takes the translation out of the fit; it is put back
    // through bx and by.
    const float px = points[i].x - msx, py = points[i].y - msy;
    const float qx = dst[i].x - mdx, qy = dst[i].y - mdy;
    var_x += px * px;
    var_y += py * py;
    axx += qx * px;
    axy += qx * py;
    ayx += qy * px;
    ayy += qy * py;
  }
  const float sigma2 = var_x / n + var_y / n;
  // The spread is the divisor of the scale below, so five coinciding points have to stop here.
  if (std::fabs(sigma2) < 1e-12f) {
    return std::unexpected(std::string("face similarity source landmarks are degenerate"));
  }
  axx /= n;
  axy /= n;
  ayx /= n;
  ayy /= n;
  // Sign of the covariance determinant: -1 when the best unrestricted fit would mirror the face.
  const float d = axx * ayy < ayx * axy ? -1.0f : 1.0f;

  // Closed-form singular value decomposition of the 2 x 2 covariance.
  const float e = (axx + ayy) / 2, f = (axx - ayy) / 2;
  const float g = (ayx + axy) / 2, h = (ayx - axy) / 2;
  // The covariance equals rotation(phi) · diag(q + r, q - r) · rotation(theta). q - r can be
  // negative, whereas singular values cannot, so its sign moves into eps and from there into vt.
  const float q = std::sqrt(e * e + h * h), r = std::sqrt(f * f + g * g);
  const float sigma1 = q + r, sigma_2 = std::fabs(q - r);
  const float eps = q - r < 0 ? -1.0f : 1.0f;
  const float a1 = std::atan2(g, f), a2 = std::atan2(h, e);
  const float theta = (a2 - a1) / 2, phi = (a2 + a1) / 2;
  const Mat2 u = rotation(phi);
  const Mat2 vt = mul({1, 0, 0, eps}, rotation(theta));

  // Collinear points leave one singular value near zero. The determinant is then near zero too and
  // its sign d is mostly rounding noise, so that case goes by eps instead.
  const int rank = (sigma1 > 1e-6f) + (sigma_2 > 1e-6f);
  if (rank == 0) return std::unexpected(std::string("face similarity covariance is degenerate"));
  Mat2 t{};
  if (rank == 2) {
    // With d and eps both -1 the two flips cancel, which keeps t a rotation and not a reflection.
    t = mul(mul(u, {1, 0, 0, d}), vt);
  } else {
    // det U is 1 and det V is eps.
    t = eps > 0 ? mul(u, vt) : mul(mul(u, {1, 0, 0, -1}), vt);
  }
  // Points spread twice as wide as the template give 0.5. In the mirrored case the smaller
  // singular value counts against the scale.
  const float c = (sigma1 + d * sigma_2) / sigma2;

  const double m00 = double(c) * t.a, m01 = double(c) * t.b;
  const double m10 = double(c) * t.c, m11 = double(c) * t.d;
  // Chosen so that the mean of the source points lands exactly on the mean of the template.
  const double bx = double(mdx) - (m00 * msx + m01 * msy);
  const double by = double(mdy) - (m10 * msx + m11 * msy);
  // t has determinant 1, so this is the squared scale: the limit corresponds to a scale of 0.0001.
  if (std::fabs(m00 * m11 - m01 * m10) < 1e-8) {
    return std::unexpected(std::string("face alignment transform is singular"));
  }
  // The warp needs the inverse; refuse what a single-precision projective
  // matrix could not invert.
  const float p00 = float(m00), p01 = float(m01), p10 = float(m10), p11 = float(m11);
  if (std::fabs(p00 * p11 - p01 * p10) < 1e-10f) {
    return std::unexpected(std::string("create face alignment projection failed"));
  }
  return AlignmentMatrix{m00, m01, bx, m10, m11, by};
}

std::expected<DecodedImage, std::string> align_face(const DecodedImage& image, std::uint32_t size,
                                                    const AlignmentMatrix& matrix) {
  VORPIX_ASSIGN_OR_RETURN(auto src, evi::rgb_to_mat(image));
  cv::Mat m;
  try {
    // cv::Mat wants a mutable pointer and would only borrow the array; clone gives m its own
    // storage.
    m = cv::Mat(2, 3, CV_64F, const_cast<double*>(matrix.data())).clone();
  } catch (const cv::Exception& e) {
    return std::unexpected("create OpenCV affine matrix failed: " + evi::opencv_error_text(e));
  }
  cv::Mat out;
  try {
    const int side = static_cast<int>(size);
    // Without WARP_INVERSE_MAP, OpenCV takes m as the image-to-crop map and inverts it itself.
    cv::warpAffine(src, out, m, cv::Size(side, side), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar(0, 0, 0));
  } catch (const cv::Exception& e) {
    return std::unexpected("InsightFace OpenCV warpAffine failed: " + evi::opencv_error_text(e));
  }
  // The single memcpy below relies on this: rows without padding and three bytes per pixel, size ·
  // size · 3 in total.
  if (out.type() != CV_8UC3 || !out.isContinuous() || out.rows != int(size) ||
      out.cols != int(size)) {
    return std::unexpected(
        "read InsightFace OpenCV aligned pixel failed: " +
        evi::opencv_error_text("unexpected warped matrix layout", cv::Error::StsUnsupportedFormat));
  }
  DecodedImage crop{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 3)};
  std::memcpy(crop.pixels.data(), out.data, crop.pixels.size());
  return crop;
}

}  // namespace vorpix
