// libheif: the primary image of a HEIC/HEIF container as RGB, and whether
// this machine can decode HEVC-coded images at all.
#include "backend/imaging/system_codec.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <libheif/heif.h>

#include "backend/imaging/heif_items.h"
#include "backend/platform/regular_file.h"

namespace vorpix {
namespace {

std::string heif_error_text(const heif_error& err) {
  std::string msg = err.message != nullptr ? err.message : "";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ' || msg.back() == '\r'))
    msg.pop_back();
  if (msg.empty())
    return fmt::format("({}.{})", static_cast<int>(err.code), static_cast<int>(err.subcode));
  return fmt::format("{} ({}.{})", msg, static_cast<int>(err.code), static_cast<int>(err.subcode));
}

struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

}  // namespace

std::expected<DecodedImage, std::string> decode_heif(const std::filesystem::path& path,
                                                     std::string_view label,
                                                     const DecodeControl& /*control*/) {
  // libheif opens files by name only: it is given the name of our own
  // descriptor, checked to be a regular file, so a pipe in the photo's place
  // cannot hold it. The file outlives the context, which reads from it until
  // the image is decoded.
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(fmt::format("打开 {} 文件失败: {}", label, file.error().text));
  std::unique_ptr<heif_context, ContextFree> ctx(heif_context_alloc());
  if (!ctx) return std::unexpected(std::string("初始化 WIC 失败: cannot allocate a HEIF context"));

  // The boxes are checked before libheif reads them: its reading alone
  // takes time in the square of the number of items.
  auto fits = imaging_internal::check_heif_claims(*file, label);
  if (!fits) return std::unexpected(std::move(fits.error()));
  heif_error err = heif_context_read_from_file(ctx.get(), file->fd_path().c_str(), nullptr);
  if (err.code != heif_error_Ok) {
    return std::unexpected(fmt::format("打开 {} 文件失败: {}", label, heif_error_text(err)));
  }
  heif_image_handle* raw_handle = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  std::unique_ptr<heif_image_handle, HandleFree> handle(raw_handle);
  if (err.code != heif_error_Ok || !handle) {
    return std::unexpected(fmt::format("读取 {} 第一帧失败: {}", label, heif_error_text(err)));
  }

  // The stored size, and every raster the decode would make on the way to
  // it, checked before anything is decoded: libheif sizes a grid by its
  // record and a coded image by its parameter sets, whatever the ispe says.
  const int ispe_w = heif_image_handle_get_ispe_width(handle.get());
  const int ispe_h = heif_image_handle_get_ispe_height(handle.get());
  if (ispe_w <= 0 || ispe_h <= 0) return std::unexpected(fmt::format("{} 图像尺寸为空", label));
  const std::uint64_t stride = static_cast<std::uint64_t>(ispe_w) * 3;
  if (stride > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("{} 图像宽度过大", label));
  }
  if (stride * static_cast<std::uint64_t>(ispe_h) > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("{} 图像尺寸过大", label));
  }
  // The check walked from the primary image libheif will decode.
  heif_item_id primary = 0;
  err = heif_context_get_primary_image_ID(ctx.get(), &primary);
  if (err.code != heif_error_Ok)
    return std::unexpected(fmt::format("读取 {} 第一帧失败: {}", label, heif_error_text(err)));
  if (primary != fits->primary) {
    return std::unexpected(
        fmt::format("读取 {} 第一帧失败: libheif takes item {} for the primary image, the check "
                    "item {}",
                    label, primary, fits->primary));
  }
  heif_context_set_max_decoding_threads(ctx.get(), imaging_internal::kHeifTileThreads);

  std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
  if (!options)
    return std::unexpected(
        fmt::format("创建 WIC 像素格式转换器失败: cannot allocate decoding options"));
  // The container's rotation and mirroring stay unapplied: orientation is
  // applied exactly once, from EXIF, as for every other format.
  options->ignore_transformations = 1;
  heif_image* raw_image = nullptr;
  err = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                          heif_chroma_interleaved_RGB, options.get());
  std::unique_ptr<heif_image, ImageFree> image(raw_image);
  if (err.code != heif_error_Ok || !image) {
    return std::unexpected(fmt::format("转换 {} 到 RGB 失败: {}", label, heif_error_text(err)));
  }

  const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (w <= 0 || h <= 0) return std::unexpected(fmt::format("{} 图像尺寸为空", label));
  int src_stride = 0;
  const std::uint8_t* data =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &src_stride);
  if (data == nullptr || src_stride < w * 3) {
    return std::unexpected(
        fmt::format("复制 {} 像素失败: the decoded image has no RGB plane", label));
  }
  DecodedImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  const std::size_t row = static_cast<std::size_t>(w) * 3;
  out.pixels.resize(row * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    std::copy_n(data + static_cast<std::size_t>(y) * static_cast<std::size_t>(src_stride), row,
                out.pixels.data() + static_cast<std::size_t>(y) * row);
  }
  if (out.pixels.size() < static_cast<std::size_t>(out.width) * out.height * 3) {
    return std::unexpected(fmt::format("{} RGB 缓冲区尺寸不匹配", label));
  }
  return out;
}

std::expected<std::uint64_t, std::string> heif_decode_bytes(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error().text);
  auto claim = imaging_internal::check_heif_claims(*file, "HEIC/HEIF");
  if (!claim) return std::unexpected(std::move(claim.error()));
  return claim->held_bytes;
}

std::expected<bool, std::string> heif_decoder_available() {
  return heif_have_decoder_for_format(heif_compression_HEVC) != 0;
}

}  // namespace vorpix
