// The item boxes of a HEIF file, read as libheif reads them: the first meta
// box (pitm, iloc, iinf, iref, iprp, idat); every length is checked against
// the box around it before it is used.
#include "backend/imaging/heif_items.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

namespace vorpix::imaging_internal {
namespace {

struct Box {
  std::string type;
  std::size_t body = 0;
  std::size_t end = 0;
};

// The boxes in bytes[from, to).
std::expected<std::vector<Box>, std::string> child_boxes(std::span<const std::uint8_t> bytes,
                                                         std::size_t from, std::size_t to) {
  std::vector<Box> out;
  std::size_t at = from;
  while (at < to) {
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

bool pread_all(int fd, std::uint64_t offset, std::size_t n, std::uint8_t* out) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// The first meta box's body, found among the top-level boxes.
std::expected<std::vector<std::uint8_t>, std::string> read_meta_box(const RegularFile& file) {
  const std::uint64_t file_size = file.size();
  std::uint64_t at = 0;
  for (int boxes = 0; at + 8 <= file_size; ++boxes) {
    if (boxes == kMaxHeifTopLevelBoxes) {
      return std::unexpected(
          fmt::format("no meta box among the first {} boxes", kMaxHeifTopLevelBoxes));
    }
    std::uint8_t head[16];
    const std::size_t want = file_size - at >= 16 ? 16 : 8;
    if (!pread_all(file.fd(), at, want, head))
      return std::unexpected(std::string("the file cannot be read"));
    Cursor c(std::span<const std::uint8_t>(head, want), 0, want);
    std::uint64_t size = c.be(4);
    const std::string type = c.fourcc();
    if (size == 1) size = c.be(8);
    if (!c.ok()) return std::unexpected(fmt::format("the box header at byte {} is cut off", at));
    if (size == 0) size = file_size - at;
    const std::uint64_t head_size = c.at();
    if (size < head_size || size > file_size - at) {
      return std::unexpected(
          fmt::format("the {} box at byte {} claims {} bytes beyond the file", type, at, size));
    }
    if (type == "meta") {
      if (size - head_size > kMaxHeifMetaBytes) {
        return std::unexpected(fmt::format("the meta box of {} bytes is larger than {} bytes", size,
                                           kMaxHeifMetaBytes));
      }
      std::vector<std::uint8_t> body(static_cast<std::size_t>(size - head_size));
      if (!pread_all(file.fd(), at + head_size, body.size(), body.data()))
        return std::unexpected(std::string("the meta box cannot be read"));
      return body;
    }
    at += size;
  }
  return std::unexpected(std::string("the file has no meta box"));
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
  const unsigned id_size = version < 2 ? 2 : 4;
  const std::uint64_t count = c.be(id_size);
  for (std::uint64_t i = 0; i < count && c.ok(); ++i) {
    const auto id = static_cast<std::uint32_t>(c.be(id_size));
    const unsigned method = version >= 1 ? static_cast<unsigned>(c.be(2) & 15) : 0;
    // The data reference index is not looked at: libheif reads every item
    // from this file whatever it says.
    c.be(2);
    const std::uint64_t base = c.be(base_size);
    const std::uint64_t extents = c.be(2);
    std::vector<HeifExtent> pieces;
    for (std::uint64_t e = 0; e < extents && c.ok(); ++e) {
      c.be(index_size);
      const std::uint64_t offset = c.be(offset_size);
      const std::uint64_t length = c.be(length_size);
      if (offset > UINT64_MAX - base)
        return std::unexpected(std::string("an iloc offset overflows"));
      pieces.push_back(HeifExtent{base + offset, length});
    }
    // libheif takes an item's first entry; data built from other items'
    // (method 2) it does not read at all.
    HeifItem& item = out.items[id];
    if (item.located || item.unreadable_place) continue;
    item.extents = std::move(pieces);
    item.located = method == 0 || method == 1;
    item.unreadable_place = !item.located;
    item.in_idat = method == 1;
  }
  if (!c.ok()) return std::unexpected(std::string("the iloc box is cut off"));
  return {};
}

std::expected<void, std::string> parse_iinf(std::span<const std::uint8_t> meta, const Box& box,
                                            HeifItems& out) {
  Cursor c(meta, box.body, box.end);
  const auto version = static_cast<unsigned>(c.be(1));
  c.be(3);
  c.be(version == 0 ? 2 : 4);
  if (!c.ok()) return std::unexpected(std::string("the iinf box is cut off"));
  auto entries = child_boxes(meta, c.at(), box.end);
  if (!entries) return std::unexpected("iinf: " + entries.error());
  for (const Box& infe : *entries) {
    if (infe.type != "infe") continue;
    Cursor e(meta, infe.body, infe.end);
    const auto v = static_cast<unsigned>(e.be(1));
    e.be(3);
    if (v < 2) continue;  // no item type in the old forms
    const auto id = static_cast<std::uint32_t>(e.be(v == 2 ? 2 : 4));
    e.be(2);
    std::string type = e.fourcc();
    if (!e.ok()) return std::unexpected(std::string("an infe box is cut off"));
    out.items[id].type = std::move(type);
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
    out.references.push_back(std::move(entry));
  }
  return {};
}

std::expected<void, std::string> parse_iprp(std::span<const std::uint8_t> meta, const Box& box,
                                            HeifItems& out) {
  auto children = child_boxes(meta, box.body, box.end);
  if (!children) return std::unexpected("iprp: " + children.error());
  bool have_ipco = false;
  for (const Box& child : *children) {
    if (child.type == "ipco" && !have_ipco) {
      have_ipco = true;
      auto props = child_boxes(meta, child.body, child.end);
      if (!props) return std::unexpected("ipco: " + props.error());
      for (const Box& p : *props) out.properties.push_back(HeifProperty{p.type, p.body, p.end});
    } else if (child.type == "ipma") {
      Cursor c(meta, child.body, child.end);
      const auto version = static_cast<unsigned>(c.be(1));
      const std::uint64_t flags = c.be(3);
      const std::uint64_t count = c.be(4);
      for (std::uint64_t i = 0; i < count && c.ok(); ++i) {
        const auto id = static_cast<std::uint32_t>(c.be(version < 1 ? 2 : 4));
        const std::uint64_t n = c.be(1);
        std::vector<std::uint32_t>& list = out.items[id].properties;
        for (std::uint64_t a = 0; a < n && c.ok(); ++a) {
          const std::uint64_t v = (flags & 1) != 0 ? c.be(2) & 0x7FFF : c.be(1) & 0x7F;
          if (v != 0) list.push_back(static_cast<std::uint32_t>(v - 1));
        }
      }
      if (!c.ok()) return std::unexpected(std::string("the ipma box is cut off"));
    }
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
  for (const Box& box : *boxes) {
    std::expected<void, std::string> parsed;
    if (box.type == "pitm") {
      Cursor c(bytes, box.body, box.end);
      const auto version = static_cast<unsigned>(c.be(1));
      c.be(3);
      out.primary = static_cast<std::uint32_t>(c.be(version == 0 ? 2 : 4));
      if (!c.ok()) return std::unexpected(std::string("the pitm box is cut off"));
      have_pitm = true;
    } else if (box.type == "iloc") {
      parsed = parse_iloc(bytes, box, out);
    } else if (box.type == "iinf") {
      parsed = parse_iinf(bytes, box, out);
    } else if (box.type == "iref") {
      parsed = parse_iref(bytes, box, out);
    } else if (box.type == "iprp") {
      parsed = parse_iprp(bytes, box, out);
    } else if (box.type == "idat" && out.idat_end == 0) {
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
  return out;
}

HeifItemReader::HeifItemReader(const RegularFile& file, const HeifItems& items,
                               const HeifItem& item)
    : file_(file), items_(items), in_idat_(item.in_idat) {
  if (!item.located) return;
  const std::uint64_t whole = in_idat_ ? items.idat_end - items.idat_body : file.size();
  for (const HeifExtent& e : item.extents) {
    if (e.offset > whole || e.length > whole - e.offset) {
      // Bytes outside the file: libheif fails such an item as well.
      extents_.clear();
      size_ = 0;
      return;
    }
    const std::uint64_t length = e.length == 0 ? whole - e.offset : e.length;
    extents_.push_back(HeifExtent{e.offset, length});
    size_ += length;
  }
}

bool HeifItemReader::read(std::uint64_t pos, std::size_t n, std::uint8_t* out) const {
  for (const HeifExtent& e : extents_) {
    if (n == 0) break;
    if (pos >= e.length) {
      pos -= e.length;
      continue;
    }
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, e.length - pos));
    if (in_idat_) {
      std::memcpy(out, items_.meta.data() + items_.idat_body + e.offset + pos, take);
    } else if (!pread_all(file_.fd(), e.offset + pos, take, out)) {
      return false;
    }
    out += take;
    n -= take;
    pos = 0;
  }
  return n == 0;
}

std::expected<std::vector<std::uint8_t>, std::string> read_item_bytes(const RegularFile& file,
                                                                      const HeifItems& items,
                                                                      const HeifItem& item,
                                                                      std::uint64_t max_bytes) {
  const HeifItemReader reader(file, items, item);
  if (!item.located || (reader.size() == 0 && !item.extents.empty()))
    return std::unexpected(std::string("its bytes are not in the file"));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min(reader.size(), max_bytes)));
  if (!reader.read(0, out.size(), out.data()))
    return std::unexpected(std::string("its bytes cannot be read"));
  return out;
}

}  // namespace vorpix::imaging_internal
