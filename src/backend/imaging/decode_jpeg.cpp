// TurboJPEG: camera JPEGs, the JPEG previews LibRaw hands out, and every
// stream the embedded-JPEG scan finds. The scan's trial decodes go through
// the same library's row interface, which can stop where the data ends.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>
// jpeglib.h wants size_t and FILE declared before it (<cstddef>, <cstdio>);
// jerror.h gives the codes of the warnings told apart below.
#include <jerror.h>
#include <jpeglib.h>
#include <turbojpeg.h>

#include "backend/imaging/decode_internal.h"
#include "backend/imaging/pixel_memory.h"

namespace vorpix::imaging_internal {
namespace {

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjFree>;

// libjpeg reports damage it can decode past (stray bytes between markers, a
// bad Huffman code) as a warning, and TurboJPEG then answers -1 with the
// whole image produced. Only data that ran out leaves part of the image
// unproduced, so a warning fails only when it says so (TurboJPEG keeps the
// first warning's text).
bool tj_failed(void* tj, int rc) {
  if (rc == 0) return false;
  if (tjGetErrorCode(tj) != TJERR_WARNING) return true;
  const std::string_view warning = tjGetErrorStr2(tj);
  return warning.starts_with("Premature end of JPEG file") ||
         warning.find("premature end of data segment") != std::string_view::npos;
}

// Whether a warning says that the data ran out; TurboJPEG's one-shot decode
// fails on such a warning only when it is the first one.
bool says_data_ends(int msg_code) {
  return msg_code == JWRN_JPEG_EOF || msg_code == JWRN_HIT_MARKER;
}

struct TrialErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  int warnings = 0;
  bool first_warning_ends_data = false;
  std::string first_warning;
  bool data_ended = false;
};

[[noreturn]] void on_trial_error(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<TrialErrors*>(cinfo->err)->jump, 1);
}

// A warning that the data ran out ends the trial at once: the decoder would
// only go on producing the rest of the image from nothing.
void on_trial_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* e = reinterpret_cast<TrialErrors*>(cinfo->err);
  const bool ends = says_data_ends(e->pub.msg_code);
  if (e->warnings++ == 0) {
    char text[JMSG_LENGTH_MAX];
    e->pub.format_message(cinfo, text);
    e->first_warning = text;
    e->first_warning_ends_data = ends;
  }
  if (ends) {
    e->data_ended = true;
    std::longjmp(e->jump, 1);
  }
}

void on_trial_output(j_common_ptr) {}

// Rows asked of the decoder at a time.
constexpr std::size_t kTrialRows = 16;

// The trial's decoder state, on the heap so that a jump back from the
// decoder's handlers skips no destructor.
struct TrialDecode {
  jpeg_decompress_struct cinfo{};
  TrialErrors errors{};
  bool created = false;
  std::vector<std::uint8_t> band;
  std::vector<JSAMPROW> rows;
  ~TrialDecode() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Bits the entropy-coded data needs at the least for the blocks of the
// frame: a Huffman-coded sequential frame codes each block of each component
// with a DC code and at least an end-of-block code, one bit each; a
// progressive one at least the DC code of each block of one component. An
// arithmetic-coded frame can be far smaller: no bound.
std::uint64_t least_data_bits(const jpeg_decompress_struct& cinfo) {
  if (cinfo.arith_code) return 0;
  std::uint64_t sum = 0, fewest = std::numeric_limits<std::uint64_t>::max();
  for (int c = 0; c < cinfo.num_components; ++c) {
    const std::uint64_t blocks =
        std::uint64_t{cinfo.comp_info[c].width_in_blocks} * cinfo.comp_info[c].height_in_blocks;
    sum += blocks;
    fewest = std::min(fewest, blocks);
  }
  return cinfo.progressive_mode ? fewest : 2 * sum;
}

}  // namespace

