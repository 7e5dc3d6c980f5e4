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
//   auto fits = check_heif_claims(*file, "HEIC/HEIF");   // before libheif reads it
//   if (!fits) return fits.error();
//   heif_context_read_from_file(...);                      // fits->primary is its primary
//   heif_decode_image(...);                                // allocates what was checked
#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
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

/// Hands each parameter set (NAL unit) of the arrays of an hvcC box's body,
/// which follow its 23 bytes of fields, to \p each in turn; answers where
/// the arrays end, or none when the fields or an array are cut off by the
/// body's end.
template <class Each>
std::optional<std::size_t> for_each_hvcc_unit(std::span<const std::uint8_t> body, Each&& each) {
  if (body.size() < 23) return std::nullopt;
  std::size_t at = 23;
  for (unsigned a = 0, arrays = body[22]; a < arrays; ++a) {
    if (body.size() - at < 3) return std::nullopt;
    const unsigned count = (unsigned{body[at + 1]} << 8) | body[at + 2];
    at += 3;
    for (unsigned i = 0; i < count; ++i) {
      if (body.size() - at < 2) return std::nullopt;
      const std::size_t len = (std::size_t{body[at]} << 8) | body[at + 1];
      at += 2;
      if (body.size() - at < len) return std::nullopt;
      each(body.subspan(at, len));
      at += len;
    }
  }
  return at;
}

/// A piece of an item's bytes: in the file, or in the meta box's idat.
struct HeifExtent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct HeifItem {
  std::string type;       ///< the four characters of its infe ("hvc1", "grid", "Exif", ...)
  bool declared = false;  ///< it has an infe
  /// Whether its iloc entry says where its bytes are in a way that libheif
  /// reads: in this file or in idat; unreadable_place when it names another
  /// way.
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
/// Top-level boxes read; a phone writes three or four.
inline constexpr int kMaxHeifTopLevelBoxes = 1024;
/// Entries of iinf, iloc, ipma and iref each, and the boxes of one
/// container: libheif 1.15 reads no more (its MAX_ILOC_ITEMS and
/// MAX_CHILDREN_PER_BOX), so no photo it opens has more. A phone's 48 MP
/// photo has a few hundred items; 20000 are a grid of tiles of 95 x 95 at
/// the decoding limit. libheif's reading of the boxes takes time in the
/// square of the items (about 11 s of the processor for 16384 on a busy
/// machine), which the limits of the process that decodes bound.
inline constexpr std::uint64_t kMaxHeifItems = 20000;
/// Extents of one item's bytes: libheif 1.15 refuses an item of more.
inline constexpr std::uint64_t kMaxHeifExtents = 32;

/// The items of the HEIF file: its meta box read whole, at most
/// kMaxHeifMetaBytes, and its item boxes parsed, each record kept costing
/// no more memory than a few times the bytes that declare it. Refused: a
/// file libheif 1.15 could take apart otherwise or would read beyond what
/// this reads: a second top-level meta box (libheif takes the last), a
/// second pitm, iloc, iinf, iref, idat, iprp, ipco or ipma box (libheif
/// reads the first of each), a box whose declared size differs from what
/// its fields take (libheif reads the references of iref back to back,
/// whatever their boxes say) or a container its boxes do not fill, an item
/// id that one of iloc, iinf or ipma names twice, an iinf whose count
/// differs from its entries, iloc field widths other than 0, 4 and 8 or
/// extents of no length field (libheif reads no other, and nothing of
/// such extents), extent indices in a version 1 iloc (libheif reads them
/// only from version 2); and, since libheif reads the bytes of every item
/// when it opens the file, an item of more than kMaxHeifExtents extents,
/// of extents outside the file (or idat) or overlapping each other, or
/// items whose bytes add up to more than the file holds. More than
/// kMaxHeifTopLevelBoxes boxes, or kMaxHeifItems entries, are refused too.
/// The error says which box cannot be read.
std::expected<HeifItems, std::string> read_heif_items(const RegularFile& file);

/// Reads an item's bytes as one run, wherever its extents lie, through a
/// buffer: a read within the last block read costs no system call.
class HeifItemReader {
 public:
  /// Fails when the item's place is not known, when an extent is empty
  /// (libheif reads nothing for one; the format's "to the end" is not what
  /// it does), lies outside the file or idat, or overlaps another extent of
  /// the item: its bytes then add up to no more than the file holds.
  static std::expected<HeifItemReader, std::string> open(const RegularFile& file,
                                                         const HeifItems& items,
                                                         const HeifItem& item);
  /// The item's length, its extents summed.
  std::uint64_t size() const { return size_; }
  /// The extents, as iloc lists them.
  const std::vector<HeifExtent>& extents() const { return extents_; }
  bool in_idat() const { return in_idat_; }
  /// \p n bytes from \p pos into \p out; false when they are not all there.
  bool read(std::uint64_t pos, std::size_t n, std::uint8_t* out) const;

