#pragma once
// Private to the imaging folder: libheif called on a photo in the calling
// process. Only the HEIF worker program runs these on the user's files (the
// decode in the backend starts it, see heif_child.h), since libheif 1.15
// cannot bound what it reads or allocates for a hostile file and only the
// operating system's limits on that process can; the fuzz harness runs them
// in its own process to watch what they allocate.
//
//   auto claim = check_heif_claims(file, "HEIC/HEIF");            // first, always
//   auto image = decode_heif_here(file.fd(), "HEIC/HEIF", claim->primary);
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/imaging/image.h"

namespace vorpix::imaging_internal {

/// Receives the decoded image as libheif holds it: \p height rows of
/// \p width RGB pixels, \p stride bytes apart; valid during the call only.
using HeifRowsSink = std::function<std::expected<void, std::string>(
    std::uint32_t width, std::uint32_t height, const std::uint8_t* rows, std::size_t stride)>;

/// Decodes the primary image of the HEIF file open at \p fd (a regular
/// file, read through its /proc/self/fd name) to 8-bit RGB, the container's
/// transformations unapplied, and hands it to \p sink. \p primary is the
/// item check_heif_claims() walked from: a file whose primary image libheif
/// takes to be another item is refused. The errors are libheif's, with
/// \p label naming the kind of file ("打开 HEIC/HEIF 文件失败: ...").
std::expected<void, std::string> decode_heif_here(int fd, std::string_view label,
                                                  std::uint32_t primary, const HeifRowsSink& sink);

/// The same decode into a raster of our own.
std::expected<DecodedImage, std::string> decode_heif_here(int fd, std::string_view label,
                                                          std::uint32_t primary);

/// The Exif metadata block of the primary image of the HEIF file open at
/// \p fd, whole (its first four bytes are the big-endian offset of the TIFF
/// header after them); none when libheif finds none. Fails when libheif
/// cannot read the file or the block is longer than \p max_bytes.
std::expected<std::optional<std::string>, std::string> read_heif_exif_here(int fd,
                                                                           std::uint64_t max_bytes);

}  // namespace vorpix::imaging_internal
