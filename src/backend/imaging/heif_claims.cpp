// What the decode of a HEIF file's primary image would allocate, found from
// its boxes before libheif decodes anything. libheif 1.15 makes a grid's or
// an overlay's raster at the size its record declares however few tiles
// fill it, and a coded image at the size its parameter sets announce
// (those in hvcC and those in the item's own data alike), whatever the
// item's ispe says; each of those sizes, and the tiles of a grid together,
// must fit the decoding limit of the other decoders, a grid must be covered
// by what its tiles' data can fill, and no item may be decoded twice for
// one raster (a grid naming one tile item in every cell, or itself).
#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>

#include "backend/imaging/decode_internal.h"
#include "backend/imaging/heif_items.h"

namespace vorpix::imaging_internal {
namespace {

using Size = std::pair<std::uint64_t, std::uint64_t>;

// What an image's decode makes: the raster it claims, and the part of it
// its coded data can fill (a coded image fills no more than its parameter
// sets announce, whatever its ispe says).
struct Raster {
  Size claim;
  Size fills;
  /// The pixels of the rasters its decode holds at once at its peak (its
  /// own among them), each counted as a raster of three samples.
  std::uint64_t peak = 0;
};

std::uint64_t pixels_of(Size s) {
  return s.first * s.second;
}

// Pixels of one 8-bit RGB raster within the decoding limit.
constexpr std::uint64_t kMaxPixels = kMaxDecodeBytes / 3;

bool fits(std::uint64_t w, std::uint64_t h) {
  return w == 0 || h <= kMaxPixels / w;
}

// What a grid's tiles or an overlay's images claim together beyond the limit.
std::string parts_too_large_text(std::string_view parts, std::string_view whole, std::uint64_t w,
                                 std::uint64_t h) {
  return fmt::format(
      "the {} of the {}x{} {} hold more than {} pixels, beyond the decoding limit of 512 MiB",
      parts, w, h, whole, kMaxPixels);
}

// Derived images (grids, overlays, identities) made of derived images: a
// phone's primary image is one grid of coded tiles.
constexpr int kMaxDerivationDepth = 8;

// The bytes of a parameter set read to find its size; the fields before it
// take at most about a hundred.
constexpr std::size_t kParameterSetHead = 512;

class Bits {
 public:
  explicit Bits(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  std::uint64_t u(unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (at_ >= bytes_.size() * 8) {
        ok_ = false;
        return 0;
      }
      v = (v << 1) | ((bytes_[at_ >> 3] >> (7 - (at_ & 7))) & 1u);
      ++at_;
    }
    return v;
  }
  // Exp-Golomb, as HEVC codes its sizes.
  std::uint64_t ue() {
    unsigned zeros = 0;
    while (ok_ && u(1) == 0) {
      if (++zeros > 32) ok_ = false;
    }
    return ok_ ? (std::uint64_t{1} << zeros) - 1 + u(zeros) : 0;
  }
  // AV1's uvlc().
  std::uint64_t uvlc() {
    unsigned zeros = 0;
    while (ok_ && u(1) == 0) ++zeros;
    if (zeros >= 32) return UINT32_MAX;
    return (std::uint64_t{1} << zeros) - 1 + u(zeros);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The bytes of a NAL unit's payload with the emulation prevention bytes
// (00 00 03) taken out.
std::vector<std::uint8_t> rbsp_of(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size());
  int zeros = 0;
  for (const std::uint8_t b : payload) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

int hevc_nal_type(std::span<const std::uint8_t> nal) {
  return nal.empty() ? -1 : (nal[0] >> 1) & 0x3F;
}
constexpr int kHevcSps = 33;
constexpr unsigned kAv1SequenceHeader = 1;

std::string too_large(std::string_view label, std::string_view detail) {
  return fmt::format("{} 图像尺寸过大: {}", label, detail);
}
std::string unreadable(std::string_view label, std::string_view detail) {
  return fmt::format("读取 {} 第一帧失败: {}", label, detail);
}

// The luma size an HEVC sequence parameter set announces, from the NAL unit
// (its two header bytes first).
std::expected<Size, std::string> hevc_sps_size(const std::vector<std::uint8_t>& nal) {
  if (nal.size() < 3 || hevc_nal_type(nal) != kHevcSps)
    return std::unexpected(std::string("not a sequence parameter set"));
  const std::vector<std::uint8_t> rbsp = rbsp_of(std::span<const std::uint8_t>(nal).subspan(2));
  Bits b(rbsp);
  b.u(4);  // sps_video_parameter_set_id
  const auto sub_layers = static_cast<unsigned>(b.u(3));
  b.u(1);
  // profile_tier_level(): the general profile and level, then each sub-layer's.
  b.u(88);
  b.u(8);
  std::array<std::uint64_t, 8> present{};
  for (unsigned i = 0; i < sub_layers; ++i) present[i] = b.u(2);
  if (sub_layers > 0) b.u(2 * (8 - sub_layers));
  for (unsigned i = 0; i < sub_layers; ++i) {
    if ((present[i] & 2) != 0) b.u(88);
    if ((present[i] & 1) != 0) b.u(8);
  }
  const std::uint64_t id = b.ue();  // sps_seq_parameter_set_id
  const std::uint64_t chroma = b.ue();
  if (chroma == 3) b.u(1);  // separate_colour_plane_flag
  const std::uint64_t w = b.ue();
  const std::uint64_t h = b.ue();
  if (!b.ok()) return std::unexpected(std::string("a sequence parameter set is cut off"));
  if (id > 15 || chroma > 3)
    return std::unexpected(std::string("a sequence parameter set holds values out of range"));
  return Size{w, h};
}

// The largest frame an AV1 sequence header OBU's payload announces.
std::expected<Size, std::string> av1_sequence_size(const std::vector<std::uint8_t>& payload) {
  Bits b(payload);
  b.u(3);  // seq_profile
  b.u(1);  // still_picture
  if (b.u(1) != 0) {
    b.u(5);  // reduced_still_picture_header: one seq_level_idx
  } else {
    bool decoder_model = false;
    std::uint64_t delay_bits = 0;
    if (b.u(1) != 0) {  // timing_info_present_flag
      b.u(32);
      b.u(32);
      if (b.u(1) != 0) b.uvlc();
      decoder_model = b.u(1) != 0;
      if (decoder_model) {
        delay_bits = b.u(5) + 1;
        b.u(32);
        b.u(5);
        b.u(5);
      }
    }
    const bool display_delay = b.u(1) != 0;
    const std::uint64_t points = b.u(5) + 1;
    for (std::uint64_t i = 0; i < points && b.ok(); ++i) {
      b.u(12);
      if (b.u(5) > 7) b.u(1);
      if (decoder_model && b.u(1) != 0) {
        b.u(static_cast<unsigned>(delay_bits));
        b.u(static_cast<unsigned>(delay_bits));
        b.u(1);
      }
      if (display_delay && b.u(1) != 0) b.u(4);
    }
  }
  const auto w_bits = static_cast<unsigned>(b.u(4) + 1);
  const auto h_bits = static_cast<unsigned>(b.u(4) + 1);
  const std::uint64_t w = b.u(w_bits) + 1;
  const std::uint64_t h = b.u(h_bits) + 1;
  if (!b.ok()) return std::unexpected(std::string("a sequence header is cut off"));
  return Size{w, h};
}

class ClaimWalk {
 public:
  ClaimWalk(const RegularFile& file, const HeifItems& items, std::string_view label)
      : file_(file), items_(items), label_(label) {
    for (const HeifReference& r : items_.references) {
      // libheif takes the first reference of a type from an item.
      first_reference_.try_emplace({r.from, r.type}, &r.to);
      if (r.type != "auxl") continue;
      for (const std::uint32_t to : r.to) auxiliaries_.emplace(to, r.from);
    }
  }

  // The raster the item's decode makes, with the alpha images libheif adds
  // to it; every raster it makes on the way checked.
  std::expected<Raster, std::string> image(std::uint32_t id, int depth) {
    auto own = image_alone(id, depth);
    if (!own) return own;
    // libheif decodes the alpha image of every image it decodes, a tile's
    // too, and moves its plane into it; any auxiliary image is taken for
    // one here.
    const auto [from, to] = auxiliaries_.equal_range(id);
    for (auto aux_of = from; aux_of != to; ++aux_of) {
      auto aux = image(aux_of->second, depth + 1);
      if (!aux) return aux;
      own->peak = std::max(own->peak, pixels_of(own->claim) + aux->peak);
    }
    return own;
  }

  std::uint64_t decoder_runs() const { return runs_; }
  // Bytes of one pixel of a planar three-sample raster of libheif's:
  // 16-bit samples when any coded image has more than 8 bits.
  std::uint64_t pixel_bytes() const { return deep_ ? 6 : 3; }

 private:
  std::expected<Raster, std::string> image_alone(std::uint32_t id, int depth) {
    if (!seen_.insert(id).second) {
      return std::unexpected(
          unreadable(label_, fmt::format("image item {} is used more than once in the image", id)));
    }
    if (depth > kMaxDerivationDepth) {
      return std::unexpected(unreadable(
          label_, fmt::format("its images are derived more than {} deep", kMaxDerivationDepth)));
    }
    const auto found = items_.items.find(id);
    if (found == items_.items.end()) return Raster{};  // libheif refuses it on its own
    const HeifItem& item = found->second;
    const bool is_coded = item.type == "hvc1" || item.type == "av01";
    // A coded image is a run of the decoder; the images made of others
    // are few in any photo, and bound the walk through them.
    if (is_coded ? ++runs_ > kMaxHeifDecoderRuns : ++derived_ > kMaxHeifDerivedImages)
      return std::unexpected(too_many_runs());
    const std::optional<Size> declared = ispe_of(item);
    if (declared && !fits(declared->first, declared->second))
      return std::unexpected(too_large(label_, too_large_text(declared->first, declared->second)));
    if (is_coded) return coded(id, item, declared);
    if (item.type == "grid") return grid(id, item, depth);
    if (item.type == "iovl") return overlay(id, item, depth);
    if (item.type == "iden") {
      // Decoded into the source's raster.
      const std::vector<std::uint32_t> sources = references(id, "dimg");
      if (sources.size() == 1) return image(sources.front(), depth + 1);
    }
    const Size size = declared.value_or(Size{});
    return Raster{size, size, pixels_of(size)};
  }

  std::string too_many_runs() const {
    return fmt::format(
        "{} 图像分块过多: decoding it takes more than {} runs of the decoder or {} images made of "
        "others",
        label_, kMaxHeifDecoderRuns, kMaxHeifDerivedImages);
  }

  std::optional<Size> ispe_of(const HeifItem& item) const {
    for (const std::uint32_t p : item.properties) {
      const HeifProperty& prop = items_.properties[p];
      if (prop.type != "ispe") continue;
      Cursor c(items_.meta, prop.body, prop.end);
      c.be(4);  // version and flags
      const std::uint64_t w = c.be(4), h = c.be(4);
      if (!c.ok()) return std::nullopt;
      return Size{w, h};
    }
    return std::nullopt;
  }

  const HeifProperty* property(const HeifItem& item, std::string_view type) const {
    for (const std::uint32_t p : item.properties) {
      if (items_.properties[p].type == type) return &items_.properties[p];
    }
    return nullptr;
  }

  std::span<const std::uint8_t> body_of(const HeifProperty& p) const {
    return std::span<const std::uint8_t>(items_.meta).subspan(p.body, p.end - p.body);
  }

  // The first reference of the type from the item, as libheif takes it.
  std::vector<std::uint32_t> references(std::uint32_t id, std::string_view type) const {
    const auto found = first_reference_.find({id, std::string(type)});
    return found == first_reference_.end() ? std::vector<std::uint32_t>{} : *found->second;
  }

  // A coded image: it claims the largest of its ispe and of every size its
  // parameter sets announce, each within the limit, and fills no more than
  // the smallest of them.
  std::expected<Raster, std::string> coded(std::uint32_t id, const HeifItem& item,
                                           std::optional<Size> declared) {
    Size size = declared.value_or(Size{0, 0});
    std::optional<Size> fills = declared;
    std::optional<std::string> refusal;
    // Answers whether to look further.
    auto take = [&](const std::expected<Size, std::string>& announced) {
      if (!announced) {
        refusal = unreadable(
            label_, fmt::format("the parameter sets of image item {}: {}", id, announced.error()));
      } else if (!fits(announced->first, announced->second)) {
        refusal = too_large(label_, too_large_text(announced->first, announced->second));
      } else {
        size.first = std::max(size.first, announced->first);
        size.second = std::max(size.second, announced->second);
        fills = Size{std::min(fills.value_or(*announced).first, announced->first),
                     std::min(fills.value_or(*announced).second, announced->second)};
      }
      return !refusal;
    };
    const bool hevc = item.type == "hvc1";
    if (const HeifProperty* config = property(item, hevc ? "hvcC" : "av1C")) {
      const std::span<const std::uint8_t> body = body_of(*config);
      // bitDepthLumaMinus8 of hvcC; high_bitdepth of av1C.
      if (hevc ? body.size() > 17 && (body[17] & 7) != 0 : body.size() > 2 && (body[2] & 0x40) != 0)
        deep_ = true;
      if (hevc) {
        hvcc_sizes(body, take);
      } else if (body.size() > 4) {
        obu_sizes(body.subspan(4), take);
      }
    }
    if (!refusal) data_sizes(id, item, hevc, take, refusal);
    if (refusal) return std::unexpected(*refusal);
    // The decoder's picture and libheif's copy of it (then its RGB form).
    return Raster{size, fills.value_or(Size{}), 2 * pixels_of(size)};
  }

  template <class Take>
  static void hvcc_sizes(std::span<const std::uint8_t> body, Take& take) {
    if (body.size() < 23) return;  // libheif refuses such a record itself
    std::size_t at = 23;
    for (unsigned a = 0, arrays = body[22]; a < arrays; ++a) {
      if (body.size() - at < 3) return;
      const unsigned count = (unsigned{body[at + 1]} << 8) | body[at + 2];
      at += 3;
      for (unsigned i = 0; i < count; ++i) {
        if (body.size() - at < 2) return;
        const std::size_t len = (std::size_t{body[at]} << 8) | body[at + 1];
        at += 2;
        if (body.size() - at < len) return;
        const auto nal = body.subspan(at, len);
        at += len;
        if (hevc_nal_type(nal) == kHevcSps &&
            !take(hevc_sps_size(std::vector<std::uint8_t>(nal.begin(), nal.end()))))
          return;
      }
    }
  }

  // OBUs of a byte range (av1C's configOBUs), each sequence header's size.
  template <class Take>
  static void obu_sizes(std::span<const std::uint8_t> bytes, Take& take) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const auto obu = next_obu(
          [&](std::uint64_t pos, std::size_t n, std::uint8_t* out) {
            if (pos > bytes.size() || n > bytes.size() - pos) return false;
            std::copy_n(bytes.data() + pos, n, out);
            return true;
          },
          at, bytes.size());
      if (!obu) return;
      if (obu->type == kAv1SequenceHeader) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(obu->size, kParameterSetHead));
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(obu->payload);
        if (!take(av1_sequence_size(
                std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(n)))))
          return;
      }
      at = static_cast<std::size_t>(obu->payload + obu->size);
    }
  }

  struct Obu {
    unsigned type = 0;
    std::uint64_t payload = 0;
    std::uint64_t size = 0;
  };

  // The OBU at \p at: its header, and where its payload lies; nothing when
  // the header is damaged or the payload runs past \p end (the decoder
  // stops there too).
  template <class Read>
  static std::optional<Obu> next_obu(const Read& read, std::uint64_t at, std::uint64_t end) {
    std::uint8_t head[10] = {};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, end - at));
    if (n == 0 || !read(at, n, head)) return std::nullopt;
    if ((head[0] & 0x80) != 0) return std::nullopt;
    Obu obu;
    obu.type = (head[0] >> 3) & 15;
    std::size_t used = (head[0] & 0x04) != 0 ? 2 : 1;
    if ((head[0] & 0x02) != 0) {
      std::uint64_t v = 0;
      for (unsigned i = 0;; ++i) {
        if (i == 8 || used >= n) return std::nullopt;
        const std::uint8_t b = head[used++];
        v |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if ((b & 0x80) == 0) break;
      }
      obu.size = v;
    } else {
      obu.size = end - at - std::min<std::uint64_t>(used, end - at);
    }
    if (used > end - at || obu.size > end - at - used) return std::nullopt;
    obu.payload = at + used;
    return obu;
  }

  // The parameter sets inside the item's own data, which the decoder reads
  // after those of its configuration box.
  // The item's bytes are read once for all the items decoded: refused when
  // they share bytes with another's (two tiles of one coded tile, say).
  std::optional<std::string> claim_bytes(std::uint32_t id, const HeifItemReader& reader) {
    std::map<std::uint64_t, std::uint64_t>& taken = reader.in_idat() ? idat_taken_ : file_taken_;
    for (const HeifExtent& e : reader.extents()) {
      auto next = taken.lower_bound(e.offset);
      const bool after_previous = next == taken.begin() || std::prev(next)->second <= e.offset;
      const bool before_next = next == taken.end() || e.offset + e.length <= next->first;
      if (!after_previous || !before_next) {
        return unreadable(label_,
                          fmt::format("the bytes of image item {} are also another item's", id));
      }
      taken.emplace(e.offset, e.offset + e.length);
    }
    return std::nullopt;
  }

  template <class Take>
  void data_sizes(std::uint32_t id, const HeifItem& item, bool hevc, Take& take,
                  std::optional<std::string>& refusal) {
    auto opened = HeifItemReader::open(file_, items_, item);
    if (!opened) {
      // libheif fails such an item as well.
      if (item.located && !item.extents.empty())
        refusal = unreadable(label_, fmt::format("image item {}: {}", id, opened.error()));
      return;
    }
    const HeifItemReader& reader = *opened;
    if ((refusal = claim_bytes(id, reader))) return;
    const std::uint64_t end = reader.size();
    auto read = [&](std::uint64_t pos, std::size_t n, std::uint8_t* out) {
      return reader.read(pos, n, out);
    };
    std::uint64_t at = 0;
    while (at < end) {
      std::uint64_t payload = 0, size = 0;
      bool wanted = false;
      if (hevc) {
        // libheif hands the decoder units with four-byte lengths and stops
        // at the first that does not fit.
        std::uint8_t head[6] = {};
        if (end - at < 4 || !read(at, 4, head)) return;
        size = Cursor(head, 0, 4).be(4);
        payload = at + 4;
        if (size > end - payload) return;
        if (size >= 2 && read(payload, 2, head + 4))
          wanted = hevc_nal_type(std::span<const std::uint8_t>(head + 4, 2)) == kHevcSps;
      } else {
        const auto obu = next_obu(read, at, end);
        if (!obu) return;
        payload = obu->payload;
        size = obu->size;
        wanted = obu->type == kAv1SequenceHeader;
      }
      if (wanted) {
        std::vector<std::uint8_t> head(
            static_cast<std::size_t>(std::min<std::uint64_t>(size, kParameterSetHead)));
        if (!read(payload, head.size(), head.data())) return;
        if (!take(hevc ? hevc_sps_size(head) : av1_sequence_size(head))) return;
      }
      at = payload + size;
    }
  }

  std::expected<std::vector<std::uint8_t>, std::string> record(std::uint32_t id,
                                                               const HeifItem& item,
                                                               std::string_view what) const {
    // The fields read take at most 28 bytes.
    auto bytes = read_item_bytes(file_, items_, item, 64);
    if (!bytes)
      return std::unexpected(
          unreadable(label_, fmt::format("the {} record of item {}: {}", what, id, bytes.error())));
    return bytes;
  }

  std::expected<Raster, std::string> grid(std::uint32_t id, const HeifItem& item, int depth) {
    auto data = record(id, item, "grid");
    if (!data) return std::unexpected(data.error());
    Cursor g(*data, 0, data->size());
    g.be(1);  // version
    const bool wide = (g.be(1) & 1) != 0;
    const std::uint64_t rows = g.be(1) + 1, cols = g.be(1) + 1;
    const std::uint64_t w = g.be(wide ? 4 : 2), h = g.be(wide ? 4 : 2);
    if (!g.ok())
      return std::unexpected(
          unreadable(label_, fmt::format("the grid record of item {} is cut off", id)));
    if (!fits(w, h)) return std::unexpected(too_large(label_, too_large_text(w, h)));
    const std::vector<std::uint32_t> tiles = references(id, "dimg");
    if (tiles.size() != rows * cols) {
      return std::unexpected(unreadable(
          label_, fmt::format("the grid of {}x{} tiles names {} tiles", rows, cols, tiles.size())));
    }
    if (tiles.size() > kMaxHeifDecoderRuns - std::min(runs_, kMaxHeifDecoderRuns))
      return std::unexpected(too_many_runs());
    InFlight in_flight;
    // libheif puts the tiles side by side by their ispe, row by row; each
    // fills what its data can fill of its place.
    std::uint64_t pixels = 0, covered_w = UINT64_MAX, covered_h = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
      std::uint64_t row_w = 0, row_h = UINT64_MAX;
      for (std::uint64_t c = 0; c < cols; ++c) {
        const std::uint32_t tile = tiles[r * cols + c];
        auto raster = image(tile, depth + 1);
        if (!raster) return std::unexpected(raster.error());
        const auto found = items_.items.find(tile);
        const Size placed = found != items_.items.end()
                                ? ispe_of(found->second).value_or(raster->claim)
                                : raster->claim;
        row_w += std::min(placed.first, raster->fills.first);
        row_h = std::min({row_h, placed.second, raster->fills.second});
        in_flight.add(raster->peak);
        pixels += raster->claim.first * raster->claim.second;
        if (pixels > kMaxPixels) {
          return std::unexpected(too_large(label_, parts_too_large_text("tiles", "grid", w, h)));
        }
      }
      covered_w = std::min(covered_w, row_w);
      covered_h += row_h;
    }
    if (covered_w < w || covered_h < h) {
      return std::unexpected(unreadable(
          label_, fmt::format("the tiles of the {}x{} grid cover only {}x{} pixels of it", w, h,
                              covered_w, covered_h)));
    }
    return Raster{Size{w, h}, Size{w, h}, w * h + in_flight.sum()};
  }

  std::expected<Raster, std::string> overlay(std::uint32_t id, const HeifItem& item, int depth) {
    auto data = record(id, item, "overlay");
    if (!data) return std::unexpected(data.error());
    Cursor o(*data, 0, data->size());
    o.be(1);  // version
    const bool wide = (o.be(1) & 1) != 0;
    o.be(8);  // the canvas fill colour
    const std::uint64_t w = o.be(wide ? 4 : 2), h = o.be(wide ? 4 : 2);
    if (!o.ok()) {
      return std::unexpected(
          unreadable(label_, fmt::format("the overlay record of item {} is cut off", id)));
    }
    if (!fits(w, h)) return std::unexpected(too_large(label_, too_large_text(w, h)));
    std::uint64_t pixels = 0;
    const std::vector<std::uint32_t> sources = references(id, "dimg");
    if (sources.size() > kMaxHeifDecoderRuns - std::min(runs_, kMaxHeifDecoderRuns))
      return std::unexpected(too_many_runs());
    InFlight in_flight;
    for (const std::uint32_t source : sources) {
      auto raster = image(source, depth + 1);
      if (!raster) return std::unexpected(raster.error());
      in_flight.add(raster->peak);
      pixels += raster->claim.first * raster->claim.second;
      if (pixels > kMaxPixels) {
        return std::unexpected(too_large(label_, parts_too_large_text("images", "overlay", w, h)));
      }
    }
    return Raster{Size{w, h}, Size{w, h}, w * h + in_flight.sum()};
  }

  // The largest peaks of the parts of a grid or an overlay, as many as
  // libheif decodes at once.
  class InFlight {
   public:
    void add(std::uint64_t peak) {
      auto smallest = std::min_element(top_.begin(), top_.end());
      *smallest = std::max(*smallest, peak);
    }
    std::uint64_t sum() const {
      std::uint64_t total = 0;
      for (const std::uint64_t p : top_) total += p;
      return total;
    }

   private:
    std::array<std::uint64_t, kHeifTileThreads> top_{};
  };

  const RegularFile& file_;
  const HeifItems& items_;
  std::string label_;
  std::map<std::pair<std::uint32_t, std::string>, const std::vector<std::uint32_t>*>
      first_reference_;
  std::multimap<std::uint32_t, std::uint32_t> auxiliaries_;  ///< image, its auxiliary
  std::set<std::uint32_t> seen_;
  std::uint64_t runs_ = 0;     ///< coded images walked: the decoder's runs
  std::uint64_t derived_ = 0;  ///< grids, overlays and identities walked
  bool deep_ = false;
  // The byte ranges of the items read so far: start, end.
  std::map<std::uint64_t, std::uint64_t> file_taken_, idat_taken_;
};

}  // namespace