 private:
  HeifItemReader(const RegularFile& file, const HeifItems& items, bool in_idat)
      : file_(&file), items_(&items), in_idat_(in_idat) {}
  bool read_file(std::uint64_t offset, std::size_t n, std::uint8_t* out) const;

  const RegularFile* file_;
  const HeifItems* items_;
  bool in_idat_ = false;
  std::vector<HeifExtent> extents_;
  std::vector<std::uint64_t> starts_;  ///< where each extent begins in the item
  std::uint64_t size_ = 0;
  // The block of the file read last.
  static constexpr std::size_t kBlock = 64 * 1024;
  mutable std::vector<std::uint8_t> block_;
  mutable std::uint64_t block_at_ = 0;
};

/// Up to \p max_bytes of the item's bytes from their start; fewer when the
/// item is shorter. Fails as HeifItemReader::open() does.
std::expected<std::vector<std::uint8_t>, std::string> read_item_bytes(const RegularFile& file,
                                                                      const HeifItems& items,
                                                                      const HeifItem& item,
                                                                      std::uint64_t max_bytes);

/// Tiles of a grid libheif decodes at once: it is told so
/// (heif_context_set_max_decoding_threads), which is its default.
inline constexpr int kHeifTileThreads = 4;

/// The most the decode of one photo may hold at once, as check_heif_claims()
/// counts it. It follows the largest photo the decoding limit lets through:
/// a grid of 16-bit samples with an alpha image at 178 million pixels holds
/// 15 bytes a pixel at once (its planar raster and alpha plane, their 8-bit
/// form and libheif's RGB result), five times the limit of one raster, and
/// tiles in the decoder beside the raster.
inline constexpr std::uint64_t kMaxHeifHeldBytes =
    std::uint64_t{5} * 512 * 1024 * 1024 + (std::uint64_t{256} << 20);

/// What the decode of a photo will take, found before it decodes.
struct HeifDecodeClaim {
  std::uint32_t primary = 0;  ///< the item walked from (pitm's)
  /// The most its decode holds at once: libheif's rasters and the decoder's
  /// pictures at their samples' real depth, the metadata libheif keeps,
  /// libheif's RGB result and the caller's copy of it; not what libheif,
  /// the decoders and the process need whatever the photo.
  std::uint64_t held_bytes = 0;
  std::uint64_t width = 0, height = 0;  ///< the primary image
  /// The items of the file, which libheif reads in time that grows with
  /// their square before it decodes anything.
  std::uint64_t items = 0;
};

/// Whether the decode of the primary image (with the alpha images libheif
/// decodes with it and with each of its tiles) stays within the limits, and
/// what it holds: every raster it makes, coded images at the size their
/// parameter sets announce as well as their ispe, grids and overlays at the
/// size their records declare, each within the decoding limit of one
/// raster; a grid no larger than its tiles cover; no item decoded twice and
/// no two decoded items sharing bytes; all it holds at once within
/// kMaxHeifHeldBytes. The file's boxes are read as read_heif_items() reads
/// them. It reads the file on its own, before libheif does: the caller
/// compares claim.primary with libheif's primary item before decoding. The
/// error is the refusal, with \p label in it.
std::expected<HeifDecodeClaim, std::string> check_heif_claims(const RegularFile& file,
                                                              std::string_view label);

}  // namespace vorpix::imaging_internal
