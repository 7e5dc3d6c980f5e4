/*
 * Picks a decoder from the lowercased file extension, not from the file's content, and returns its
 * raster or an error text. RAW files go straight to decode_raw, whose texts pass through
 * unchanged, while the HEIF, JPEG and generic routes put their own prefix before the decoder's
 * message. The routes share no state, and the JPEG one reads the whole file into memory before
 * decoding.
 */
#include "backend/imaging/decode.h"

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend/imaging/decode_internal.h"
#include "backend/imaging/file_names.h"
#include "backend/imaging/system_codec.h"
#include "backend/platform/regular_file.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

using namespace imaging_internal;

bool is_jpeg_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return false;
  ext.erase(0, 1);
  // Folds A to Z only, by adding 32 ('J' 74 becomes 'j' 106), so the result does not depend on the
  // locale.
  for (char& c : ext) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  return ext == "jpg" || ext == "jpeg";
}

std::expected<DecodedImage, std::string> decode_heif_route(const std::filesystem::path& path,
                                                           const DecodeControl& control) {
  VORPIX_ASSIGN_OR_RETURN(DecodedImage img, decode_heif(path, "HEIC/HEIF", control),
                          "HEIC/HEIF 系统 WIC 解码失败，请确认 Windows HEIF 图像扩展已安装: " + _);
  return img;
}

std::expected<DecodedImage, std::string> decode_jpeg_route(const std::filesystem::path& path) {
  // Reading and decoding are separate steps so that each failure carries its own prefix.
  VORPIX_ASSIGN_OR_RETURN(const auto bytes, read_whole_file(path), "读取 Fast JPEG 图片失败: " + _);
  VORPIX_ASSIGN_OR_RETURN(DecodedImage img, decode_jpeg_stream(bytes),
                          "libjpeg-turbo 解码 Fast JPEG 失败: " + _);
  return img;
}

std::expected<DecodedImage, std::string> decode_generic_route(const std::filesystem::path& path,
                                                              std::string_view ext) {
  // The extension must name a format the generic decoders read.
  const auto format = generic_format_of(ext);
  // This check must come before decode_generic, which gets the dereferenced format.
  if (!format) {
    return std::unexpected(
        std::string("加载失败: ") +
        (ext.empty() ? "the file has no extension that names an image format"
                     : fmt::format("the image format of extension {} is not supported", ext)));
  }
  VORPIX_ASSIGN_OR_RETURN(DecodedImage img, decode_generic(path, *format), "加载失败: " + _);
  return img;
}

}  // namespace

namespace imaging_internal {

std::string too_large_text(std::uint64_t width, std::uint64_t height) {
  // The limit is written out in the text, so changing the limit means changing this line too.
  return fmt::format("image of {}x{} pixels exceeds the decoding limit of 512 MiB", width, height);
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(
    const std::filesystem::path& path) {
  // The open error is a structure, and only its text is passed on.
  VORPIX_ASSIGN_OR_RETURN(const RegularFile file, open_regular_file(path), std::move(_.text));
  return read_to_end<std::vector<std::uint8_t>>(file);
}

}  // namespace imaging_internal

std::expected<DecodedImage, std::string> decode_image(const std::filesystem::path& path,
                                                      const DecodeControl& control) {
  // ext keeps its leading dot, hence ".heic" below, while is_jpeg_extension strips the dot itself.
  const std::string ext = lowercase_extension(path);
  if (is_raw_extension(ext)) return decode_raw(path);
  // Only this route receives control; the others are called without it.
  if (ext == ".heic" || ext == ".heif") return decode_heif_route(path, control);
  if (is_jpeg_extension(path)) return decode_jpeg_route(path);
  return decode_generic_route(path, ext);
}

}  // namespace vorpix
