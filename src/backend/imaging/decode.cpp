#include "backend/imaging/decode.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <turbojpeg.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/imaging/decode_internal.h"
#include "backend/imaging/file_names.h"
#include "backend/imaging/system_codec.h"
#include "text/utf8.h"

namespace vorpix {
namespace imaging_internal {
namespace {

std::string os_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjFree>;

std::string too_large_text(std::uint64_t w, std::uint64_t h) {
  return fmt::format("image of {}x{} pixels exceeds the decoding limit of 512 MiB", w, h);
}

// Decodes a JPEG held in memory with TurboJPEG; the error is the library's text.
std::expected<DecodedImage, std::string> turbo_decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<unsigned long>::max())
    return std::unexpected(std::string("JPEG data too large"));
  TjHandle tj(tjInitDecompress());
  if (!tj) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h,
                          &subsamp, &colorspace) != 0) {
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
  out.pixels.assign(size, 0);
  if (tjDecompress2(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                    out.pixels.data(), w, w * 3, h, TJPF_RGB, 0) != 0) {
    return std::unexpected(std::string(tjGetErrorStr2(tj.get())));
  }
  return out;
}

// Formats the generic decoders read, by lower-cased extension.
bool generic_format_known(std::string_view ext) {
  static constexpr std::string_view kKnown[] = {
      ".png", ".bmp", ".dib", ".tif", ".tiff", ".webp", ".jpe", ".jp2", ".pbm", ".pgm",
      ".ppm", ".pnm", ".pxm", ".sr",  ".ras",  ".hdr",  ".pic", ".exr", ".jpg", ".jpeg"};
  for (auto k : kKnown) {
    if (k == ext) return true;
  }
  return false;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
         p[0];
}
std::uint32_t rd16(const std::uint8_t* p, bool little) {
  return little ? (std::uint32_t{p[1]} << 8 | p[0]) : (std::uint32_t{p[0]} << 8 | p[1]);
}
std::uint32_t rd32(const std::uint8_t* p, bool little) {
  return little ? le32(p) : be32(p);
}

// The pixel size the header of a PNG, BMP, WebP or TIFF file announces, so
// that the decode limit holds before anything is allocated. Unknown layouts
// answer nothing and are left to the decoder's own limits.
std::optional<std::pair<std::uint64_t, std::uint64_t>> probe_size(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n >= 24 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0)
    return std::pair{std::uint64_t{be32(&b[16])}, std::uint64_t{be32(&b[20])}};
  if (n >= 26 && b[0] == 'B' && b[1] == 'M') {
    const auto w = static_cast<std::int32_t>(le32(&b[18]));
    const auto h = static_cast<std::int32_t>(le32(&b[22]));
    return std::pair{static_cast<std::uint64_t>(std::llabs(static_cast<long long>(w))),
                     static_cast<std::uint64_t>(std::llabs(static_cast<long long>(h)))};
  }
  if (n >= 30 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(&b[8], "WEBP", 4) == 0) {
    if (std::memcmp(&b[12], "VP8X", 4) == 0) {
      const std::uint64_t w = 1 + (b[24] | (b[25] << 8) | (b[26] << 16));
      const std::uint64_t h = 1 + (b[27] | (b[28] << 8) | (b[29] << 16));
      return std::pair{w, h};
    }
    if (std::memcmp(&b[12], "VP8L", 4) == 0 && n >= 25) {
      const std::uint32_t bits = le32(&b[21]);
      return std::pair{std::uint64_t{(bits & 0x3FFF) + 1},
                       std::uint64_t{((bits >> 14) & 0x3FFF) + 1}};
    }
    if (std::memcmp(&b[12], "VP8 ", 4) == 0) {
      return std::pair{std::uint64_t{rd16(&b[26], true) & 0x3FFF},
                       std::uint64_t{rd16(&b[28], true) & 0x3FFF}};
    }
    return std::nullopt;
  }
  if (n >= 8 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                 (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42))) {
    const bool little = b[0] == 'I';
    const std::uint64_t ifd = rd32(&b[4], little);
    if (ifd + 2 > n) return std::nullopt;
    const std::uint32_t count = rd16(&b[ifd], little);
    std::uint64_t w = 0, h = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t e = ifd + 2 + 12ull * i;
      if (e + 12 > n) break;
      const std::uint32_t tag = rd16(&b[e], little);
      const std::uint32_t type = rd16(&b[e + 2], little);
      const std::uint32_t v = type == 3 ? rd16(&b[e + 8], little) : rd32(&b[e + 8], little);
      if (tag == 256) w = v;
      if (tag == 257) h = v;
    }
    if (w && h) return std::pair{w, h};
  }
  return std::nullopt;
}