std::expected<HeifDecodeClaim, std::string> check_heif_claims(const RegularFile& file,
                                                              std::string_view label) {
  // A file whose boxes cannot be read, or could be read otherwise, is
  // refused as libheif refuses a file it cannot open.
  auto items = read_heif_items(file);
  if (!items) return std::unexpected(fmt::format("打开 {} 文件失败: {}", label, items.error()));
  ClaimWalk walk(file, *items, label);
  auto image = walk.image(items->primary, 0);
  if (!image) return std::unexpected(image.error());
  // The rasters of the walk are libheif's planar ones, of 16-bit samples
  // when deep; then its 8-bit RGB form of the result beside the result,
  // then our copy beside that.
  const std::uint64_t out = pixels_of(image->claim);
  const std::uint64_t planar = walk.pixel_bytes();
  const std::uint64_t held = std::max({image->peak * planar, out * (planar + 3), out * 6});
  if (held > kMaxHeifHeldBytes) {
    return std::unexpected(too_large(
        label, fmt::format("its decode would hold {} MiB at once, beyond the limit of {} MiB",
                           held >> 20, kMaxHeifHeldBytes >> 20)));
  }
  return HeifDecodeClaim{items->primary, held, walk.decoder_runs(), image->claim.first,
                         image->claim.second};
}

}  // namespace vorpix::imaging_internal
