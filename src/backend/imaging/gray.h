#pragma once
#include "backend/imaging/image.h"

namespace vorpix {

/// BT.601 luma of every pixel in 16-bit fixed point:
/// (19595 R + 38470 G + 7471 B + 32768) >> 16. Never fails; an empty image
/// gives an empty grey image of the same size.
GrayImage rgb_to_gray8(const DecodedImage& image);

}  // namespace vorpix
