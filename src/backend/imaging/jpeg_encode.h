#pragma once
#include <expected>
#include <string>

#include "backend/imaging/image.h"

namespace vorpix {

/// The image as a baseline JPEG of \p quality (1-100, 4:2:0 chroma), in
/// memory; fails with the encoder's text (an empty image included).
std::expected<std::string, std::string> encode_jpeg(const DecodedImage& image, int quality);

}  // namespace vorpix
