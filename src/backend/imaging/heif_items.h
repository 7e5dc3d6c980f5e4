#pragma once
// Private to the imaging folder: the item boxes of a HEIF file, read on our
// own, and what decoding its primary image would claim. libheif 1.15 sizes
// the raster of a grid or an overlay from the item's own record and the
// raster of a coded image from the codec's parameter sets, not from the
// sizes it checks against its limits (the items' ispe), so a file of a few
// hundred bytes can have it allocate gigabytes. decode_heif() asks
// check_heif_claims() first and decodes only what fits.
//
//   auto file = open_regular_file(path);                  // the file libheif reads
//   if (auto fits = check_heif_claims(*file, "HEIC/HEIF"); !fits) return fits.error();
//   heif_decode_image(...);                                // allocates what was checked
#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/regular_file.h"

namespace vorpix::imaging_internal {

/// Big-endian fields read from a byte range; a read past the end gives 0 and
/// leaves the cursor failed, so a parse checks ok() once per record.
class Cursor {
 public:
  Cursor(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t end)
      : bytes_(bytes), at_(at), end_(std::min(end, bytes.size())) {}
  bool ok() const { return ok_; }
  std::size_t at() const { return at_; }
  std::size_t left() const { return ok_ && at_ < end_ ? end_ - at_ : 0; }
  std::uint64_t be(unsigned size) {
    if (size > 8 || left() < size) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) v = (v << 8) | bytes_[at_++];
    return v;
  }
  std::string fourcc() {
    if (left() < 4) {
      ok_ = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(bytes_.data() + at_), 4);
    at_ += 4;
    return s;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_;
  std::size_t end_;
  bool ok_ = true;
};

/// A piece of an item's bytes: in the file, or in the meta box's idat.
struct HeifExtent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct HeifItem {
  std::string type;  ///< the four characters of its infe ("hvc1", "grid", "Exif", ...)
  /// Whether its (first) iloc entry says where its bytes are in a way that
  /// libheif reads: in this file or in idat; unreadable_place when it names
  /// another way.
  bool located = false;
  bool unreadable_place = false;
  bool in_idat = false;
  std::vector<HeifExtent> extents;
  std::vector<std::uint32_t> properties;  ///< indices into HeifItems::properties
};

/// A property box of ipco: its type and where its body lies in meta.
struct HeifProperty {
  std::string type;
  std::size_t body = 0;
  std::size_t end = 0;
};

/// One reference box of iref ("dimg", "auxl", "thmb", ...).
struct HeifReference {
  std::string type;
  std::uint32_t from = 0;
  std::vector<std::uint32_t> to;
};

struct HeifItems {
  std::uint32_t primary = 0;
  std::vector<std::uint8_t> meta;  ///< the body of the first meta box
  std::size_t idat_body = 0, idat_end = 0;
  std::map<std::uint32_t, HeifItem> items;
  std::vector<HeifProperty> properties;
  std::vector<HeifReference> references;
};

/// The largest meta box read; a phone's is a few kilobytes.
inline constexpr std::uint64_t kMaxHeifMetaBytes = std::uint64_t{16} << 20;
/// Top-level boxes looked at for the meta box; a phone writes three or four.
inline constexpr int kMaxHeifTopLevelBoxes = 1024;

/// The items of the HEIF file: its first meta box (among the first
/// kMaxHeifTopLevelBoxes boxes) read whole, at most kMaxHeifMetaBytes, and
/// its item boxes parsed. The error says which box cannot be read.
std::expected<HeifItems, std::string> read_heif_items(const RegularFile& file);

/// Up to \p max_bytes of the item's bytes from their start; fewer when the
/// item is shorter. Fails when the item's place is not known or lies
/// outside the file or idat.
std::expected<std::vector<std::uint8_t>, std::string> read_item_bytes(const RegularFile& file,
                                                                      const HeifItems& items,
                                                                      const HeifItem& item,
                                                                      std::uint64_t max_bytes);

/// Reads an item's bytes piece by piece, wherever its extents lie.
class HeifItemReader {
 public:
  HeifItemReader(const RegularFile& file, const HeifItems& items, const HeifItem& item);
  /// The item's length, its extents summed (an extent of length 0 runs to
  /// the end of the file or idat).
  std::uint64_t size() const { return size_; }
  /// \p n bytes from \p pos into \p out; false when they are not all there.
  bool read(std::uint64_t pos, std::size_t n, std::uint8_t* out) const;

 private:
  const RegularFile& file_;
  const HeifItems& items_;
  bool in_idat_ = false;
  std::vector<HeifExtent> extents_;  ///< lengths resolved
  std::uint64_t size_ = 0;
};

/// Whether the decode of the primary image (with the alpha image libheif
/// decodes with it) stays within the decoding limit: every raster it makes,
/// coded images at the size their parameter sets announce as well as their
/// ispe, grids and overlays at the size their records declare, the tiles of
/// each grid together, and a grid no larger than its tiles cover. Each item
/// is decoded at most once. The error is the refusal, with \p label in it.
std::expected<void, std::string> check_heif_claims(const RegularFile& file, std::string_view label);

}  // namespace vorpix::imaging_internal