// OpenCV's decoders for everything that is not a camera JPEG: whatever the
// stored layout, the answer is 8-bit RGB (grey repeated, alpha dropped,
// deeper samples scaled down).
std::expected<DecodedImage, std::string> opencv_decode(std::span<const std::uint8_t> bytes) {
  if (auto size = probe_size(bytes)) {
    if (size->first * size->second * 3 > kMaxDecodeBytes)
      return std::unexpected(too_large_text(size->first, size->second));
  }
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string("the file is too large for the image decoders"));
  }
  try {
    const cv::Mat buf(1, static_cast<int>(bytes.size()), CV_8UC1,
                      const_cast<std::uint8_t*>(bytes.data()));
    cv::Mat bgr = cv::imdecode(buf, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    if (bgr.empty())
      return std::unexpected(
          std::string("the data is not an image in a supported format, or it is damaged"));
    if (static_cast<std::uint64_t>(bgr.cols) * static_cast<std::uint64_t>(bgr.rows) * 3 >
        kMaxDecodeBytes) {
      return std::unexpected(too_large_text(static_cast<std::uint64_t>(bgr.cols),
                                            static_cast<std::uint64_t>(bgr.rows)));
    }
    DecodedImage out;
    out.width = static_cast<std::uint32_t>(bgr.cols);
    out.height = static_cast<std::uint32_t>(bgr.rows);
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3, out.pixels.data());
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return out;
  } catch (const cv::Exception& e) {
    return std::unexpected(fmt::format("OpenCV error {}: {}", e.code, e.err));
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(
    const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(os_text(errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(f, &std::fclose);
  std::vector<std::uint8_t> data;
  std::uint8_t chunk[1 << 16];
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0) data.reserve(static_cast<std::size_t>(size));
    std::rewind(f);
  }
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, f);
    data.insert(data.end(), chunk, chunk + got);
    if (got < sizeof chunk) {
      if (std::ferror(f)) return std::unexpected(os_text(errno != 0 ? errno : EIO));
      break;
    }
  }
  return data;
}

std::expected<DecodedImage, std::string> decode_jpeg_stream(std::span<const std::uint8_t> bytes) {
  return turbo_decode(bytes);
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

}  // namespace imaging_internal

using namespace imaging_internal;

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

EmbeddedJpeg find_embedded_jpeg(std::span<const std::uint8_t> bytes) {
  EmbeddedJpeg result;
  const std::size_t n = bytes.size();
  const std::uint8_t* data = bytes.data();
  bool seen_start = false;
  bool kept = false;
  std::optional<std::string> last_error;
  std::size_t pos = 0;
  while (n >= 2 && pos + 1 < n) {
    // Next FF D8 at a position p with p + 1 < n.
    std::size_t s = pos;
    bool found = false;
    while (s + 1 < n) {
      const void* hit = std::memchr(data + s, 0xFF, n - 1 - s);
      if (hit == nullptr) break;
      s = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
      if (data[s + 1] == 0xD8) {
        found = true;
        break;
      }
      ++s;
    }
    if (!found) break;
    seen_start = true;
    if (s + 3 >= n) break;
    std::size_t e = s + 2;
    bool ended = false;
    while (e + 1 < n) {
      const void* hit = std::memchr(data + e, 0xFF, n - 1 - e);
      if (hit == nullptr) break;
      e = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
      if (data[e + 1] == 0xD9) {
        ended = true;
        break;
      }
      ++e;
    }
    if (!ended) break;
    const std::size_t len = e + 2 - s;
    auto decoded = decode_jpeg_stream(bytes.subspan(s, len));
    if (decoded) {
      if (!kept || len > result.length) {
        kept = true;
        result.offset = s;
        result.length = len;
      }
    } else {
      last_error = std::move(decoded.error());
    }
    pos = e + 2;
  }
  if (kept) {
    result.outcome = EmbeddedJpeg::Outcome::found;
    return result;
  }
  if (!seen_start) {
    result.outcome = EmbeddedJpeg::Outcome::none;
    return result;
  }
  result.outcome = EmbeddedJpeg::Outcome::failed;
  result.error = last_error.value_or("未找到可解码的 JPEG 片段");
  return result;
}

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

