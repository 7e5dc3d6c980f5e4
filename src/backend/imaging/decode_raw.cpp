// The chain that camera RAW files go through: LibRaw's full development,
// LibRaw's embedded preview, the scan for embedded JPEG streams, the system
// RAW codec. Each stage that fails adds one text, and the chain's failure
// joins them with "；".
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "backend/imaging/decode.h"
#include "backend/imaging/decode_internal.h"
#include "backend/imaging/system_codec.h"
#include "backend/platform/regular_file.h"
#include "error/propagate.h"
#include "text/utf8.h"

namespace vorpix {
namespace imaging_internal {
namespace {

struct LibrawClose {
  void operator()(libraw_data_t* lr) const { libraw_close(lr); }
};
using LibrawHandle = std::unique_ptr<libraw_data_t, LibrawClose>;
struct LibrawImageFree {
  void operator()(libraw_processed_image_t* img) const { libraw_dcraw_clear_mem(img); }
};
using LibrawImage = std::unique_ptr<libraw_processed_image_t, LibrawImageFree>;

std::string step_failed(std::string_view label, int code) {
  return fmt::format("{}失败: {}", label, libraw_error_text(code));
}

// LibRaw's default handlers print damaged data and failed allocations to
// standard error; the failing call's code already says what went wrong.
void ignore_data_error(void*, const char*, const int) {}
void ignore_memory_error(void*, const char*, const char*) {}

// A RAW file open in LibRaw. LibRaw opens files by name only, so it is given
// the name of a descriptor of ours that was checked to be a regular file: a
// pipe put in the photo's place cannot hold it, and the name keeps meaning
// the same file for as long as LibRaw may read it. Reading the file into
// memory instead would add its whole size to what a development already
// holds.
struct OpenRaw {
  RegularFile file;
  LibrawHandle lr;  // closed before the file
};

std::expected<OpenRaw, std::string> libraw_open(const std::filesystem::path& path) {
  const std::string label = fmt::format("打开 RAW 文件 {}", path.string());
  VORPIX_ASSIGN_OR_RETURN(RegularFile file, open_regular_file(path),
                          fmt::format("{}失败: {}", label, _.text));
  LibrawHandle lr(libraw_init(0));
  if (!lr) return std::unexpected(std::string("LibRaw 初始化失败"));
  libraw_set_dataerror_handler(lr.get(), ignore_data_error, nullptr);
  libraw_set_memerror_handler(lr.get(), ignore_memory_error, nullptr);
  const int rc = libraw_open_file(lr.get(), file.fd_path().c_str());
  if (rc != 0) return std::unexpected(step_failed(label, rc));
  return OpenRaw{std::move(file), std::move(lr)};
}

// Full development of the sensor data: AHD demosaicing, sRGB at 8 bits with
// the camera's as-shot white balance.
std::expected<DecodedImage, std::string> libraw_develop(const std::filesystem::path& path) {
  VORPIX_ASSIGN_OR_RETURN(const OpenRaw raw, libraw_open(path));
  libraw_data_t* h = raw.lr.get();
  libraw_set_demosaic(h, 3);
  libraw_set_output_color(h, 1);
  libraw_set_output_bps(h, 8);
  // LibRaw takes the inverse power in slot 0 (its default is 0.45 for a
  // 2.222 curve): passing 2.222 there would develop every photo far too dark.
  libraw_set_gamma(h, 0, 1.0f / 2.222f);
  libraw_set_gamma(h, 1, 4.0f);
  libraw_set_no_auto_bright(h, 0);
  libraw_set_bright(h, 1.0f);
  libraw_set_highlight(h, 0);
  libraw_set_fbdd_noiserd(h, 0);
  // Keep the sensor's own orientation: LibRaw would otherwise turn the image
  // by the file's orientation, and the EXIF step that every decoded photo
  // goes through would turn it a second time.
  h->params.user_flip = 0;
  for (int i = 0; i < 4; ++i) {
    const float mul = libraw_get_cam_mul(h, i);
    if (std::isfinite(mul) && mul > 0.0f) libraw_set_user_mul(h, i, mul);
  }
  int rc = libraw_unpack(h);
  if (rc != 0) return std::unexpected(step_failed("解包 RAW 马赛克数据", rc));
  rc = libraw_dcraw_process(h);
  if (rc != 0) return std::unexpected(step_failed("执行 RAW 显影", rc));
  int err = 0;
  LibrawImage img(libraw_dcraw_make_mem_image(h, &err));
  if (!img) return std::unexpected(fmt::format("读取 RAW 显影图失败: {}", libraw_error_text(err)));
  return libraw_image_to_rgb(*img);
}

std::expected<DecodedImage, std::string> libraw_preview(const std::filesystem::path& path) {
  VORPIX_ASSIGN_OR_RETURN(const OpenRaw raw, libraw_open(path));
  libraw_data_t* h = raw.lr.get();
  int rc = libraw_unpack_thumb(h);
  if (rc != 0) return std::unexpected(step_failed("解包 RAW 内嵌预览", rc));
  int err = 0;
  LibrawImage img(libraw_dcraw_make_mem_thumb(h, &err));
  if (!img)
    return std::unexpected(fmt::format("读取 RAW 内嵌预览失败: {}", libraw_error_text(err)));
  if (img->type == LIBRAW_IMAGE_JPEG) {
    VORPIX_ASSIGN_OR_RETURN(
        DecodedImage decoded,
        decode_jpeg_stream(std::span<const std::uint8_t>(img->data, img->data_size)),
        fmt::format("解码 LibRaw JPEG 预览失败: {}", _));
    return decoded;
  }
  if (img->type == LIBRAW_IMAGE_BITMAP) return libraw_image_to_rgb(*img);
  return std::unexpected(
      fmt::format("LibRaw 预览输出类型暂不支持: {}", static_cast<int>(img->type)));
}

}  // namespace

std::optional<DecoderPeak> raw_develop_peak(const std::filesystem::path& path) {
  auto raw = libraw_open(path);
  if (!raw) return std::nullopt;
  const libraw_data_t* h = raw->lr.get();
  const std::uint64_t sensor = std::uint64_t{h->sizes.raw_width} * h->sizes.raw_height;
  const std::uint64_t pixels = std::uint64_t{h->sizes.width} * h->sizes.height;
  // A mosaic keeps one 16-bit sample a sensor pixel, a linear file four;
  // the working image holds four 16-bit channels a pixel; LibRaw's 8-bit
  // result and our copy of it three bytes each.
  const std::uint64_t sensor_bytes = sensor * (h->idata.filters != 0 ? 2 : 8);
  return DecoderPeak{h->sizes.width, h->sizes.height, sensor_bytes + pixels * (8 + 3 + 3)};
}

std::expected<DecodedImage, std::string> decode_raw(const std::filesystem::path& path) {
  std::vector<std::string> stages;
  auto developed = libraw_develop(path);
  if (developed) return developed;
  stages.push_back("LibRaw RAW 显影失败：" + developed.error());

  auto preview = libraw_preview(path);
  if (preview) return preview;
  stages.push_back("LibRaw RAW 内嵌预览提取失败：" + preview.error());

  if (auto ended = embedded_jpeg_stage(path, stages)) return std::move(*ended);

  auto system = decode_raw_with_system_codec(path);
  if (system) return system;
  stages.push_back("系统 RAW 显影失败：" + system.error());
  return std::unexpected(join_stage_texts(stages));
}

std::expected<DecodedImage, std::string> libraw_image_to_rgb(const libraw_processed_image_t& r) {
  if (r.type != LIBRAW_IMAGE_BITMAP) {
    return std::unexpected(
        fmt::format("LibRaw 输出不是 bitmap 图像: type={}", static_cast<int>(r.type)));
  }
  if (r.width == 0 || r.height == 0) return std::unexpected(std::string("LibRaw 输出尺寸为空"));
  if (r.colors < 3) return std::unexpected(fmt::format("LibRaw 输出颜色通道不足: {}", r.colors));
  const std::size_t w = r.width, h = r.height, c = r.colors;
  DecodedImage out;
  out.width = r.width;
  out.height = r.height;
  if (r.bits == 8) {
    if (r.data_size < w * h * c)
      return std::unexpected(std::string("LibRaw 8-bit 输出数据长度不足"));
    out.pixels.resize(w * h * 3);
    for (std::size_t i = 0; i < w * h; ++i) {
      std::memcpy(&out.pixels[i * 3], &r.data[i * c], 3);
    }
  } else if (r.bits == 16) {
    if (r.data_size < w * h * c * 2)
      return std::unexpected(std::string("LibRaw 16-bit 输出数据长度不足"));
    out.pixels.resize(w * h * 3);
    for (std::size_t i = 0; i < w * h; ++i) {
      for (std::size_t k = 0; k < 3; ++k) {
        // Little-endian samples; the high byte is the 8-bit value.
        out.pixels[i * 3 + k] = r.data[(i * c + k) * 2 + 1];
      }
    }
  } else {
    return std::unexpected(fmt::format("LibRaw 输出位深暂不支持: {}", r.bits));
  }
  if (out.pixels.size() != w * h * 3)
    return std::unexpected(std::string("LibRaw RGB 缓冲区尺寸不匹配"));
  return out;
}

std::string join_stage_texts(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "；";
    out += parts[i];
  }
  return out;
}

}  // namespace imaging_internal

std::expected<DecodedImage, std::string> decode_raw_with_system_codec(
    const std::filesystem::path&) {
  return std::unexpected(
      fmt::format("请确认 Windows Raw Image Extension 已安装，或改用 RAW+JPG 双拍: {}",
                  imaging_internal::kNoSystemRawCodec));
}

std::string libraw_error_text(int code) {
  if (code == 0) return "success";
  const char* msg = libraw_strerror(code);
  if (msg == nullptr) return fmt::format("LibRaw error {}", code);
  std::string text(msg);
  if (!is_valid_utf8(text)) {
    std::string clean;
    for (char ch : text)
      clean += (static_cast<unsigned char>(ch) < 0x80) ? std::string(1, ch)
                                                       : std::string("\xEF\xBF\xBD");
    text = std::move(clean);
  }
  return fmt::format("{} ({})", text, code);
}

}  // namespace vorpix
