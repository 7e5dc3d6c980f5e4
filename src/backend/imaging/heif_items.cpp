// The item boxes of a HEIF file, read as libheif reads them: the meta box
// (pitm, iloc, iinf, iref, iprp, idat); every length is checked against the
// box around it, and every count against the bytes left for it, before it
// is used.
#include "backend/imaging/heif_items.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <span>

#include <fmt/format.h>

#include "backend/imaging/decode_internal.h"

namespace vorpix::imaging_internal {
namespace {

struct Box {
  std::string type;
  std::size_t body = 0;
  std::size_t end = 0;
};

// The boxes in bytes[from, to), which they must fill; more than kMaxHeifItems
// of them is refused as libheif refuses them, before they are kept.
std::expected<std::vector<Box>, std::string> child_boxes(std::span<const std::uint8_t> bytes,
                                                         std::size_t from, std::size_t to) {
  std::vector<Box> out;
  std::size_t at = from;
  while (at < to) {
    if (out.size() == kMaxHeifItems)
      return std::unexpected(fmt::format("a box holds more than {} boxes", kMaxHeifItems));
    Cursor c(bytes, at, to);
    std::uint64_t size = c.be(4);
    std::string type = c.fourcc();
    if (size == 1) size = c.be(8);
    if (!c.ok()) return std::unexpected(fmt::format("a box header at byte {} is cut off", at));
    if (size == 0) size = to - at;
    const std::size_t head = c.at() - at;
    if (size < head || size > to - at) {
      return std::unexpected(
          fmt::format("the {} box at byte {} claims {} bytes beyond its parent", type, at, size));
    }
    out.push_back(Box{std::move(type), at + head, at + static_cast<std::size_t>(size)});
    at += static_cast<std::size_t>(size);
  }
  return out;
}

// A box whose fields end before the box does: libheif may read the rest as
// the next record.
std::string longer_than_fields(std::string_view type, const Box& box, std::size_t fields_end) {
  return fmt::format("the {} box declares {} bytes and its fields take {}", type,
                     box.end - box.body + 8, fields_end - box.body + 8);
}

// The meta box's body. Every top-level box is looked at: libheif reads them
// all and takes the last meta box, so a second one is refused.
std::expected<std::vector<std::uint8_t>, std::string> read_meta_box(const RegularFile& file) {
  const std::uint64_t file_size = file.size();
  std::uint64_t at = 0, meta_at = 0, meta_size = 0, head_size = 0;
  bool have_meta = false;
  for (int boxes = 0; at + 8 <= file_size; ++boxes) {
    if (boxes == kMaxHeifTopLevelBoxes)
      return std::unexpected(
          fmt::format("the file holds more than {} boxes", kMaxHeifTopLevelBoxes));
    std::uint8_t head[16];
    const std::size_t want = file_size - at >= 16 ? 16 : 8;
    if (!pread_all(file.fd(), at, want, head))
      return std::unexpected(std::string("the file cannot be read"));
    Cursor c(std::span<const std::uint8_t>(head, want), 0, want);
    std::uint64_t size = c.be(4);
    const std::string type = c.fourcc();
    if (size == 1) size = c.be(8);
    if (!c.ok()) return std::unexpected(fmt::format("the box header at byte {} is cut off", at));
    const bool to_the_end = size == 0;
    if (to_the_end) size = file_size - at;
    if (size < c.at() || size > file_size - at) {
      // A file cut short after its meta box ends with what is left of the
      // box it was cut in.
      if (have_meta && type != "meta") break;
      return std::unexpected(
          fmt::format("the {} box at byte {} claims {} bytes beyond the file", type, at, size));
    }
    if (type == "meta") {
      if (have_meta)
        return std::unexpected(fmt::format("the file holds a second meta box at byte {}", at));
      have_meta = true;
      meta_at = at;
      meta_size = size;
      head_size = c.at();
    }
    if (to_the_end) break;
    at += size;
  }
  if (!have_meta) return std::unexpected(std::string("the file has no meta box"));
  if (meta_size - head_size > kMaxHeifMetaBytes) {
    return std::unexpected(fmt::format("the meta box of {} bytes is larger than {} bytes",
                                       meta_size, kMaxHeifMetaBytes));
  }
  std::vector<std::uint8_t> body(static_cast<std::size_t>(meta_size - head_size));
  if (!pread_all(file.fd(), meta_at + head_size, body.size(), body.data()))
    return std::unexpected(std::string("the meta box cannot be read"));
  return body;
}

// libheif reads a field of 4 or 8 bytes, and none for 0; a field of
// another width it leaves unread, so the entries after it would be read
// from other bytes than ours.
bool libheif_reads_width(unsigned size) {
  return size == 0 || size == 4 || size == 8;
}

std::expected<void, std::string> parse_iloc(std::span<const std::uint8_t> meta, const Box& box,
                                            HeifItems& out) {
  Cursor c(meta, box.body, box.end);
  const auto version = static_cast<unsigned>(c.be(1));
  c.be(3);
  const auto sizes = static_cast<unsigned>(c.be(1));
  const auto more = static_cast<unsigned>(c.be(1));
  const unsigned offset_size = sizes >> 4, length_size = sizes & 15, base_size = more >> 4;
  const unsigned index_size = version >= 1 ? (more & 15) : 0;
  if (version > 2) return std::unexpected(fmt::format("iloc version {} is unknown", version));
  if (!libheif_reads_width(offset_size) || !libheif_reads_width(length_size) ||
      !libheif_reads_width(base_size) || !libheif_reads_width(index_size)) {
    return std::unexpected(fmt::format(
        "the iloc box has fields of {}, {}, {} and {} bytes (offset, length, base offset, "
        "index), not each 0, 4 or 8 bytes",
        offset_size, length_size, base_size, index_size));
  }
  // Every extent then takes bytes of the box, so the extents kept are no
  // more than the box's bytes can declare; libheif reads no bytes of an
  // extent without a length.
  if (length_size == 0)
    return std::unexpected(std::string("the iloc box gives its extents no length field"));
  if (version == 1 && index_size != 0)
    return std::unexpected(std::string("the iloc box of version 1 has extent indices"));
  const unsigned id_size = version < 2 ? 2 : 4;
  const std::uint64_t count = c.be(id_size);
  const unsigned entry_size = id_size + (version >= 1 ? 2 : 0) + 2 + base_size + 2;
  const unsigned extent_size = index_size + offset_size + length_size;
  if (count > kMaxHeifItems) {
    return std::unexpected(
        fmt::format("the iloc box places {} items, more than {}", count, kMaxHeifItems));
  }
  if (count > c.left() / entry_size)
    return std::unexpected(fmt::format("the iloc box places {} items it has no room for", count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto id = static_cast<std::uint32_t>(c.be(id_size));
    const unsigned method = version >= 1 ? static_cast<unsigned>(c.be(2) & 15) : 0;
    // The data reference index is not looked at: libheif reads every item
    // from this file whatever it says.
    c.be(2);
    const std::uint64_t base = c.be(base_size);
    const std::uint64_t extents = c.be(2);
    if (!c.ok()) break;
    if (extents > kMaxHeifExtents) {
      return std::unexpected(fmt::format("the iloc box gives item {} {} extents, more than {}", id,
                                         extents, kMaxHeifExtents));
    }
    if (extent_size == 0 || extents > c.left() / extent_size)
      return std::unexpected(std::string("the iloc box is cut off"));
    std::vector<HeifExtent> pieces;
    pieces.reserve(static_cast<std::size_t>(extents));
    for (std::uint64_t e = 0; e < extents; ++e) {
      c.be(index_size);
      const std::uint64_t offset = c.be(offset_size);
      const std::uint64_t length = c.be(length_size);
      if (offset > UINT64_MAX - base)
        return std::unexpected(std::string("an iloc offset overflows"));
      pieces.push_back(HeifExtent{base + offset, length});
    }
    HeifItem& item = out.items[id];
    if (item.located || item.unreadable_place)
      return std::unexpected(fmt::format("the iloc box places item {} twice", id));
    // Data built from other items' (method 2) libheif does not read at all.
    item.extents = std::move(pieces);
    item.located = method == 0 || method == 1;
    item.unreadable_place = !item.located;
    item.in_idat = method == 1;
  }
  if (!c.ok()) return std::unexpected(std::string("the iloc box is cut off"));
  if (c.left() != 0) return std::unexpected(longer_than_fields("iloc", box, c.at()));
  return {};
}

// The null-terminated strings of an infe box after its fixed fields, the
// last of them optional (libheif reads an absent one as empty); false when
// one is cut off or bytes are left after them.
bool infe_strings_fill(Cursor& e, std::size_t end, std::span<const std::uint8_t> meta,
                       int strings) {
  std::size_t at = e.at();
  for (int i = 0; i < strings && at < end; ++i) {
    const auto* from = meta.data() + at;
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(from, 0, end - at));
    if (nul == nullptr) return false;
    at += static_cast<std::size_t>(nul - from) + 1;
  }
  return at == end;
}

std::expected<void, std::string> parse_iinf(std::span<const std::uint8_t> meta, const Box& box,
                                            HeifItems& out) {
  Cursor c(meta, box.body, box.end);
  const auto version = static_cast<unsigned>(c.be(1));
  c.be(3);
  const std::uint64_t count = c.be(version == 0 ? 2 : 4);
  if (!c.ok()) return std::unexpected(std::string("the iinf box is cut off"));
  if (count > kMaxHeifItems) {
    return std::unexpected(
        fmt::format("the iinf box declares {} items, more than {}", count, kMaxHeifItems));
  }
  auto entries = child_boxes(meta, c.at(), box.end);
  if (!entries) return std::unexpected("iinf: " + entries.error());
  // libheif reads as many boxes as the count says.
  if (entries->size() != count) {
    return std::unexpected(
        fmt::format("the iinf box counts {} entries and holds {}", count, entries->size()));
  }
  for (const Box& infe : *entries) {
    if (infe.type != "infe") continue;
    Cursor e(meta, infe.body, infe.end);
    const auto v = static_cast<unsigned>(e.be(1));
    e.be(3);
    // The old forms: an id and no item type.
    const auto id = static_cast<std::uint32_t>(e.be(v <= 2 ? 2 : 4));
    e.be(2);
    std::string type = v >= 2 ? e.fourcc() : std::string();
    if (!e.ok()) return std::unexpected(std::string("an infe box is cut off"));
    // Its name; a mime item's content type and encoding, a uri item's type.
    const int strings = type == "mime" ? 3 : type == "uri " ? 2 : 1;
    if (v >= 2 && !infe_strings_fill(e, infe.end, meta, strings))
      return std::unexpected(fmt::format("the infe box of item {} is not filled by its names", id));
    HeifItem& item = out.items[id];
    if (item.declared)
      return std::unexpected(fmt::format("the iinf box declares item {} twice", id));
    item.declared = true;
    item.type = std::move(type);
  }
  return {};
}

std::expected<void, std::string> parse_iref(std::span<const std::uint8_t> meta, const Box& box,
                                            HeifItems& out) {
  Cursor c(meta, box.body, box.end);
  const auto version = static_cast<unsigned>(c.be(1));
  c.be(3);
  if (!c.ok()) return std::unexpected(std::string("the iref box is cut off"));
  const unsigned id_size = version == 0 ? 2 : 4;
  auto refs = child_boxes(meta, c.at(), box.end);
  if (!refs) return std::unexpected("iref: " + refs.error());
  for (const Box& ref : *refs) {
    Cursor r(meta, ref.body, ref.end);
    HeifReference entry{ref.type, static_cast<std::uint32_t>(r.be(id_size)), {}};
    const std::uint64_t count = r.be(2);
    if (count > r.left() / id_size)
      return std::unexpected(
          fmt::format("a {} reference names more items than it holds", ref.type));
    for (std::uint64_t i = 0; i < count; ++i)
      entry.to.push_back(static_cast<std::uint32_t>(r.be(id_size)));
    if (!r.ok()) return std::unexpected(fmt::format("a {} reference is cut off", ref.type));
    // libheif reads the references one after the other, whatever the size
    // of their boxes: what a longer box hides is a reference to libheif.
    if (r.left() != 0) {
      return std::unexpected(longer_than_fields(ref.type + " reference", ref, r.at()));
    }
    out.references.push_back(std::move(entry));
  }
  return {};
}

// The properties whose fields the claim reads, each filled by its fields.
std::expected<void, std::string> check_property(std::span<const std::uint8_t> meta, const Box& p) {
  const std::size_t n = p.end - p.body;
  const auto body = meta.subspan(p.body, n);
  std::size_t used = n;
  if (p.type == "ispe") {
    used = 12;
  } else if (p.type == "pixi") {
    used = n < 5 ? 5 : 5 + std::size_t{body[4]};
  } else if (p.type == "auxC") {
    if (n < 4 || std::memchr(body.data() + 4, 0, n - 4) == nullptr)
      return std::unexpected(std::string("an auxC box's type is cut off"));
  } else if (p.type == "hvcC") {
    const auto end = for_each_hvcc_unit(body, [](std::span<const std::uint8_t>) {});
    if (!end) return std::unexpected(std::string("an hvcC box is cut off"));
    used = *end;
  }
  if (used != n) return std::unexpected(longer_than_fields(p.type, p, p.body + used));
  return {};
}

std::expected<void, std::string> parse_iprp(std::span<const std::uint8_t> meta, const Box& box,
                                            HeifItems& out) {
  auto children = child_boxes(meta, box.body, box.end);
  if (!children) return std::unexpected("iprp: " + children.error());
  bool have_ipco = false, have_ipma = false;
  for (const Box& child : *children) {
    if (child.type == "ipco" || child.type == "ipma") {
      bool& had = child.type == "ipco" ? have_ipco : have_ipma;
      if (had)
        return std::unexpected(fmt::format("the iprp box holds a second {} box", child.type));
      had = true;
    }
    if (child.type == "ipco") {
      auto props = child_boxes(meta, child.body, child.end);
      if (!props) return std::unexpected("ipco: " + props.error());
      for (const Box& p : *props) {
        auto fits = check_property(meta, p);
        if (!fits) return std::unexpected(fits.error());
        out.properties.push_back(HeifProperty{p.type, p.body, p.end});
      }
    } else if (child.type == "ipma") {
      Cursor c(meta, child.body, child.end);
      const auto version = static_cast<unsigned>(c.be(1));
      const std::uint64_t flags = c.be(3);
      const std::uint64_t count = c.be(4);
      const unsigned id_size = version < 1 ? 2 : 4;
      const unsigned index_size = (flags & 1) != 0 ? 2 : 1;
      if (count > kMaxHeifItems) {
        return std::unexpected(
            fmt::format("the ipma box lists {} items, more than {}", count, kMaxHeifItems));
      }
      if (count > c.left() / (id_size + 1))
        return std::unexpected(std::string("the ipma box is cut off"));
      std::set<std::uint32_t> associated;
      for (std::uint64_t i = 0; i < count && c.ok(); ++i) {
        const auto id = static_cast<std::uint32_t>(c.be(id_size));
        const std::uint64_t n = c.be(1);
        if (!c.ok() || n > c.left() / index_size) break;
        if (!associated.insert(id).second)
          return std::unexpected(fmt::format("the ipma box lists item {} twice", id));
        std::vector<std::uint32_t>& list = out.items[id].properties;
        for (std::uint64_t a = 0; a < n; ++a) {
          const std::uint64_t v = index_size == 2 ? c.be(2) & 0x7FFF : c.be(1) & 0x7F;
          if (v != 0) list.push_back(static_cast<std::uint32_t>(v - 1));
        }
      }
      if (!c.ok() || associated.size() != count)
        return std::unexpected(std::string("the ipma box is cut off"));
      if (c.left() != 0) return std::unexpected(longer_than_fields("ipma", child, c.at()));
    }
  }
  return {};
}

// The bytes of every item libheif reads when it opens the file: each inside
// the file (or idat), its extents apart, and all of them together no more
// than the file holds, so that what libheif reads of them is bounded by the
// file's size.
std::expected<void, std::string> check_item_bytes(const HeifItems& items, std::uint64_t file_size) {
  std::uint64_t total = 0;
  const std::uint64_t idat_size = items.idat_end - items.idat_body;
  for (const auto& [id, item] : items.items) {
    if (!item.located) continue;
    const std::uint64_t whole = item.in_idat ? idat_size : file_size;
    std::vector<HeifExtent> sorted;
    std::uint64_t own = 0;
    for (const HeifExtent& e : item.extents) {
      if (e.offset > whole || e.length > whole - e.offset)
        return std::unexpected(fmt::format("the bytes of item {} are not in the file", id));
      own += e.length;
      if (e.length > 0) sorted.push_back(e);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const HeifExtent& a, const HeifExtent& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (sorted[i].offset < sorted[i - 1].offset + sorted[i - 1].length)
        return std::unexpected(fmt::format("the extents of item {} overlap", id));
    }
    // Apart, an item's extents are no more than the file; the sum stops
    // growing once it passes the file.
    total = std::min(total + own, file_size + 1);
  }
  if (total > file_size) {
    return std::unexpected(
        fmt::format("the bytes of the items add up to more than the file's {}", file_size));
  }
  return {};
}

}  // namespace

std::expected<HeifItems, std::string> read_heif_items(const RegularFile& file) {
  HeifItems out;
  auto meta = read_meta_box(file);
  if (!meta) return std::unexpected(meta.error());
  out.meta = std::move(*meta);
  const std::span<const std::uint8_t> bytes(out.meta);
  // The meta box is a full box: version and flags, then its children.
  auto boxes = child_boxes(bytes, std::min<std::size_t>(4, bytes.size()), bytes.size());
  if (!boxes) return std::unexpected("meta: " + boxes.error());
  bool have_pitm = false;
  // libheif reads the first box of each of these; a second one is read by
  // no one the same way.
  std::set<std::string> seen;
  for (const Box& box : *boxes) {
    static const std::set<std::string> single = {"pitm", "iloc", "iinf", "iref", "iprp", "idat"};
    if (single.contains(box.type) && !seen.insert(box.type).second)
      return std::unexpected(fmt::format("the meta box holds a second {} box", box.type));
    std::expected<void, std::string> parsed;
    if (box.type == "pitm") {
      Cursor c(bytes, box.body, box.end);
      const auto version = static_cast<unsigned>(c.be(1));
      c.be(3);
      out.primary = static_cast<std::uint32_t>(c.be(version == 0 ? 2 : 4));
      if (!c.ok()) return std::unexpected(std::string("the pitm box is cut off"));
      if (c.left() != 0) return std::unexpected(longer_than_fields("pitm", box, c.at()));
      have_pitm = true;
    } else if (box.type == "iloc") {
      parsed = parse_iloc(bytes, box, out);
    } else if (box.type == "iinf") {
      parsed = parse_iinf(bytes, box, out);
    } else if (box.type == "iref") {
      parsed = parse_iref(bytes, box, out);
    } else if (box.type == "iprp") {
      parsed = parse_iprp(bytes, box, out);
    } else if (box.type == "idat") {
      out.idat_body = box.body;
      out.idat_end = box.end;
    }
    if (!parsed) return std::unexpected(parsed.error());
  }
  if (!have_pitm) return std::unexpected(std::string("the file names no primary image"));
  for (auto& [id, item] : out.items) {
    for (const std::uint32_t p : item.properties) {
      if (p >= out.properties.size())
        return std::unexpected(fmt::format("item {} names a property that does not exist", id));
    }
  }
  auto bytes_fit = check_item_bytes(out, file.size());
  if (!bytes_fit) return std::unexpected(bytes_fit.error());
  return out;
}

std::expected<HeifItemReader, std::string> HeifItemReader::open(const RegularFile& file,
                                                                const HeifItems& items,
                                                                const HeifItem& item) {
  if (!item.located) return std::unexpected(std::string("its bytes are not in the file"));
  HeifItemReader reader(file, items, item.in_idat);
  const std::uint64_t whole = item.in_idat ? items.idat_end - items.idat_body : file.size();
  for (const HeifExtent& e : item.extents) {
    if (e.length == 0) return std::unexpected(std::string("an extent of its bytes is empty"));
    if (e.offset > whole || e.length > whole - e.offset)
      return std::unexpected(std::string("its bytes are not in the file"));
    reader.starts_.push_back(reader.size_);
    reader.extents_.push_back(e);
    reader.size_ += e.length;
  }
  std::vector<HeifExtent> sorted = reader.extents_;
  std::sort(sorted.begin(), sorted.end(),
            [](const HeifExtent& a, const HeifExtent& b) { return a.offset < b.offset; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].offset < sorted[i - 1].offset + sorted[i - 1].length)
      return std::unexpected(std::string("extents of its bytes overlap"));
  }
  return reader;
}