std::expected<LibrawHandle, std::string> libraw_open(const std::filesystem::path& path) {
  LibrawHandle lr(libraw_init(0));
  if (!lr) return std::unexpected(std::string("LibRaw 初始化失败"));
  const int rc = libraw_open_file(lr.get(), path.c_str());
  if (rc != 0)
    return std::unexpected(step_failed(fmt::format("打开 RAW 文件 {}", path.string()), rc));
  return lr;
}

// Full development of the sensor data: AHD demosaicing, sRGB at 8 bits with
// the camera's as-shot white balance.
std::expected<DecodedImage, std::string> libraw_develop(const std::filesystem::path& path) {
  auto lr = libraw_open(path);
  if (!lr) return std::unexpected(lr.error());
  libraw_data_t* h = lr->get();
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
  auto lr = libraw_open(path);
  if (!lr) return std::unexpected(lr.error());
  libraw_data_t* h = lr->get();
  int rc = libraw_unpack_thumb(h);
  if (rc != 0) return std::unexpected(step_failed("解包 RAW 内嵌预览", rc));
  int err = 0;
  LibrawImage img(libraw_dcraw_make_mem_thumb(h, &err));
  if (!img)
    return std::unexpected(fmt::format("读取 RAW 内嵌预览失败: {}", libraw_error_text(err)));
  if (img->type == LIBRAW_IMAGE_JPEG) {
    auto decoded = decode_jpeg_stream(std::span<const std::uint8_t>(img->data, img->data_size));
    if (!decoded)
      return std::unexpected(fmt::format("解码 LibRaw JPEG 预览失败: {}", decoded.error()));
    return decoded;
  }
  if (img->type == LIBRAW_IMAGE_BITMAP) return libraw_image_to_rgb(*img);
  return std::unexpected(
      fmt::format("LibRaw 预览输出类型暂不支持: {}", static_cast<int>(img->type)));
}

std::string join_stages(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "；";
    out += parts[i];
  }
  return out;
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

  auto system = decode_raw_with_wic(path);
  if (system) return system;
  stages.push_back("系统 RAW 显影失败：" + system.error());
  return std::unexpected(join_stages(stages));
}

bool is_jpeg_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return false;
  ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  return ext == "jpg" || ext == "jpeg";
}

}  // namespace

namespace imaging_internal {

std::optional<std::expected<DecodedImage, std::string>> embedded_jpeg_stage(
    const std::filesystem::path& path, std::vector<std::string>& stages) {
  // The file's bytes live only as long as this stage: the stages after it
  // open the file on their own.
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected("读取 RAW 文件失败: " + bytes.error());
  const EmbeddedJpeg scan = find_embedded_jpeg(*bytes);
  switch (scan.outcome) {
    case EmbeddedJpeg::Outcome::found: {
      auto decoded = decode_jpeg_stream(
          std::span<const std::uint8_t>(*bytes).subspan(scan.offset, scan.length));
      if (!decoded) return std::unexpected("RAW 内嵌 JPEG 预览图解码失败: " + decoded.error());
      return decoded;
    }
    case EmbeddedJpeg::Outcome::none:
      stages.push_back("纯 RAW 暂未找到内嵌 JPEG 预览图");
      break;
    case EmbeddedJpeg::Outcome::failed:
      stages.push_back("RAW 内嵌 JPEG 预览图解码失败: " + scan.error);
      break;
  }
  return std::nullopt;
}

std::string join_stage_texts(const std::vector<std::string>& parts) {
  return join_stages(parts);
}

}  // namespace imaging_internal

std::expected<DecodedImage, std::string> decode_image(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  if (is_raw_extension(ext)) return decode_raw(path);
  if (ext == ".heic" || ext == ".heif") {
    auto img = decode_with_wic(path, "HEIC/HEIF");
    if (!img)
      return std::unexpected("HEIC/HEIF 系统 WIC 解码失败，请确认 Windows HEIF 图像扩展已安装: " +
                             img.error());
    return img;
  }
  if (is_jpeg_extension(path)) {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected("读取 Fast JPEG 图片失败: " + bytes.error());
    auto img = turbo_decode(*bytes);
    if (!img) return std::unexpected("libjpeg-turbo 解码 Fast JPEG 失败: " + img.error());
    return img;
  }
  // The generic decoders: the extension must name a format they read.
  if (!generic_format_known(ext)) {
    return std::unexpected(
        std::string("加载失败: ") +
        (ext.empty() ? "the file has no extension that names an image format"
                     : fmt::format("the image format of extension {} is not supported", ext)));
  }
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected("加载失败: " + bytes.error());
  auto img = opencv_decode(*bytes);
  if (!img) return std::unexpected("加载失败: " + img.error());
  return img;
}

}  // namespace vorpix
