// libheif on a photo, in this process: the primary image as RGB, and its
// Exif block. The worker program runs this under the operating system's
// limits; nothing in the backend calls it on a user's file.
#include "backend/imaging/heif_worker/heif_here.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <libheif/heif.h>

#include "backend/imaging/heif_items.h"

namespace vorpix::imaging_internal {
namespace {

// Turns a libheif error into one line for the messages below. Trailing newlines, carriage returns
// and spaces are cut so that the codes follow the text directly: "Bad box\n" with code 2 and
// subcode 100 gives "Bad box (2.100)", and a null or blank message gives just "(2.100)".
std::string heif_error_text(const heif_error& err) {
  std::string msg = err.message != nullptr ? err.message : "";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ' || msg.back() == '\r'))
    msg.pop_back();
  if (msg.empty())
    return fmt::format("({}.{})", static_cast<int>(err.code), static_cast<int>(err.subcode));
  return fmt::format("{} ({}.{})", msg, static_cast<int>(err.code), static_cast<int>(err.subcode));
}

// These deleters tie each libheif object to its own release function, so every early return below
// frees what was made so far. unique_ptr skips the deleter for a null pointer.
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

using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleFree>;

// libheif opens files by name only: it is given the name of the descriptor,
// which the caller opened and checked to be a regular file, so that nothing
// else can stand in the photo's place by then.
std::string fd_name(int fd) {
  return fmt::format("/proc/self/fd/{}", fd);
}

}  // namespace

std::expected<void, std::string> decode_heif_here(int fd, std::string_view label,
                                                  std::uint32_t primary, const HeifRowsSink& sink) {
  // Declared first and so destroyed last: the image, the options and the handle are released
  // before the context they came from.
  Context ctx(heif_context_alloc());
  if (!ctx) return std::unexpected(std::string("初始化 WIC 失败: cannot allocate a HEIF context"));
  // The temporary name string lives until the call returns, which is as long as its c_str() is
  // needed here.
  heif_error err = heif_context_read_from_file(ctx.get(), fd_name(fd).c_str(), nullptr);
  if (err.code != heif_error_Ok) {
    return std::unexpected(fmt::format("打开 {} 文件失败: {}", label, heif_error_text(err)));
  }
  heif_image_handle* raw_handle = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  // Owned before the error is looked at, so a handle that was set is released on the failure path
  // too.
  Handle handle(raw_handle);
  if (err.code != heif_error_Ok || !handle) {
    return std::unexpected(fmt::format("读取 {} 第一帧失败: {}", label, heif_error_text(err)));
  }

  // The stored size checked before anything is decoded (the check in front
  // of us has bounded every raster the decode makes on the way to it).
  const int ispe_w = heif_image_handle_get_ispe_width(handle.get());
  const int ispe_h = heif_image_handle_get_ispe_height(handle.get());
  if (ispe_w <= 0 || ispe_h <= 0) return std::unexpected(fmt::format("{} 图像尺寸为空", label));
  // Widened to 64 bits before multiplying, since an int width above 715827882 would overflow when
  // tripled.
  const std::uint64_t stride = static_cast<std::uint64_t>(ispe_w) * 3;
  if (stride > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("{} 图像宽度过大", label));
  }
  // The whole raster has to fit 32 bits as well. 30000 x 30000 takes 2700000000 bytes and passes;
  // 40000 x 40000 takes 4800000000, above 4294967295, and is refused. The product itself cannot
  // wrap: both factors are below 2^32.
  if (stride * static_cast<std::uint64_t>(ispe_h) > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("{} 图像尺寸过大", label));
  }
  // The check walked from the primary image libheif will decode.
  heif_item_id libheif_primary = 0;
  err = heif_context_get_primary_image_ID(ctx.get(), &libheif_primary);
  if (err.code != heif_error_Ok)
    return std::unexpected(fmt::format("读取 {} 第一帧失败: {}", label, heif_error_text(err)));
  // The claim was counted for the item in primary, so its bounds say nothing about another one.
  // This has to stay ahead of heif_decode_image(), which allocates the rasters.
  if (libheif_primary != primary) {
    return std::unexpected(
        fmt::format("读取 {} 第一帧失败: libheif takes item {} for the primary image, the check "
                    "item {}",
                    label, libheif_primary, primary));
  }
  // The worker sizes its set of kept thread stacks from the same constant, so the two must change
  // together.
  heif_context_set_max_decoding_threads(ctx.get(), kHeifTileThreads);

  std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
  if (!options)
    return std::unexpected(
        fmt::format("创建 WIC 像素格式转换器失败: cannot allocate decoding options"));
  // The container's rotation and mirroring stay unapplied: orientation is
  // applied exactly once, from EXIF, as for every other format.
  options->ignore_transformations = 1;
  heif_image* raw_image = nullptr;
  // Interleaved RGB is 8 bits a channel, three bytes a pixel; the w * 3 below and both sinks
  // depend on it.
  err = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                          heif_chroma_interleaved_RGB, options.get());
  std::unique_ptr<heif_image, ImageFree> image(raw_image);
  if (err.code != heif_error_Ok || !image) {
    return std::unexpected(fmt::format("转换 {} 到 RGB 失败: {}", label, heif_error_text(err)));
  }

  // The size handed on is that of the decoded raster, not the ispe size tested above, which the
  // file states separately.
  const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (w <= 0 || h <= 0) return std::unexpected(fmt::format("{} 图像尺寸为空", label));
  int src_stride = 0;
  const std::uint8_t* data =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &src_stride);
  // Rows may be padded, so a stride above w * 3 is fine: 1001 pixels need 3003 bytes, and a stride
  // of 3008 passes.
  if (data == nullptr || src_stride < w * 3) {
    return std::unexpected(
        fmt::format("复制 {} 像素失败: the decoded image has no RGB plane", label));
  }
  // The rows belong to image, which is released on return, so the sink must have copied or written
  // them by then. Its error goes back unchanged.
  return sink(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), data,
              static_cast<std::size_t>(src_stride));
}