bool HeifItemReader::read_file(std::uint64_t offset, std::size_t n, std::uint8_t* out) const {
  if (in_idat_) {
    std::memcpy(out, items_->meta.data() + items_->idat_body + offset, n);
    return true;
  }
  if (n >= kBlock) return pread_all(file_->fd(), offset, n, out);
  if (block_.empty() || offset < block_at_ || offset + n > block_at_ + block_.size()) {
    const std::uint64_t file_size = file_->size();
    if (offset > file_size || n > file_size - offset) return false;
    block_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, file_size - offset)));
    block_at_ = offset;
    if (!pread_all(file_->fd(), offset, block_.size(), block_.data())) {
      block_.clear();
      return false;
    }
  }
  std::memcpy(out, block_.data() + (offset - block_at_), n);
  return true;
}

bool HeifItemReader::read(std::uint64_t pos, std::size_t n, std::uint8_t* out) const {
  if (pos > size_ || n > size_ - pos) return false;
  // The extent that holds pos: the last that begins at or before it.
  auto at = std::upper_bound(starts_.begin(), starts_.end(), pos);
  for (auto i = static_cast<std::size_t>(at - starts_.begin()) - 1; n > 0; ++i) {
    const HeifExtent& e = extents_[i];
    const std::uint64_t into = pos - starts_[i];
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, e.length - into));
    if (!read_file(e.offset + into, take, out)) return false;
    out += take;
    n -= take;
    pos += take;
  }
  return true;
}

std::expected<std::vector<std::uint8_t>, std::string> read_item_bytes(const RegularFile& file,
                                                                      const HeifItems& items,
                                                                      const HeifItem& item,
                                                                      std::uint64_t max_bytes) {
  auto reader = HeifItemReader::open(file, items, item);
  if (!reader) return std::unexpected(reader.error());
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min(reader->size(), max_bytes)));
  if (!reader->read(0, out.size(), out.data()))
    return std::unexpected(std::string("its bytes cannot be read"));
  return out;
}

}  // namespace vorpix::imaging_internal
