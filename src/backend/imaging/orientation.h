#pragma once
// Turning a decoded photo upright by its EXIF Orientation, and fitting it
// into a largest side on request.
//
//   auto upright = vorpix::apply_exif_orientation(path, std::move(*img), true, 2048);
#include <cstdint>
#include <filesystem>
#include <span>

#include "backend/imaging/decode_control.h"
#include "backend/imaging/image.h"

namespace vorpix {

/// Applies the Orientation of the primary image (IFD0 tag 0x0112) read from
/// the file at \p path, then, when \p resize is set and the larger side
/// exceeds \p max_side, resamples to fit (the scale is taken in single
/// precision, so the longer side may come out one pixel short). Never fails:
/// an unreadable file or EXIF block leaves the orientation as it is.
/// A HEIF file's EXIF is read outside this process, ended when \p control
/// says stop.
DecodedImage apply_exif_orientation(const std::filesystem::path& path, DecodedImage image,
                                    bool resize, std::uint32_t max_side,
                                    const DecodeControl& control = {});

namespace imaging_internal {

/// The EXIF Orientation of the file's primary image; 1 when absent, unreadable
/// or not stored as BYTE, SHORT or LONG.
std::uint32_t read_exif_orientation(const std::filesystem::path& path,
                                    const DecodeControl& control = {});

/// The same for a file whose bytes are at hand: a JPEG's single, plainly laid
/// out EXIF block is read in place; anything else goes to the full reader.
std::uint32_t read_exif_orientation(const std::filesystem::path& path,
                                    std::span<const std::uint8_t> bytes,
                                    const DecodeControl& control = {});

/// One of the eight EXIF transforms; any other value returns the image as is.
DecodedImage orient(DecodedImage image, std::uint32_t orientation);

/// The size that fitting width x height into max_side gives (single-precision
/// scale, truncated, at least 1).
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t max_side);

}  // namespace imaging_internal
}  // namespace vorpix
