#pragma once
// Private to the imaging folder: the decoders behind decode_image(), one file
// per family, and the pieces the RAW chains, the display decoding and the
// tests share. Only imaging/*.cpp and their tests include this header.
//
//   decode.cpp         decode_image(): the route by extension, whole-file reads
//   decode_jpeg.cpp    TurboJPEG, for camera JPEGs and every embedded stream
//   decode_generic.cpp the generic route: the format named by the extension,
//                      the header checked, then the format's decoder; OpenCV
//                      for BMP and WebP
//   decode_png.cpp     libpng
//   decode_tiff.cpp    libtiff
//   decode_probe.cpp   the pixel size a PNG, BMP or WebP header announces,
//                      a JPEG's frame, reads at an offset
//   decode_heif.cpp    libheif, for HEIC/HEIF
//   decode_raw.cpp     the RAW chain: LibRaw, the embedded stages, the system codec
//   embedded_jpeg.cpp  the scan for JPEG streams inside a RAW file
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libraw/libraw.h>

#include "backend/imaging/decode.h"
#include "backend/imaging/image.h"

namespace vorpix::imaging_internal {

/// Largest decoded raster accepted from any decoder, in bytes.
inline constexpr std::uint64_t kMaxDecodeBytes = 536870912;  // 512 MiB

/// The text of a raster refused by the decode limit.
std::string too_large_text(std::uint64_t width, std::uint64_t height);

/// Reads exactly \p n bytes at \p offset of the file open as \p fd into
/// \p out; false when the file ends first or cannot be read.
bool pread_all(int fd, std::uint64_t offset, std::size_t n, std::uint8_t* out);

/// The whole file, or the system's error text; only a regular file is read
/// (open_regular_file()): a pipe or device fails at once.
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(
    const std::filesystem::path& path);

/// A complete JPEG stream in memory decoded to RGB with TurboJPEG, under the
/// decode limit. The error is the decoder's text alone.
std::expected<DecodedImage, std::string> decode_jpeg_stream(std::span<const std::uint8_t> bytes);

/// The trial decodes of one embedded-JPEG scan: what they may cost and what
/// they did.
struct JpegTrials {
  std::uint64_t pixel_budget = 0;  ///< pixels the scan may decode in all
  std::size_t decodes = 0;         ///< streams whose pixels were decoded
  std::uint64_t pixels = 0;        ///< pixels those streams announced
  std::uint64_t rows = 0;          ///< rows actually decoded
  bool over_budget = false;        ///< a stream did not fit what was left
};

/// Pixels one embedded-JPEG scan may decode: room for the largest stream
/// the decode limit allows and a few previews besides.
inline constexpr std::uint64_t kMaxScanPixels = std::uint64_t{1} << 28;

/// Whether \p bytes decode as decode_jpeg_stream() would decode them, with
/// its texts, found without a raster: the rows are decoded one band at a
/// time and dropped. Before anything is decoded the announced size is
/// checked against the data that follows the header and against what is
/// left of \p trials' budget (over_budget is then set); the decode stops as
/// soon as the data runs out.
std::expected<void, std::string> trial_decode_jpeg(std::span<const std::uint8_t> bytes,
                                                   JpegTrials& trials);

/// find_embedded_jpeg() with its trial decodes bounded by \p trials.
EmbeddedJpeg scan_embedded_jpeg(std::span<const std::uint8_t> bytes, JpegTrials& trials);

/// The formats of the generic route.
enum class GenericFormat { png, bmp, tiff, webp, jpeg };

/// The format that \p lowercase_ext names for the generic route, if any.
std::optional<GenericFormat> generic_format_of(std::string_view lowercase_ext);

/// The file at \p path decoded as \p format, whatever it holds: content of
/// another format fails. Whatever the stored layout, 8-bit RGB (grey repeated,
/// alpha dropped, deeper samples scaled down). The error is the decoder's text
/// alone.
std::expected<DecodedImage, std::string> decode_generic(const std::filesystem::path& path,
                                                        GenericFormat format);

/// The pixel size (width, height) the header of a PNG, BMP or WebP file
/// announces; fails when the bytes are not of that format or the header is
/// cut short.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> header_size(
    GenericFormat format, std::span<const std::uint8_t> bytes);

/// What a JPEG's frame header (SOF) declares, and what libjpeg keeps for it.
struct JpegFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned components = 0;
  /// Whether the decoder keeps every coefficient of the image until its
  /// last scan (progressive frames, and sequential ones whose first scan
  /// holds only some of the components).
  bool whole_coefficients = false;
  /// The bytes of those coefficients (2 a coefficient, 64 a block, every
  /// component at its sampling).
  std::uint64_t coefficient_bytes = 0;
};

/// The frame of the JPEG file open as \p fd (\p file_size bytes), read by
/// the segments' lengths up to its first scan; none when the file does not
/// start like a JPEG or holds no frame header before its data ends.
std::optional<JpegFrame> jpeg_frame(int fd, std::uint64_t file_size);

/// What one decoder holds at most while it decodes a file, as the file's
/// headers declare it: the stored picture's size and the bytes, its RGB
/// raster included (the file's own bytes are the caller's to add).
struct DecoderPeak {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t bytes = 0;
};

/// decode_tiff()'s peak for the file's first image: the RGB raster, the
/// rows converted at a time, libtiff's buffer of one strip or tile and the
/// compressed bytes of the largest one; the raster alone's size when it
/// passes the decode limit (refused before anything is allocated). None
/// when libtiff cannot read the directory.
std::optional<DecoderPeak> tiff_decoder_peak(const std::filesystem::path& path);

/// The LibRaw development's peak for the file: the sensor data, the
/// four-channel 16-bit working image, LibRaw's 8-bit result and our copy,
/// from the sizes LibRaw reads when it opens the file (nothing is
/// unpacked). None when LibRaw does not open it.
std::optional<DecoderPeak> raw_develop_peak(const std::filesystem::path& path);

/// A PNG in memory as RGB, through libpng, under the decode limit.
std::expected<DecodedImage, std::string> decode_png(std::span<const std::uint8_t> bytes);

/// A TIFF file's first image as RGB in the order the file stores it (the
/// Orientation tag is left to the EXIF step), through libtiff, under the
/// decode limit. Floating-point samples are taken as values in 0..1.
std::expected<DecodedImage, std::string> decode_tiff(const std::filesystem::path& path);

/// The RAW chain of decode_image(): LibRaw development, LibRaw's embedded
/// preview, the embedded-JPEG scan, the system RAW codec.
std::expected<DecodedImage, std::string> decode_raw(const std::filesystem::path& path);

/// A LibRaw processed image (bitmap) as RGB; the checks and texts of a
/// malformed record are part of the contract.
std::expected<DecodedImage, std::string> libraw_image_to_rgb(
    const libraw_processed_image_t& record);

/// The embedded-JPEG stage of the RAW chains: reads the whole file and decodes
/// the JPEG stream found in it. Answers the chain's end (the image, or the
/// error when the file cannot be read or the stream found does not decode),
/// or nothing with the stage's text added to \p stages when the chain goes on.
std::optional<std::expected<DecodedImage, std::string>> embedded_jpeg_stage(
    const std::filesystem::path& path, std::vector<std::string>& stages);

/// Stage texts of a fallback chain joined with "；".
std::string join_stage_texts(const std::vector<std::string>& parts);

/// The fixed text of the system RAW codec stage.
inline constexpr std::string_view kNoSystemRawCodec =
    "no system RAW codec is available on this platform";

}  // namespace vorpix::imaging_internal
