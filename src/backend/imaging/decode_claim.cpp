#include "backend/imaging/decode_claim.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "backend/imaging/decode_internal.h"
#include "backend/imaging/file_names.h"
#include "backend/imaging/heif_child.h"
#include "backend/imaging/heif_items.h"
#include "backend/imaging/orientation.h"
#include "backend/imaging/system_codec.h"
#include "backend/platform/regular_file.h"

namespace vorpix {
namespace {

using namespace imaging_internal;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The LibRaw chain's estimate, from real camera files: development holds
// the sensor data, a 16-bit four-channel working image and the 8-bit
// result at once, about 24 times a compressed RAW file and never less than
// 600 MB; the embedded-JPEG stage reads the file whole beside one preview.
constexpr std::uint64_t kLeastRawClaim = 600 * kMiB;
constexpr std::uint64_t kRawFileFactor = 24;

// Row buffers of the band decoders (libjpeg's sampled rows, libpng's two
// rows of up to 8 bytes a pixel), per pixel of a row.
constexpr std::uint64_t kRowBufferBytesPerColumn = 64;

// The caller's work on the fitted copy, per pixel of that copy, as
// measured: the copy itself, its grey twin and the smaller copies the
// hashes and measures take, the features' pyramid.
constexpr std::uint64_t kFittedWorkBytesPerPixel = 24;
// The expert models' working image (RGB at up to 1024 pixels a side, in
// floating point) and what its preparation holds.
constexpr std::uint64_t kExpertWorkingBytes = 64 * kMiB;
// The resampler's intermediate rows: one pass's output, the fitted width
// by the full height, three bytes a pixel (and its weights).
constexpr std::uint64_t kResampleBytesPerPixel = 3;

struct Decode {
  std::uint64_t width = 0, height = 0;
  std::uint64_t bytes = 0;  // the decoder's peak, the file's bytes included where read whole
  // The RGB raster the decode hands back, of width x height; 0 when refused
  // or when the picture's size is not known.
  std::uint64_t raster = 0;
};

std::uint64_t rgb_bytes(std::uint64_t w, std::uint64_t h) {
  return w * h * 3;
}

// The file's first bytes, the rest of a shorter file left zero.
std::optional<std::array<std::uint8_t, 64>> file_head(const RegularFile& file) {
  std::array<std::uint8_t, 64> head{};
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), file.size()));
  if (n == 0 || !pread_all(file.fd(), 0, n, head.data())) return std::nullopt;
  return head;
}

// Whether a WebP file's image is coded losslessly: libwebp then keeps the
// whole picture as 32-bit ARGB while it decodes.
bool webp_lossless(std::span<const std::uint8_t> head) {
  if (head.size() < 16) return false;
  const std::string_view chunk(reinterpret_cast<const char*>(&head[12]), 4);
  // A VP8X file's image chunk comes later; it may be either, so it is
  // counted as the larger.
  return chunk == "VP8L" || chunk == "VP8X";
}

Decode whole_file_decode(std::uint64_t file, std::uint64_t w, std::uint64_t h,
                         std::uint64_t beside_raster) {
  Decode d{w, h, file, 0};
  const std::uint64_t raster = rgb_bytes(w, h);
  // Past the decode limit the decoder refuses the header with the file read.
  if (w == 0 || h == 0 || raster > kMaxDecodeBytes) return d;
  d.raster = raster;
  d.bytes = file + raster + beside_raster + w * kRowBufferBytesPerColumn;
  return d;
}

Decode generic_decode(const RegularFile& file, GenericFormat format) {
  const std::uint64_t size = file.size();
  if (format == GenericFormat::jpeg) {
    const auto frame = jpeg_frame(file.fd(), size);
    if (!frame) return Decode{0, 0, size, 0};
    return whole_file_decode(size, frame->width, frame->height,
                             frame->whole_coefficients ? frame->coefficient_bytes : 0);
  }
  const auto head = file_head(file);
  if (!head) return Decode{0, 0, size, 0};
  const auto declared = header_size(format, *head);
  if (!declared) return Decode{0, 0, size, 0};
  const auto [w, h] = *declared;
  switch (format) {
    case GenericFormat::png:
      return whole_file_decode(size, w, h, 0);
    case GenericFormat::bmp:
      // OpenCV's BGR raster, then our RGB copy of it.
      return whole_file_decode(size, w, h, rgb_bytes(w, h));
    case GenericFormat::webp:
      return whole_file_decode(size, w, h,
                               rgb_bytes(w, h) + (webp_lossless(*head) ? w * h * 4 : 0));
    case GenericFormat::tiff:
    case GenericFormat::jpeg:
      break;
  }
  return Decode{0, 0, size, 0};
}

