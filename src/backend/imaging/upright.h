#pragma once
// A photo decoded, turned upright and fitted into a largest side in one step,
// as the analysis takes it: the bytes of decode_image() followed by
// apply_exif_orientation(path, image, true, max_side).
//
//   VORPIX_ASSIGN_OR_RETURN(UprightImage photo, vorpix::decode_upright(path, 2048));
//   measure(photo.image);   // upright, fitted; a failure is decode_image's text
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "backend/imaging/decode_control.h"
#include "backend/imaging/image.h"

namespace vorpix {

struct UprightImage {
  DecodedImage image;              ///< upright, longer side at most max_side
  std::uint32_t stored_width = 0;  ///< the decoded raster's size before turning
  std::uint32_t stored_height = 0;
};

/// Fails exactly when decode_image() fails, with its text. A JPEG that
/// stays upright or is turned by half a turn or mirrored is decoded a band
/// of rows at a time straight into the fit, so that its full-size raster is
/// never held; every other photo takes the two steps.
std::expected<UprightImage, std::string> decode_upright(const std::filesystem::path& path,
                                                        std::uint32_t max_side,
                                                        const DecodeControl& control = {});

/// One decode for two uses: the photo upright at full size, and the fitted
/// copy that decode_upright(path, max_side) gives (the same bytes).
struct FullUprightImage {
  DecodedImage full;
  UprightImage fitted;
};

/// Fails exactly when decode_image() fails, with its text.
std::expected<FullUprightImage, std::string> decode_upright_full(const std::filesystem::path& path,
                                                                 std::uint32_t max_side,
                                                                 const DecodeControl& control = {});

}  // namespace vorpix
