#include "backend/imaging/upright.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// jpeglib.h wants the size types declared before it.
#include <jpeglib.h>
#include <turbojpeg.h>

#include "backend/imaging/decode.h"
#include "backend/imaging/decode_internal.h"
#include "backend/imaging/file_names.h"
#include "backend/imaging/orientation.h"
#include "backend/imaging/resample_internal.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

using namespace imaging_internal;

// Rows asked of the decoder at a time: a whole band of 4:2:0 blocks.
constexpr std::size_t kBandRows = 16;

struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  bool warned = false;
};

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

void on_jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0) reinterpret_cast<JpegErrors*>(cinfo->err)->warned = true;
}

void on_jpeg_output(j_common_ptr) {}

// Everything the band decoder keeps across the decoder's calls, on the heap
// so that a jump back from the decoder's error handler skips no destructor.
struct BandDecode {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  bool created = false;
  std::optional<StreamingFit> fit;
  std::vector<std::uint8_t> band;
  std::vector<JSAMPROW> rows;
  ~BandDecode() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// The header as the one-shot decoder reads it: the files it refuses (an
// unknown subsampling, say) are left to it.
bool turbojpeg_header(std::span<const std::uint8_t> bytes, std::uint32_t& w, std::uint32_t& h) {
  std::unique_ptr<void, int (*)(void*)> tj(tjInitDecompress(), &tjDestroy);
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (!tj ||
      tjDecompressHeader3(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &width,
                          &height, &subsamp, &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return false;
  }
  w = static_cast<std::uint32_t>(width);
  h = static_cast<std::uint32_t>(height);
  return true;
}

// The JPEG in \p bytes decoded with the same library and settings as the
// one-shot decoder (RGB, default DCT and upsampling), band by band into the
// fit. Nothing when the photo needs no fit, is turned a quarter, or when the
// decoder refuses or only warns: the one-shot path then decides, so that its
// result and its texts stand.
std::optional<UprightImage> fit_jpeg_in_bands(std::span<const std::uint8_t> bytes,
                                              std::uint32_t orientation, std::uint32_t max_side) {
  if (orientation < 1 || orientation > 4) return std::nullopt;
  std::uint32_t w = 0, h = 0;
  if (!turbojpeg_header(bytes, w, h)) return std::nullopt;
  if (std::uint64_t{w} * h * 3 > kMaxDecodeBytes || std::max(w, h) <= max_side) return std::nullopt;
  const auto [out_w, out_h] = fitted_size(w, h, max_side);
  auto state = std::make_unique<BandDecode>();
  BandDecode* const s = state.get();
  s->fit.emplace(w, h, orientation, out_w, out_h, row_passes());
  if (!s->fit->supported()) return std::nullopt;
  s->band.resize(kBandRows * std::size_t{w} * 3);
  for (std::size_t i = 0; i < kBandRows; ++i) s->rows.push_back(s->band.data() + i * w * 3);

  s->cinfo.err = jpeg_std_error(&s->errors.pub);
  s->errors.pub.error_exit = on_jpeg_error;
  s->errors.pub.emit_message = on_jpeg_message;
  s->errors.pub.output_message = on_jpeg_output;
  if (setjmp(s->errors.jump) != 0) return std::nullopt;
  jpeg_create_decompress(&s->cinfo);
  s->created = true;
  jpeg_mem_src(&s->cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&s->cinfo, TRUE);
  s->cinfo.out_color_space = JCS_EXT_RGB;
  jpeg_start_decompress(&s->cinfo);
  if (s->cinfo.output_width != w || s->cinfo.output_height != h ||
      s->cinfo.output_components != 3) {
    return std::nullopt;
  }
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    const std::size_t first = s->cinfo.output_scanline;
    std::size_t got = 0;
    while (got < kBandRows && s->cinfo.output_scanline < s->cinfo.output_height) {
      const JDIMENSION n = jpeg_read_scanlines(&s->cinfo, s->rows.data() + got,
                                               static_cast<JDIMENSION>(kBandRows - got));
      if (n == 0) return std::nullopt;
      got += n;
    }
    s->fit->add_rows(s->band.data(), first, got);
  }
  jpeg_finish_decompress(&s->cinfo);
  if (s->errors.warned) return std::nullopt;
  std::optional<DecodedImage> fitted = s->fit->finish();
  if (!fitted) return std::nullopt;
  return UprightImage{std::move(*fitted), w, h};
}

bool is_jpeg_file(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".jpg" || ext == ".jpeg";
}

}  // namespace

std::expected<UprightImage, std::string> decode_upright(const std::filesystem::path& path,
                                                        std::uint32_t max_side,
                                                        const DecodeControl& control) {
  if (is_jpeg_file(path)) {
    if (auto bytes = read_whole_file(path)) {
      if (auto fitted =
              fit_jpeg_in_bands(*bytes, read_exif_orientation(path, *bytes, control), max_side))
        return std::move(*fitted);
    }
  }
  VORPIX_ASSIGN_OR_RETURN(DecodedImage decoded, decode_image(path, control));
  UprightImage out;
  out.stored_width = decoded.width;
  out.stored_height = decoded.height;
  out.image = apply_exif_orientation(path, std::move(decoded), true, max_side, control);
  return out;
}

std::expected<FullUprightImage, std::string> decode_upright_full(const std::filesystem::path& path,
                                                                 std::uint32_t max_side,
                                                                 const DecodeControl& control) {
  VORPIX_ASSIGN_OR_RETURN(DecodedImage decoded, decode_image(path, control));
  FullUprightImage out;
  out.fitted.stored_width = decoded.width;
  out.fitted.stored_height = decoded.height;
  // A JPEG's orientation is read from its bytes where their layout allows,
  // which spares the full EXIF parse.
  std::optional<std::uint32_t> orientation;
  if (is_jpeg_file(path)) {
    if (auto bytes = read_whole_file(path))
      orientation = read_exif_orientation(path, *bytes, control);
  }
  out.full = orientation ? orient(std::move(decoded), *orientation)
                         : apply_exif_orientation(path, std::move(decoded), false, 0, control);
  if (std::max(out.full.width, out.full.height) <= max_side) {
    out.fitted.image = out.full;
  } else {
    const auto [w, h] = fitted_size(out.full.width, out.full.height, max_side);
    out.fitted.image = resize_rgb8(out.full, w, h);
  }
  return out;
}

}  // namespace vorpix
