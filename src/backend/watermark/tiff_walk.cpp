// The directory walk of an EXIF block. The block comes from the photo file,
// so nothing in it is trusted: every offset and length is checked against
// the block, directories are counted and a directory reached twice ends the
// walk instead of looping.
#include <set>

#include "backend/watermark/exif_internal.h"

namespace vorpix::watermark_internal {
namespace {

constexpr std::uint16_t kExifPointerTag = 34665;

// Bytes per value of each TIFF type; 0 for a type this reader does not know.
std::uint32_t type_size(std::uint16_t type) {
  switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
      return 8;
    default:
      return 0;
  }
}

class Walker {
 public:
  Walker(std::string_view tiff, bool big_endian, const std::function<void(const TiffField&)>& visit)
      : tiff_(tiff), big_endian_(big_endian), visit_(visit) {}

  // The main chain from the first directory named by the header.
  bool run() {
    std::uint32_t offset = u32(4);
    if (offset == 0) return false;
    for (int n = 0; offset != 0; ++n) {
      if (n == kMaxChainDirectories) return false;
      auto next = directory(offset, IfdKind::image);
      if (!next) return false;
      offset = *next;
    }
    return true;
  }

 private:
  std::uint16_t u16(std::size_t at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(tiff_.data() + at);
    return static_cast<std::uint16_t>(big_endian_ ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
  }
  std::uint32_t u32(std::size_t at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(tiff_.data() + at);
    return big_endian_ ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                          std::uint32_t{p[2]} << 8 | p[3])
                       : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 |
                          std::uint32_t{p[1]} << 8 | p[0]);
  }

  // Visits the directory at \p offset; answers the offset of the next one in
  // its chain, or none when the structure is damaged.
  std::optional<std::uint32_t> directory(std::uint32_t offset, IfdKind kind) {
    if (!seen_.insert(offset).second || seen_.size() > kMaxDirectories) return std::nullopt;
    if (offset > tiff_.size() || tiff_.size() - offset < 2) return std::nullopt;
    const std::size_t count = u16(offset);
    if ((tiff_.size() - offset - 2) / 12 < count) return std::nullopt;
    // Directories may overlap and each may claim 65,535 entries, so the
    // entries of the whole walk are counted before any is read.
    entries_ += count;
    if (entries_ > kMaxEntries) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t entry = offset + 2 + 12 * i;
      TiffField field{kind, u16(entry), u16(entry + 2), u32(entry + 4), {}, big_endian_};
      const std::uint32_t unit = type_size(field.type);
      if (unit == 0) continue;
      const std::uint64_t bytes = std::uint64_t{unit} * field.count;
      if (bytes <= 4) {
        field.value = tiff_.substr(entry + 8, static_cast<std::size_t>(bytes));
      } else {
        const std::uint32_t at = u32(entry + 8);
        if (at > tiff_.size() || tiff_.size() - at < bytes) return std::nullopt;
        field.value = tiff_.substr(at, static_cast<std::size_t>(bytes));
      }
      if (kind == IfdKind::image && field.tag == kExifPointerTag) {
        if ((field.type == 4 || field.type == 13) && field.count == 1) {
          if (!directory(u32(entry + 8), IfdKind::exif)) return std::nullopt;
        }
        continue;
      }
      visit_(field);
    }
    // A sub-directory has no chain of its own; some writers end the last
    // directory of the main chain without its next-offset field.
    const std::size_t next_at = offset + 2 + 12 * count;
    if (kind == IfdKind::exif || tiff_.size() - next_at < 4) return 0;
    return u32(next_at);
  }

  std::string_view tiff_;
  bool big_endian_;
  const std::function<void(const TiffField&)>& visit_;
  std::set<std::uint32_t> seen_;
  std::size_t entries_ = 0;
};

}  // namespace

bool walk_tiff_fields(std::string_view tiff, const std::function<void(const TiffField&)>& visit) {
  if (tiff.size() < 8) return false;
  bool big_endian = false;
  if (tiff.starts_with("MM"))
    big_endian = true;
  else if (!tiff.starts_with("II"))
    return false;
  return Walker(tiff, big_endian, visit).run();
}

}  // namespace vorpix::watermark_internal