Decode decoder_decode(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  auto file = open_regular_file(path);
  if (is_raw_extension(ext)) {
    const std::uint64_t size = file ? file->size() : 0;
    Decode d{0, 0, std::max(kLeastRawClaim, size * kRawFileFactor), 0};
    if (!file) return d;
    if (const auto develop = raw_develop_peak(path)) {
      d.width = develop->width;
      d.height = develop->height;
      d.raster = rgb_bytes(d.width, d.height);
      d.bytes = std::max(d.bytes, develop->bytes);
    }
    return d;
  }
  if (!file) return Decode{};
  if (ext == ".heic" || ext == ".heif") {
    // The check in front of libheif says what the decode holds, its RGB
    // result and our copy included, and the picture's size; the worker may
    // hold the file's bytes and its slack beside that. A file the check
    // refuses is refused unread.
    const auto claim = check_heif_claims(*file, "HEIC/HEIF");
    if (!claim) return Decode{};
    return Decode{claim->width, claim->height,
                  heif_child_limits(claim->held_bytes, file->size(), claim->items).memory_bytes,
                  rgb_bytes(claim->width, claim->height)};
  }
  if (ext == ".jpg" || ext == ".jpeg") return generic_decode(*file, GenericFormat::jpeg);
  const auto format = generic_format_of(ext);
  if (!format) return Decode{};
  if (*format == GenericFormat::tiff) {
    const auto peak = tiff_decoder_peak(path);
    if (!peak) return Decode{};
    // libtiff maps the file and reads its strips in place: every page of
    // it is resident by the end of the decode.
    Decode d{peak->width, peak->height, peak->bytes + file->size(), 0};
    const std::uint64_t raster = rgb_bytes(peak->width, peak->height);
    if (raster <= kMaxDecodeBytes) d.raster = raster;
    return d;
  }
  return generic_decode(*file, *format);
}

// Whether fitting into \p side resamples the raster (else the raster, or
// its upright copy, is the answer itself).
bool resamples(const Decode& d, std::uint32_t side) {
  return std::max(d.width, d.height) > side;
}

// The fitted copy's pixels: the raster's own when it is not resampled,
// else the fitted size.
std::uint64_t fitted_pixels(const Decode& d, std::uint32_t side) {
  if (!resamples(d, side)) return d.raster / 3;
  const auto clip = [](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
  };
  const auto [w, h] = fitted_size(clip(d.width), clip(d.height), side);
  return std::uint64_t{w} * h;
}

// What fitting the raster into \p side holds beside it: the upright copy
// of a turned photo when nothing is resampled; else the fitted copy and
// the resampler's first pass (the fitted width by the full height).
std::uint64_t fit_bytes(const Decode& d, std::uint32_t side) {
  if (!resamples(d, side)) return d.raster;
  return fitted_pixels(d, side) * 3 +
         std::uint64_t{side} * std::max(d.width, d.height) * kResampleBytesPerPixel;
}

}  // namespace

DecodeClaim decode_memory_claim(const std::filesystem::path& path, DecodeUse use,
                                std::uint32_t side) {
  const Decode d = decoder_decode(path);
  std::uint64_t beside = 0;
  // A picture its decoder refuses (or whose size is not known) leaves
  // nothing for its caller to hold.
  if (d.raster == 0) return DecodeClaim{std::max(kLeastDecodeClaim, d.bytes), 0, d.width, d.height};
  switch (use) {
    case DecodeUse::fitted:
      beside = fit_bytes(d, side) + fitted_pixels(d, side) * kFittedWorkBytesPerPixel;
      break;
    case DecodeUse::full_and_fitted:
      // The upright copy of a turned photo beside the stored one, then the
      // fitted copy, its work and the models' working image.
      beside = d.raster + fit_bytes(d, side) + fitted_pixels(d, side) * kFittedWorkBytesPerPixel +
               kExpertWorkingBytes;
      break;
    case DecodeUse::display_fitted:
      // The fitted copy and its JPEG, no larger than the copy.
      beside = fit_bytes(d, side) + fitted_pixels(d, side) * 3;
      break;
    case DecodeUse::display_full:
      beside = d.raster;
      break;
  }
  return DecodeClaim{std::max(kLeastDecodeClaim, d.bytes + beside), d.raster, d.width, d.height};
}

std::expected<MemoryBudget::Hold, Refused> admit_decode(MemoryBudget* budget,
                                                        const std::filesystem::path& path,
                                                        DecodeUse use, std::uint32_t side,
                                                        const DecodeControl& control) {
  if (budget == nullptr) return MemoryBudget::Hold{};
  return budget->admit(decode_memory_claim(path, use, side).bytes, control);
}

}  // namespace vorpix
