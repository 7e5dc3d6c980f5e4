// What the decode of a HEIF file's primary image would hold, found from its
// boxes before libheif reads anything. libheif 1.15 makes a grid's or an
// overlay's raster at the size its record declares however few tiles fill
// it, and a coded image at the size its parameter sets announce (those in
// hvcC and those in the item's own data alike), whatever the item's ispe
// says; each of those sizes, and the tiles of a grid together, must fit the
// decoding limit of the other decoders, a grid must be covered by what its
// tiles' data can fill, and no item may be decoded twice for one raster (a
// grid naming one tile item in every cell, or itself).
//
// The bytes counted follow libheif 1.15 and its decoders as measured
// (bench/imaging/heif_claim_probe): libde265 holds its picture and about 1.4
// bytes a pixel of its own beside libheif's copy of the picture; dav1d
// about four times the picture's samples more; libheif turns a coded image
// into planar RGB of its samples' depth (two bytes a sample over 8 bits), a
// grid into one such raster of the depth its pixi box (or its first tile's
// configuration) names, and the result into 8-bit interleaved RGB through
// planar 8-bit RGB when it is deeper, each step beside the one before.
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
  /// The bytes its decode holds at once at its peak, its result among them.
  std::uint64_t peak = 0;
  /// The bytes of its result: planar RGB (with the alpha plane moved into it).
  std::uint64_t result = 0;
  /// Bytes a sample of its result, and whether an alpha plane came with it.
  std::uint64_t sample_bytes = 1;
  bool alpha = false;
};

std::uint64_t pixels_of(Size s) {
  return s.first * s.second;
}

// Pixels of one 8-bit RGB raster within the decoding limit.
constexpr std::uint64_t kMaxPixels = kMaxDecodeBytes / 3;

bool fits(std::uint64_t w, std::uint64_t h) {
  return w == 0 || h <= kMaxPixels / w;
}

// Bytes of one sample of the given bits, as libheif stores them.
std::uint64_t sample_bytes_of(std::uint64_t bits) {
  return (bits + 7) / 8;
}