// Wraps the overload above with a sink that copies into memory, so both share the same checks.
std::expected<DecodedImage, std::string> decode_heif_here(int fd, std::string_view label,
                                                          std::uint32_t primary) {
  DecodedImage out;
  auto copied =
      decode_heif_here(fd, label, primary,
                       [&](std::uint32_t w, std::uint32_t h, const std::uint8_t* rows,
                           std::size_t stride) -> std::expected<void, std::string> {
                         out.width = w;
                         out.height = h;
                         const std::size_t row = std::size_t{w} * 3;
                         out.pixels.resize(row * h);
                         // Copied row by row to drop the padding: with 3003 bytes of pixels and a
                         // stride of 3008, row 1 is read from byte 3008 and stored at byte 3003.
                         for (std::size_t y = 0; y < h; ++y)
                           std::copy_n(rows + y * stride, row, out.pixels.data() + y * row);
                         return {};
                       });
  if (!copied) return std::unexpected(std::move(copied.error()));
  return out;
}

// Reads metadata only; no pixels are decoded. The result has three forms: an error, nullopt for no
// Exif block, or the block, which may be an empty string.
std::expected<std::optional<std::string>, std::string> read_heif_exif_here(
    int fd, std::uint64_t max_bytes) {
  Context ctx(heif_context_alloc());
  if (!ctx) return std::unexpected(std::string("cannot allocate a HEIF context"));
  heif_error err = heif_context_read_from_file(ctx.get(), fd_name(fd).c_str(), nullptr);
  if (err.code != heif_error_Ok) return std::unexpected(heif_error_text(err));
  heif_image_handle* raw_handle = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  Handle handle(raw_handle);
  if (err.code != heif_error_Ok || !handle) return std::unexpected(heif_error_text(err));
  heif_item_id id = 0;
  // There is room for one ID, so at most one is returned, and further Exif blocks are ignored.
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) != 1)
    return std::nullopt;
  const std::size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
  // Compared before the string is allocated, so the file's own figure cannot set the allocation
  // beyond max_bytes; a block of exactly max_bytes is accepted.
  if (size > max_bytes) {
    return std::unexpected(
        fmt::format("the Exif block of {} bytes is longer than the {} read", size, max_bytes));
  }
  // Made at full length, not just reserved, because libheif writes the block's bytes straight into
  // it.
  std::string block(size, '\0');
  err = heif_image_handle_get_metadata(handle.get(), id, block.data());
  if (err.code != heif_error_Ok) return std::unexpected(heif_error_text(err));
  return block;
}

}  // namespace vorpix::imaging_internal
