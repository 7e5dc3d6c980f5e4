#pragma once
// The photo as the face models and the quality models look at it: limited to
// a longest side (1024 pixels for both), scaled down with the program's
// Lanczos resampler, the new sides truncated and at least 1. Both families
// build exactly the same image, so one is made per photo and shared.
//
//   WorkingImage work(photo, 1024);                  // 6000 x 4000 -> 1024 x 682
//   auto faces = detect_and_embed_faces(face_models, work);
//   auto scores = score_expert_quality(quality_models, work);

#include <array>
#include <cstdint>
#include <optional>

#include "backend/imaging/image.h"

namespace vorpix {

/// The size of a \p width x \p height photo limited to \p max_side: the
/// same size within the limit (or when max_side is 0), else each side times
/// max_side / longer side in single precision, truncated, at least 1.
/// 6000 x 4000 limited to 1024 is 1024 x 682.
std::array<std::uint32_t, 2> limited_size(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t max_side);

/// \p photo limited to \p max_side on its longer side (0: no limit). A photo
/// within the limit is borrowed, not copied, so the photo must outlive this.
class WorkingImage {
 public:
  WorkingImage(const DecodedImage& photo, std::uint32_t max_side);

  /// The photo as given.
  const DecodedImage& photo() const { return *photo_; }
  /// The limited image (the photo itself when it was within the limit).
  const DecodedImage& image() const { return resized_ ? *resized_ : *photo_; }
  /// max_side / longer side in single precision, or 1.0 when not resized;
  /// working-image pixels divided by it are photo pixels.
  float scale() const { return scale_; }
  std::uint32_t max_side() const { return max_side_; }

 private:
  const DecodedImage* photo_;
  std::optional<DecodedImage> resized_;
  float scale_ = 1.0f;
  std::uint32_t max_side_ = 0;
};

}  // namespace vorpix
