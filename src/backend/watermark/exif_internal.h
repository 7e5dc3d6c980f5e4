#pragma once
// Inside the EXIF reader: finding the TIFF structure of a file's EXIF block,
// walking its directories, and writing a field's value as text. Private to
// this folder and its tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorpix {
struct ExifInfo;
}

namespace vorpix::watermark_internal {

/// The TIFF structure (from its byte-order mark on) of a file's EXIF block:
/// a view into the caller's file bytes, or a copy where the container had to
/// be unpacked.
struct ExifBlock {
  std::string_view borrowed;
  std::string owned;
  std::string_view tiff() const { return owned.empty() ? borrowed : std::string_view(owned); }
};

/// The EXIF block of a JPEG (APP1 "Exif"), a TIFF-based file (the file
/// itself), a PNG (eXIf chunk), a WebP (EXIF chunk) or a HEIF container (its
/// EXIF item, through libheif). None when there is none or the container's
/// own structure is damaged on the way to it.
std::optional<ExifBlock> find_exif_block(std::string_view file);

/// The kind of directory a field stands in.
enum class IfdKind {
  image,  ///< a directory of the main chain: the main image, the thumbnail, ...
  exif,   ///< the Exif sub-directory of one of them
};

/// One directory entry whose value lies inside the block.
struct TiffField {
  IfdKind ifd = IfdKind::image;
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::string_view value;  ///< count values of the type, in the block's byte order
  bool big_endian = false;
};

/// Limits of the walk; a block that needs more is taken as damaged. The
/// entries are counted across all directories: real blocks hold a few
/// hundred at most.
inline constexpr int kMaxChainDirectories = 32;
inline constexpr int kMaxDirectories = 64;
inline constexpr std::size_t kMaxEntries = 4096;

/// Calls \p visit for every field of known type of the main chain and of the
/// Exif sub-directories, in file order (a sub-directory's fields at the place
/// of the entry that points to it). Answers false, after visiting what came
/// before, when the structure is damaged: an offset or a value outside the
/// block, a directory visited twice, too many directories or entries. GPS and
/// interoperability directories are not entered.
bool walk_tiff_fields(std::string_view tiff, const std::function<void(const TiffField&)>& visit);

/// A field's value as text by the usual EXIF display: "f/2.8", "50 mm",
/// "1/250 s", dates as "2024-05-01 09:03:07", any other value in its general
/// form (integers in decimal, rationals as "n/d", texts as they are, several
/// values joined by ", ").
std::string display_value(const TiffField& field);

/// The texts of a TIFF structure, each field written by \p format (the
/// usual display_value; tests count its calls); all empty when the structure
/// is damaged.
ExifInfo exif_info_from_tiff(std::string_view tiff,
                             const std::function<std::string(const TiffField&)>& format);

/// A double in plain decimal, the shortest text that reads back as the same
/// value, never with an exponent: 2.8, 50, 0.5.
std::string shortest_decimal(double value);

}  // namespace vorpix::watermark_internal