std::expected<void, std::string> trial_decode_jpeg(std::span<const std::uint8_t> bytes,
                                                   JpegTrials& trials) {
  if (bytes.size() > std::numeric_limits<unsigned long>::max())
    return std::unexpected(std::string("JPEG data too large"));
  // The header as the one-shot decoder reads it, with its texts: the streams
  // it refuses are refused here too.
  std::uint64_t w = 0, h = 0;
  {
    TjHandle tj(tjInitDecompress());
    if (!tj) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (tj_failed(tj.get(), tjDecompressHeader3(tj.get(), bytes.data(),
                                                static_cast<unsigned long>(bytes.size()), &width,
                                                &height, &subsamp, &colorspace))) {
      return std::unexpected(std::string(tjGetErrorStr2(tj.get())));
    }
    if (width <= 0 || height <= 0)
      return std::unexpected(std::string("JPEG header gives an empty image"));
    w = static_cast<std::uint64_t>(width);
    h = static_cast<std::uint64_t>(height);
  }
  if (w * h * 3 > kMaxDecodeBytes) return std::unexpected(too_large_text(w, h));

  auto state = std::make_unique<TrialDecode>();
  TrialDecode* const s = state.get();
  s->cinfo.err = jpeg_std_error(&s->errors.pub);
  s->errors.pub.error_exit = on_trial_error;
  s->errors.pub.emit_message = on_trial_message;
  s->errors.pub.output_message = on_trial_output;
  if (setjmp(s->errors.jump) != 0) {
    if (!s->errors.data_ended) {
      char text[JMSG_LENGTH_MAX];
      s->errors.pub.format_message(reinterpret_cast<j_common_ptr>(&s->cinfo), text);
      return std::unexpected(std::string(text));
    }
    // Where the data ran out, the one-shot decode fails only when that was
    // its first warning; after damage it decodes past, it gives the image.
    if (s->errors.first_warning_ends_data) return std::unexpected(s->errors.first_warning);
    return {};
  }
  jpeg_create_decompress(&s->cinfo);
  s->created = true;
  jpeg_mem_src(&s->cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&s->cinfo, TRUE);
  // The header alone must not decide the work: the size it announces has to
  // fit in the data that follows it.
  const std::uint64_t have = s->cinfo.src->bytes_in_buffer;
  if (have * 8 < least_data_bits(s->cinfo)) {
    return std::unexpected(
        fmt::format("JPEG data of {} bytes is too short for an image of {}x{} pixels", have, w, h));
  }
  if (w * h > trials.pixel_budget - trials.pixels) {
    trials.over_budget = true;
    return std::unexpected(
        fmt::format("JPEG streams exceed the {} pixels one scan may decode", trials.pixel_budget));
  }
  ++trials.decodes;
  trials.pixels += w * h;
  s->cinfo.out_color_space = JCS_EXT_RGB;
  jpeg_start_decompress(&s->cinfo);
  s->band.resize(kTrialRows * std::size_t{s->cinfo.output_width} * 3);
  for (std::size_t i = 0; i < kTrialRows; ++i)
    s->rows.push_back(s->band.data() + i * s->cinfo.output_width * 3);
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    const JDIMENSION n =
        jpeg_read_scanlines(&s->cinfo, s->rows.data(), static_cast<JDIMENSION>(kTrialRows));
    if (n == 0) return std::unexpected(std::string("JPEG decoder produced no rows"));
    trials.rows += n;
  }
  jpeg_finish_decompress(&s->cinfo);
  return {};
}

std::expected<DecodedImage, std::string> decode_jpeg_stream(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<unsigned long>::max())
    return std::unexpected(std::string("JPEG data too large"));
  TjHandle tj(tjInitDecompress());
  if (!tj) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tj_failed(tj.get(), tjDecompressHeader3(tj.get(), bytes.data(),
                                              static_cast<unsigned long>(bytes.size()), &w, &h,
                                              &subsamp, &colorspace))) {
    return std::unexpected(std::string(tjGetErrorStr2(tj.get())));
  }
  if (w <= 0 || h <= 0) return std::unexpected(std::string("JPEG header gives an empty image"));
  // The header alone decides the allocation; a damaged or hostile header must
  // not be able to ask for more than any other decoder may use.
  const std::uint64_t size = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 3;
  if (size > kMaxDecodeBytes)
    return std::unexpected(
        too_large_text(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)));
  DecodedImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels = large_pixel_buffer(size);
  out.pixels.assign(size, 0);
  // No TJFLAG_STOPONWARNING: a warning does not end the decode.
  if (tj_failed(tj.get(),
                tjDecompress2(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                              out.pixels.data(), w, w * 3, h, TJPF_RGB, 0))) {
    return std::unexpected(std::string(tjGetErrorStr2(tj.get())));
  }
  return out;
}

}  // namespace vorpix::imaging_internal