// The bytes of \p planes planes of libheif's of a raster of \p s pixels, each
// pixel \p pixel_bytes bytes a plane: it pads the sides to even numbers of
// at least 64 and the rows to 16 bytes.
std::uint64_t plane_bytes(Size s, std::uint64_t pixel_bytes, std::uint64_t planes = 1) {
  auto side = [](std::uint64_t n) {
    return std::max<std::uint64_t>(64, (n + 1) & ~std::uint64_t{1});
  };
  const std::uint64_t row = (side(s.first) * pixel_bytes + 15) & ~std::uint64_t{15};
  return planes * row * side(s.second);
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

// The deepest samples a decoder makes: HEVC's range extensions reach 16 bits.
constexpr std::uint64_t kMaxSampleBits = 16;

// What one decoder holds whatever the picture: libde265 about 0.2 MiB,
// dav1d about 4 MiB with a thread context for every processor.
constexpr std::uint64_t kHevcDecoderBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kAv1DecoderBytes = std::uint64_t{16} << 20;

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

// What a sequence header or parameter set announces of the pictures the
// decoder makes: their luma size, the bits of their deepest samples and
// their samples a pixel, in halves (2 for grey, 3 for 4:2:0, 6 for 4:4:4).
struct Announced {
  Size size;
  std::uint64_t bits = 8;
  std::uint64_t half_samples = 6;
};

// Samples a pixel in halves, of chroma_format_idc (HEVC: 0 grey, 1 4:2:0,
// 2 4:2:2, 3 4:4:4).
std::uint64_t half_samples_of_chroma(std::uint64_t chroma) {
  static constexpr std::uint64_t kHalves[] = {2, 3, 4, 6};
  return kHalves[std::min<std::uint64_t>(chroma, 3)];
}

// What an HEVC sequence parameter set announces, from the NAL unit (its two
// header bytes first).
std::expected<Announced, std::string> hevc_sps(const std::vector<std::uint8_t>& nal) {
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
  Announced out{Size{w, h}, kMaxSampleBits, half_samples_of_chroma(chroma)};
  if (b.u(1) != 0) {  // conformance_window_flag: the four offsets
    for (int i = 0; i < 4; ++i) b.ue();
  }
  const std::uint64_t luma_bits = 8 + b.ue();
  const std::uint64_t chroma_bits = 8 + b.ue();
  // Cut off before its depth, it is taken for the deepest.
  if (b.ok()) out.bits = std::max(luma_bits, chroma_bits);
  return out;
}

// What an AV1 sequence header OBU's payload announces: its largest frame,
// and from its colour configuration the samples' bits and subsampling.
std::expected<Announced, std::string> av1_sequence(const std::vector<std::uint8_t>& payload) {
  Bits b(payload);
  const std::uint64_t profile = b.u(3);  // seq_profile
  b.u(1);                                // still_picture
  const bool reduced = b.u(1) != 0;
  if (reduced) {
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
  // The tools between the frame size and the colour configuration.
  if (!reduced && b.u(1) != 0) {  // frame_id_numbers_present_flag
    b.u(4);
    b.u(3);
  }
  b.u(3);  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (!reduced) {
    b.u(4);  // interintra and masked compound, warped motion, dual filter
    const bool order_hint = b.u(1) != 0;
    if (order_hint) b.u(2);                  // enable_jnt_comp, enable_ref_frame_mvs
    const bool choose_screen = b.u(1) != 0;  // seq_choose_screen_content_tools
    const bool screen = choose_screen || b.u(1) != 0;
    if (screen && b.u(1) == 0) b.u(1);  // seq_choose_integer_mv, seq_force_integer_mv
    if (order_hint) b.u(3);
  }
  b.u(3);  // enable_superres, enable_cdef, enable_restoration
  // color_config()
  std::uint64_t bits = 8;
  if (b.u(1) != 0) bits = profile == 2 && b.u(1) != 0 ? 12 : 10;
  const bool grey = profile != 1 && b.u(1) != 0;
  std::uint64_t primaries = 2, transfer = 2, matrix = 2;  // unspecified
  if (b.u(1) != 0) {                                      // color_description_present_flag
    primaries = b.u(8);
    transfer = b.u(8);
    matrix = b.u(8);
  }
  std::uint64_t half_samples = 6;
  if (grey) {
    half_samples = 2;
  } else if (primaries != 1 || transfer != 13 || matrix != 0) {  // not sRGB as it is
    b.u(1);                                                      // color_range
    if (profile == 0) {
      half_samples = 3;
    } else if (profile == 2) {
      const bool x = bits != 12 || b.u(1) != 0;
      half_samples = !x ? 6 : bits == 12 && b.u(1) != 0 ? 3 : 4;
    }
  }
  // Cut off before its colour configuration ends, it is taken for the
  // deepest and densest.
  if (!b.ok()) return Announced{Size{w, h}, 12, 6};
  return Announced{Size{w, h}, bits, half_samples};
}

class ClaimWalk {
 public:
  ClaimWalk(const RegularFile& file, const HeifItems& items, std::string_view label)
      : file_(file), items_(items), label_(label) {
    for (const HeifReference& r : items_.references) {
      // libheif takes the first reference of a type from an item.
      first_reference_.try_emplace({r.from, r.type}, &r.to);
      if (r.type != "auxl" || !is_alpha(r.from)) continue;
      for (const std::uint32_t to : r.to) alphas_.emplace(to, r.from);
    }
  }

  // The raster the item's decode makes, with the alpha images libheif adds
  // to it; every raster it makes on the way checked.
  std::expected<Raster, std::string> image(std::uint32_t id, int depth, bool as_alpha = false) {
    auto own = image_alone(id, depth, as_alpha);
    if (!own) return own;
    // libheif decodes the alpha image of every image it decodes, a tile's
    // too, and moves its first plane into it.
    const auto [from, to] = alphas_.equal_range(id);
    for (auto alpha_of = from; alpha_of != to; ++alpha_of) {
      auto alpha = image(alpha_of->second, depth + 1, true);
      if (!alpha) return alpha;
      own->peak = std::max(own->peak, own->result + alpha->peak);
      own->result += plane_bytes(alpha->claim, alpha->sample_bytes);
      own->alpha = true;
    }
    return own;
  }

  // What libheif reads of every item when it opens the file: the data of an
  // item referring to an image by cdsc (its metadata) it keeps while the
  // context lives; every other item's it holds while it reads it.
  std::uint64_t metadata_kept() const {
    std::set<std::uint32_t> kept;
    for (const HeifReference& r : items_.references) {
      if (r.type == "cdsc") kept.insert(r.from);
    }
    std::uint64_t bytes = 0;
    for (const std::uint32_t id : kept) bytes += bytes_read(id);
    return bytes;
  }
  // What libheif keeps of the boxes while the context lives: about a
  // kilobyte for every item, its extents twice over (it copies the whole
  // iloc while it reads an item), the property boxes' payloads.
  std::uint64_t boxes_kept() const {
    std::uint64_t extents = 0;
    for (const auto& [id, item] : items_.items) extents += item.extents.size();
    return 2 * items_.meta.size() + items_.items.size() * 1024 + extents * 64;
  }
  std::uint64_t largest_item_read() const {
    std::uint64_t largest = 0;
    for (const auto& [id, item] : items_.items) {
      if (item.declared) largest = std::max(largest, bytes_read(id));
    }
    return largest;
  }

 private:
  std::expected<Raster, std::string> image_alone(std::uint32_t id, int depth, bool as_alpha) {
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
    const std::optional<Size> declared = ispe_of(item);
    if (declared && !fits(declared->first, declared->second))
      return std::unexpected(too_large(label_, too_large_text(declared->first, declared->second)));
    if (item.type == "hvc1" || item.type == "av01") return coded(id, item, declared, as_alpha);
    if (item.type == "grid") return grid(id, item, depth);
    if (item.type == "iovl") return overlay(id, item, depth);
    if (item.type == "iden") {
      // Decoded into the source's raster.
      const std::vector<std::uint32_t> sources = references(id, "dimg");
      if (sources.size() == 1) return image(sources.front(), depth + 1);
    }
    const Size size = declared.value_or(Size{});
    return Raster{size, size, pixels_of(size) * 3, pixels_of(size) * 3};
  }

  bool is_alpha(std::uint32_t id) const {
    // libheif takes the last auxC of the item; any of them naming alpha
    // makes it one here.
    static constexpr std::string_view kAlpha[] = {"urn:mpeg:avc:2015:auxid:1",
                                                  "urn:mpeg:hevc:2015:auxid:1",
                                                  "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha"};
    const auto found = items_.items.find(id);
    if (found == items_.items.end()) return false;
    for (const std::uint32_t p : found->second.properties) {
      const HeifProperty& prop = items_.properties[p];
      if (prop.type != "auxC") continue;
      const auto body = body_of(prop).subspan(4);
      const std::string_view urn(reinterpret_cast<const char*>(body.data()),
                                 std::find(body.begin(), body.end(), 0) - body.begin());
      if (std::find(std::begin(kAlpha), std::end(kAlpha), urn) != std::end(kAlpha)) return true;
    }
    return false;
  }

  std::optional<Size> ispe_of(const HeifItem& item) const {
    if (const HeifProperty* prop = property(item, "ispe")) {
      Cursor c(items_.meta, prop->body, prop->end);
      c.be(4);  // version and flags
      const std::uint64_t w = c.be(4), h = c.be(4);
      if (c.ok()) return Size{w, h};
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

  // What libheif reads of an item: its bytes, led by the parameter sets of
  // its configuration box for a coded image (each with a four-byte length).
  std::uint64_t bytes_read(std::uint32_t id) const {
    const auto found = items_.items.find(id);
    if (found == items_.items.end()) return 0;
    const HeifItem& item = found->second;
    std::uint64_t bytes = 0;
    for (const HeifExtent& e : item.extents) bytes += e.length;
    if (item.type == "hvc1") {
      if (const HeifProperty* config = property(item, "hvcC")) {
        for_each_hvcc_unit(body_of(*config),
                           [&](std::span<const std::uint8_t> unit) { bytes += 4 + unit.size(); });
      }
    } else if (item.type == "av01") {
      if (const HeifProperty* config = property(item, "av1C"))
        bytes += body_of(*config).size() - std::min<std::size_t>(4, body_of(*config).size());
    }
    return bytes;
  }

  // The bits of a coded image's luma samples as its configuration box says,
  // which libheif sizes a grid by when it has no pixi box: the first tile's,
  // through the first image of every derived image on the way.
  std::uint64_t configured_luma_bits(std::uint32_t id, int depth) const {
    const auto found = items_.items.find(id);
    if (found == items_.items.end() || depth > kMaxDerivationDepth) return 8;
    const HeifItem& item = found->second;
    if (item.type == "grid" || item.type == "iden" || item.type == "iovl") {
      const std::vector<std::uint32_t> sources = references(id, "dimg");
      return sources.empty() ? 8 : configured_luma_bits(sources.front(), depth + 1);
    }
    const bool hevc = item.type == "hvc1";
    const HeifProperty* config = property(item, hevc ? "hvcC" : "av1C");
    if (config == nullptr) return 8;
    const auto body = body_of(*config);
    if (hevc) return body.size() > 17 ? 8 + (body[17] & 7) : 8;
    if (body.size() <= 2 || (body[2] & 0x40) == 0) return 8;
    return (body[2] & 0x20) != 0 ? 12 : 10;
  }

  // What the configuration box of a coded image says of its samples.
  std::optional<Announced> configured(const HeifItem& item, bool hevc) const {
    const HeifProperty* config = property(item, hevc ? "hvcC" : "av1C");
    if (config == nullptr) return std::nullopt;
    const auto body = body_of(*config);
    if (hevc) {
      if (body.size() < 19) return std::nullopt;
      const auto bits = static_cast<std::uint64_t>(8 + std::max(body[17] & 7, body[18] & 7));
      return Announced{Size{}, bits, half_samples_of_chroma(body[16] & 3u)};
    }
    if (body.size() < 3) return std::nullopt;
    const std::uint64_t bits = (body[2] & 0x40) == 0 ? 8 : (body[2] & 0x20) != 0 ? 12 : 10;
    // monochrome, chroma_subsampling_x and _y
    const std::uint64_t half_samples = (body[2] & 0x10) != 0      ? 2
                                       : (body[2] & 0x0C) == 0x0C ? 3
                                       : (body[2] & 0x08) != 0    ? 4
                                                                  : 6;
    return Announced{Size{}, bits, half_samples};
  }

  // A coded image: it claims the largest of its ispe and of every size its
  // parameter sets announce, each within the limit, and fills no more than
  // the smallest of them. Its samples are the deepest and densest its
  // configuration box or any parameter set announces: the decoder follows
  // the parameter sets.
  std::expected<Raster, std::string> coded(std::uint32_t id, const HeifItem& item,
                                           std::optional<Size> declared, bool as_alpha) {
    const bool hevc = item.type == "hvc1";
    Size size = declared.value_or(Size{0, 0});
    std::optional<Size> fills = declared;
    std::uint64_t bits = 8, half_samples = 6;
    if (const auto config = configured(item, hevc)) {
      bits = config->bits;
      half_samples = config->half_samples;
    }
    std::optional<std::string> refusal;
    // Answers whether to look further.
    auto take = [&](const std::expected<Announced, std::string>& announced) {
      if (!announced) {
        refusal = unreadable(
            label_, fmt::format("the parameter sets of image item {}: {}", id, announced.error()));
        return false;
      }
      const Size s = announced->size;
      if (!fits(s.first, s.second)) {
        refusal = too_large(label_, too_large_text(s.first, s.second));
      } else if (announced->bits > kMaxSampleBits) {
        refusal = unreadable(
            label_, fmt::format("image item {} announces samples of {} bits", id, announced->bits));
      } else {
        size.first = std::max(size.first, s.first);
        size.second = std::max(size.second, s.second);
        fills = Size{std::min(fills.value_or(s).first, s.first),
                     std::min(fills.value_or(s).second, s.second)};
        bits = std::max(bits, announced->bits);
        half_samples = std::max(half_samples, announced->half_samples);
      }
      return !refusal;
    };
    if (const HeifProperty* config = property(item, hevc ? "hvcC" : "av1C")) {
      const std::span<const std::uint8_t> body = body_of(*config);
      if (hevc) {
        hvcc_sizes(body, take);
      } else if (body.size() > 4) {
        obu_sizes(body.subspan(4), take);
      }
    }
    if (!refusal) data_sizes(id, item, hevc, take, refusal);
    if (refusal) return std::unexpected(*refusal);
    const std::uint64_t pixels = pixels_of(size);
    const std::uint64_t sample = sample_bytes_of(bits);
    // The decoder's picture, what it keeps of its own beside it and
    // libheif's copy of it; the coded bytes twice (libheif's and the
    // decoder's).
    const std::uint64_t picture = pixels * half_samples * sample / 2;
    const std::uint64_t own =
        hevc ? kHevcDecoderBytes + pixels * 3 / 2
             : kAv1DecoderBytes + pixels * 9 * half_samples * sample / 8 + pixels * 7 / 2;
    const std::uint64_t decoding = 2 * picture + own + 2 * bytes_read(id);
    Raster out{size, fills.value_or(Size{}), decoding, picture, sample};
    // libheif turns an image into planar RGB beside it, but an alpha image
    // it leaves as the decoder made it.
    if (!as_alpha) {
      out.result = plane_bytes(size, sample, 3);
      out.peak = std::max(decoding, picture + out.result);
    }
    return out;
  }

  template <class Take>
  static void hvcc_sizes(std::span<const std::uint8_t> body, Take& take) {
    bool looking = true;
    for_each_hvcc_unit(body, [&](std::span<const std::uint8_t> nal) {
      if (looking && hevc_nal_type(nal) == kHevcSps)
        looking = take(hevc_sps(std::vector<std::uint8_t>(nal.begin(), nal.end())));
    });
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
        if (!take(av1_sequence(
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
        if (!take(hevc ? hevc_sps(head) : av1_sequence(head))) return;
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
    // libheif makes the grid's planar RGB raster first, of the bits its pixi
    // box names (whatever the tiles' are) or else its first tile's
    // configuration box.
    std::uint64_t bits = 8;
    if (const HeifProperty* pixi = property(item, "pixi"); pixi != nullptr) {
      const auto body = body_of(*pixi);
      bits = body.size() > 5 ? body[5] : 0;
    } else if (!tiles.empty()) {
      bits = configured_luma_bits(tiles.front(), depth + 1);
    }
    const std::uint64_t sample = sample_bytes_of(bits);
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
    const std::uint64_t raster = plane_bytes(Size{w, h}, sample, 3);
    return Raster{Size{w, h}, Size{w, h}, raster + in_flight.sum(), raster, sample};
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
    // An 8-bit planar RGB canvas; each image decoded in turn beside it, then
    // turned into planar RGB of its own (a copy, at most) and drawn.
    const std::uint64_t canvas = plane_bytes(Size{w, h}, 1, 3);
    std::uint64_t pixels = 0, peak = canvas;
    for (const std::uint32_t source : references(id, "dimg")) {
      auto raster = image(source, depth + 1);
      if (!raster) return std::unexpected(raster.error());
      peak = std::max(peak, canvas + std::max(raster->peak, 2 * raster->result));
      pixels += raster->claim.first * raster->claim.second;
      if (pixels > kMaxPixels) {
        return std::unexpected(too_large(label_, parts_too_large_text("images", "overlay", w, h)));
      }
    }
    return Raster{Size{w, h}, Size{w, h}, peak, canvas, 1};
  }

  // The largest peaks of the tiles of a grid, as many as libheif decodes
  // at once.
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
  std::multimap<std::uint32_t, std::uint32_t> alphas_;  ///< image, its alpha image
  std::set<std::uint32_t> seen_;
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
  // After the decode of the primary image, libheif turns its planar raster
  // into 8-bit interleaved RGB beside it (through planar 8-bit RGB, with
  // the alpha plane, when it is deeper); then that RGB result and our copy
  // of it. The boxes and the metadata libheif keeps from opening the file
  // live through all of it.
  const Size size = image->claim;
  const std::uint64_t eight_bit =
      image->sample_bytes > 1 ? plane_bytes(size, 1, image->alpha ? 4 : 3) : 0;
  const std::uint64_t rgb = plane_bytes(size, 3);
  const std::uint64_t converting = image->result + eight_bit + rgb;
  const std::uint64_t held =
      walk.boxes_kept() + walk.metadata_kept() +
      std::max({walk.largest_item_read(), image->peak, converting, rgb + pixels_of(size) * 3});
  if (held > kMaxHeifHeldBytes) {
    return std::unexpected(too_large(
        label, fmt::format("its decode would hold {} MiB at once, beyond the limit of {} MiB",
                           held >> 20, kMaxHeifHeldBytes >> 20)));
  }
  return HeifDecodeClaim{items->primary, held, image->claim.first, image->claim.second,
                         items->items.size()};
}

}  // namespace vorpix::imaging_internal
