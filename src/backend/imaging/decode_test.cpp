#include "backend/imaging/decode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>

#include <fmt/format.h>
#include <tiffio.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/imaging/decode_internal.h"
#include "backend/imaging/display_decode.h"
#include "backend/imaging/heif_child.h"
#include "backend/imaging/heif_items.h"
#include "backend/imaging/orientation.h"
#include "backend/imaging/system_codec.h"
#include "backend/imaging/upright.h"
#include "support/exif_builder.h"
#include "support/heif_files.h"
#include "support/imaging_fixtures.h"
#include "support/pipe_guard.h"

namespace vorpix {
namespace {

using namespace imaging_fixtures;
using imaging_internal::libraw_image_to_rgb;

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

std::vector<std::string> split_stages(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find("；", from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + std::strlen("；");
  }
}

double mean_of(const DecodedImage& img) {
  return std::accumulate(img.pixels.begin(), img.pixels.end(), 0.0) /
         static_cast<double>(img.pixels.size());
}

// \p jpeg with the size in its SOF marker replaced by w x h.
std::string with_jpeg_size(std::string jpeg, std::uint16_t w, std::uint16_t h) {
  const std::size_t sof = jpeg.find("\xFF\xC0", 2);
  if (sof == std::string::npos) throw std::runtime_error("no SOF0 marker");
  jpeg[sof + 5] = static_cast<char>(h >> 8);
  jpeg[sof + 6] = static_cast<char>(h & 0xFF);
  jpeg[sof + 7] = static_cast<char>(w >> 8);
  jpeg[sof + 8] = static_cast<char>(w & 0xFF);
  return jpeg;
}

// Runs \p body in a child process whose address space may grow by at most
// \p headroom bytes beyond this process's, so that an allocation the size of
// a huge image fails there instead of taking the machine's memory. Answers
// the body's result, or -1 when the child did not exit normally (an uncaught
// std::bad_alloc, for one).
int in_child_with_memory_cap([[maybe_unused]] std::uint64_t headroom,
                             const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    // An address sanitizer reserves far more address space than any cap.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                       static_cast<rlim_t>(headroom);
    const rlimit limit{cap, cap};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard error of this process, captured into a file while it lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::filesystem::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  /// Everything written so far, with standard error given back.
  std::string text() {
    restore();
    return read_bytes(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

TEST(DecodeJpeg, AnyCaseOfJpgAndJpegTakesTheJpegRoute) {
  TempDir dir;
  const DecodedImage src = gradient_image(96, 64);
  for (const char* name : {"a.JPG", "b.Jpeg", "c.jpg"}) {
    write_bytes(dir / name, jpeg_of(src, 98));
    auto img = decode_image(dir / name);
    ASSERT_TRUE(img) << name << ": " << img.error();
    EXPECT_EQ(img->width, 96u);
    EXPECT_EQ(img->height, 64u);
    ASSERT_EQ(img->pixels.size(), 96u * 64u * 3u);
    EXPECT_NEAR(mean_of(*img), mean_of(src), 2.0) << name;
  }
}

TEST(DecodeJpeg, DamagedFilesFailWithoutSecondDecoder) {
  TempDir dir;
  const std::string good = jpeg_of(gradient_image(64, 64));
  // A damaged header: the SOF marker announces 65000 x 65000 pixels, which
  // must be refused before anything that size is allocated.
  const std::string huge = with_jpeg_size(good, 65000, 65000);
  struct Case {
    const char* name;
    std::string bytes;
    const char* detail;
  };
  // Data that runs out is damage libjpeg only warns about, but part of the
  // image was never there.
  const Case cases[] = {{"truncated.jpg", good.substr(0, good.size() / 2), "Premature end"},
                        {"cut-then-ended.jpg", good.substr(0, good.size() / 2) + "\xFF\xD9",
                         "premature end of data segment"},
                        {"empty.jpg", "", ""},
                        {"png-inside.jpg", "\x89PNG\r\n\x1a\n0000", ""},
                        {"huge.jpg", huge, "512 MiB"}};
  for (const Case& c : cases) {
    write_bytes(dir / c.name, c.bytes);
    auto img = decode_image(dir / c.name);
    ASSERT_FALSE(img) << c.name;
    EXPECT_TRUE(starts_with(img.error(), "libjpeg-turbo 解码 Fast JPEG 失败: ")) << img.error();
    EXPECT_NE(img.error().find(c.detail), std::string::npos) << img.error();
  }
  auto missing = decode_image(dir / "gone.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "读取 Fast JPEG 图片失败: No such file or directory (os error 2)");
}

TEST(DecodeGeneric, LosslessFormatsGiveTheirPixelsAsRgb) {
  TempDir dir;
  const DecodedImage src = gradient_image(40, 30);
  cv::Mat rgb(30, 40, CV_8UC3, const_cast<std::uint8_t*>(src.pixels.data()));
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  cv::Mat bgra;
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  bgra.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = 7; });  // nearly transparent
  cv::Mat bgr16;
  bgr.convertTo(bgr16, CV_16UC3, 257.0);
  struct Case {
    const char* name;
    cv::Mat mat;
    std::vector<int> params;
  };
  const Case cases[] = {{"a.png", bgr, {}},
                        {"b.PNG", bgra, {}},
                        {"c.png", bgr16, {}},
                        {"d.bmp", bgr, {}},
                        {"e.tif", bgr, {}},
                        {"f.tiff", bgr16, {}},
                        {"g.webp", bgr, {cv::IMWRITE_WEBP_QUALITY, 101}},
                        {"h.tif", bgra, {}}};
  for (const Case& c : cases) {
    ASSERT_TRUE(cv::imwrite((dir / c.name).string(), c.mat, c.params)) << c.name;
    auto img = decode_image(dir / c.name);
    ASSERT_TRUE(img) << c.name << ": " << img.error();
    EXPECT_EQ(img->width, 40u) << c.name;
    EXPECT_EQ(img->height, 30u) << c.name;
    EXPECT_EQ(img->pixels, src.pixels) << c.name;
  }
  // Grey samples are repeated into the three channels, deeper ones scaled.
  cv::Mat grey(2, 2, CV_8UC1, cv::Scalar(90));
  cv::Mat grey16(2, 2, CV_16UC1, cv::Scalar(90 * 257));
  for (auto [name, mat] : {std::pair{"grey.png", grey}, std::pair{"grey16.png", grey16},
                           std::pair{"grey.tif", grey}, std::pair{"grey16.tif", grey16}}) {
    ASSERT_TRUE(cv::imwrite((dir / name).string(), mat));
    auto g = decode_image(dir / name);
    ASSERT_TRUE(g) << name << ": " << g.error();
    EXPECT_EQ(g->pixels, std::vector<std::uint8_t>(12, 90)) << name;
  }
}

TEST(DecodeGeneric, OldBmpHeadersGiveTheirSize) {
  // The OS/2 header of 12 bytes keeps 16-bit sides: 3 x 2 pixels, 24 bits,
  // rows bottom up, each padded to 4 bytes.
  const std::uint8_t rgb[2][3][3] = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
                                     {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}}};
  std::string bmp("BM\0\0\0\0\0\0\0\0\x1a\0\0\0\x0c\0\0\0\x03\0\x02\0\x01\0\x18\0", 26);
  for (int y = 1; y >= 0; --y) {
    for (int x = 0; x < 3; ++x)
      bmp += {static_cast<char>(rgb[y][x][2]), static_cast<char>(rgb[y][x][1]),
              static_cast<char>(rgb[y][x][0])};
    bmp.append(3, '\0');
  }
  bmp[2] = static_cast<char>(bmp.size());
  TempDir dir;
  write_bytes(dir / "os2.bmp", bmp);
  auto img = decode_image(dir / "os2.bmp");
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 3u);
  EXPECT_EQ(img->height, 2u);
  EXPECT_EQ(img->pixels, std::vector<std::uint8_t>(&rgb[0][0][0], &rgb[0][0][0] + 18));
}

// A TIFF written with libtiff itself: RGBA with unassociated alpha, 8 bits,
// in strips of \p strip_rows or in tiles of \p tile x \p tile.
void write_rgba_tiff(const std::filesystem::path& path, const DecodedImage& rgb,
                     std::uint32_t strip_rows, std::uint32_t tile) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const std::uint32_t w = rgb.width, h = rgb.height;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  auto rgba_at = [&](std::uint32_t x, std::uint32_t y, std::uint8_t* out) {
    std::memcpy(out, &rgb.pixels[(std::size_t{y} * w + x) * 3], 3);
    out[3] = 7;  // nearly transparent: the colours must come out as stored
  };
  if (tile != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
    std::vector<std::uint8_t> buf(std::size_t{tile} * tile * 4);
    for (std::uint32_t ty = 0; ty < h; ty += tile)
      for (std::uint32_t tx = 0; tx < w; tx += tile) {
        std::fill(buf.begin(), buf.end(), 0);
        for (std::uint32_t y = ty; y < std::min(h, ty + tile); ++y)
          for (std::uint32_t x = tx; x < std::min(w, tx + tile); ++x)
            rgba_at(x, y, &buf[((y - ty) * tile + (x - tx)) * 4]);
        ASSERT_GE(TIFFWriteTile(tif, buf.data(), tx, ty, 0, 0), 0);
      }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, strip_rows);
    std::vector<std::uint8_t> row(std::size_t{w} * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) rgba_at(x, y, &row[std::size_t{x} * 4]);
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
    }
  }
  TIFFClose(tif);
}

TEST(DecodeGeneric, TiffStripsAndTilesComeOutInStoredOrder) {
  TempDir dir;
  // Every row differs from its neighbours, so a row read twice, skipped or
  // put in the wrong place shows.
  auto pattern = [](std::uint32_t w, std::uint32_t h) {
    DecodedImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 3];
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = static_cast<std::uint8_t>((x + 3 * y) >> 8);
      }
    return img;
  };
  struct Case {
    const char* name;
    std::uint32_t w, h, strip_rows, tile;
  };
  // The last case spans several of the pieces the decoder converts at once.
  const Case cases[] = {{"strips.tif", 37, 29, 3, 0},
                        {"tiles.tif", 37, 29, 0, 16},
                        {"large.tif", 1500, 2600, 7, 0},
                        {"large-tiles.tiff", 1500, 2600, 0, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedImage src = pattern(c.w, c.h);
    write_rgba_tiff(dir / c.name, src, c.strip_rows, c.tile);
    auto img = decode_image(dir / c.name);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, c.w);
    EXPECT_EQ(img->height, c.h);
    EXPECT_TRUE(img->pixels == src.pixels);
  }
}

// A floating-point sample and the 8-bit value it must give: the value taken
// in 0..1, times 255, to the nearest (halves up); below 0 and NaN give 0,
// above 1 gives 255. Every value is exact in half precision as well, so one
// table serves each sample size.
struct FloatSample {
  double value;
  std::uint16_t half;
  std::uint8_t expected;
};
constexpr double kInf = std::numeric_limits<double>::infinity();
const FloatSample kFloatSamples[] = {
    {0.0, 0x0000, 0},       {1.0, 0x3C00, 255},
    {0.5, 0x3800, 128},     {0.25, 0x3400, 64},
    {0.75, 0x3A00, 191},    {0.125, 0x3000, 32},
    {0.1875, 0x3200, 48},   {0.9375, 0x3B80, 239},
    {1.0 / 256, 0x1C00, 1}, {1.0 / 512, 0x1800, 0},
    {0x1p-24, 0x0001, 0},   {-0.5, 0xB800, 0},
    {2.0, 0x4000, 255},     {std::numeric_limits<double>::quiet_NaN(), 0x7E00, 0},
    {kInf, 0x7C00, 255},    {-kInf, 0xFC00, 0},
};

// A TIFF of floating-point samples written with libtiff itself. Sample c of
// pixel (x, y) is kFloatSamples[(x + 3y + 5c) % 16]; the extra samples
// (unassociated alpha first) are 0, fully transparent.
struct FloatTiff {
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 32;    // 16 (half), 32 or 64
  std::uint16_t colours = 3;  // 1 (grey) or 3 (RGB)
  std::uint16_t extra = 0;    // extra samples per pixel
  bool planes = false;        // one plane per sample
  std::uint32_t tile = 0;     // tile side, or 0 for strips of three rows
  bool deflate = false;       // deflate with the floating-point predictor
  // Written in big-endian order; libtiff 4.5's writer swaps the bytes the
  // floating-point predictor leaves in such a file, so not with deflate.
  bool big_endian = false;
  std::uint16_t orientation = 0;  // 0: no Orientation tag
  bool data = true;               // false: the header alone, nothing of the image
};

const FloatSample& float_sample_at(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
  return kFloatSamples[(x + 3 * y + 5 * c) % std::size(kFloatSamples)];
}

void put_float_sample(std::uint8_t* dst, std::uint16_t bits, const FloatSample& s) {
  if (bits == 16) {
    std::memcpy(dst, &s.half, 2);
  } else if (bits == 32) {
    const float f = static_cast<float>(s.value);
    std::memcpy(dst, &f, 4);
  } else {
    std::memcpy(dst, &s.value, 8);
  }
}

void write_float_tiff(const std::filesystem::path& path, const FloatTiff& t) {
  TIFF* tif = TIFFOpen(path.c_str(), t.big_endian ? "wb" : "wl");
  ASSERT_NE(tif, nullptr);
  const std::uint16_t spp = t.colours + t.extra;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, t.w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, t.h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, t.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, t.colours == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, t.planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  if (t.deflate) {
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT);
  }
  if (t.extra > 0) {
    std::vector<std::uint16_t> types(t.extra, EXTRASAMPLE_UNSPECIFIED);
    types[0] = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, t.extra, types.data());
  }
  if (t.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, t.orientation);
  if (t.tile != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, t.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, t.tile);
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3);
  }
  const std::size_t bytes = t.bits / 8u;
  const std::uint16_t planes = t.planes ? spp : 1;
  const std::size_t pixel_bytes = bytes * (t.planes ? 1 : spp);
  // Sample c of pixel (x, y) into a pixel of a row or tile of plane p.
  auto put = [&](std::uint8_t* px, std::uint32_t x, std::uint32_t y, std::uint16_t p) {
    for (std::uint16_t c = 0; c < (t.planes ? 1 : spp); ++c) {
      const std::uint16_t sample = t.planes ? p : c;
      put_float_sample(px + c * bytes, t.bits,
                       sample < t.colours ? float_sample_at(x, y, sample) : kFloatSamples[0]);
    }
  };
  if (!t.data) {
    ASSERT_TRUE(TIFFWriteCheck(tif, t.tile != 0, "header"));
  } else if (t.tile != 0) {
    std::vector<std::uint8_t> buf(std::size_t{t.tile} * t.tile * pixel_bytes);
    for (std::uint16_t p = 0; p < planes; ++p)
      for (std::uint32_t ty = 0; ty < t.h; ty += t.tile)
        for (std::uint32_t tx = 0; tx < t.w; tx += t.tile) {
          std::fill(buf.begin(), buf.end(), 0);
          for (std::uint32_t y = ty; y < std::min(t.h, ty + t.tile); ++y)
            for (std::uint32_t x = tx; x < std::min(t.w, tx + t.tile); ++x)
              put(&buf[((y - ty) * t.tile + (x - tx)) * pixel_bytes], x, y, p);
          ASSERT_GE(TIFFWriteTile(tif, buf.data(), tx, ty, 0, p), 0);
        }
  } else {
    std::vector<std::uint8_t> row(std::size_t{t.w} * pixel_bytes);
    for (std::uint16_t p = 0; p < planes; ++p)
      for (std::uint32_t y = 0; y < t.h; ++y) {
        for (std::uint32_t x = 0; x < t.w; ++x) put(&row[x * pixel_bytes], x, y, p);
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, p), 1);
      }
  }
  ASSERT_TRUE(TIFFWriteDirectory(tif));
  TIFFClose(tif);
}

TEST(DecodeGeneric, FloatTiffsGiveTheirSamplesScaledTo8Bits) {
  TempDir dir;
  struct Case {
    const char* name;
    FloatTiff tiff;
  };
  // 37 x 29 leaves part-filled tiles on the right and at the bottom.
  const Case cases[] = {
      {"grey-strips.tif", {.w = 37, .h = 29, .colours = 1}},
      {"grey-tiles.tif", {.w = 37, .h = 29, .colours = 1, .tile = 16}},
      {"rgb-strips.tif", {.w = 37, .h = 29}},
      {"rgb-tiles.tif", {.w = 37, .h = 29, .tile = 16}},
      {"rgb-deflate-strips.tif", {.w = 37, .h = 29, .deflate = true}},
      {"rgb-deflate-tiles.tiff", {.w = 37, .h = 29, .tile = 16, .deflate = true}},
      {"rgba-strips.tif", {.w = 37, .h = 29, .extra = 1}},
      {"grey-alpha-tiles.tif", {.w = 37, .h = 29, .colours = 1, .extra = 1, .tile = 16}},
      {"rgb-planes-strips.tif", {.w = 37, .h = 29, .extra = 1, .planes = true}},
      {"rgb-planes-tiles.tif", {.w = 37, .h = 29, .extra = 1, .planes = true, .tile = 16}},
      {"grey-planes-strips.tif", {.w = 37, .h = 29, .colours = 1, .extra = 1, .planes = true}},
      {"rgb-big-endian.tif", {.w = 37, .h = 29, .big_endian = true}},
      {"grey-big-endian-tiles.tif",
       {.w = 37, .h = 29, .colours = 1, .tile = 16, .big_endian = true}},
      {"rgb-double.tif", {.w = 37, .h = 29, .bits = 64, .tile = 16, .big_endian = true}},
      {"grey-double.tif", {.w = 37, .h = 29, .bits = 64, .colours = 1}},
      {"rgb-half.tif", {.w = 37, .h = 29, .bits = 16, .deflate = true}},
      {"grey-half-tiles.tif",
       {.w = 37, .h = 29, .bits = 16, .colours = 1, .tile = 16, .big_endian = true}},
      // The image as stored, whatever its Orientation tag: the EXIF step
      // turns it.
      {"rgb-turned.tif", {.w = 37, .h = 29, .tile = 16, .orientation = 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_float_tiff(dir / c.name, c.tiff);
    DecodedImage expected{c.tiff.w, c.tiff.h, {}};
    for (std::uint32_t y = 0; y < c.tiff.h; ++y)
      for (std::uint32_t x = 0; x < c.tiff.w; ++x)
        for (std::uint32_t ch = 0; ch < 3; ++ch)
          expected.pixels.push_back(float_sample_at(x, y, c.tiff.colours == 1 ? 0 : ch).expected);
    auto img = decode_image(dir / c.name);
    if (!img) {
      ADD_FAILURE() << img.error();
      continue;
    }
    EXPECT_EQ(img->width, c.tiff.w);
    EXPECT_EQ(img->height, c.tiff.h);
    EXPECT_EQ(img->pixels, expected.pixels);
  }
}

TEST(DecodeGeneric, UnknownOrMissingFormatsFailWithLoadText) {
  TempDir dir;
  write_bytes(dir / "noext", jpeg_of(gradient_image(8, 8)));
  write_bytes(dir / "IMG_1.xmp", "<x:xmpmeta/>");
  write_bytes(dir / "broken.png", "\x89PNG\r\n\x1a\nbroken");
  write_bytes(dir / "empty.webp", "");
  // A PNG header announcing 20000 x 20000 pixels is refused up front.
  std::string big = "\x89PNG\r\n\x1a\n";
  big += std::string("\0\0\0\x0dIHDR\0\0\x4e\x20\0\0\x4e\x20\x08\x02\0\0\0", 21);
  big += std::string(4, '\0');
  write_bytes(dir / "big.png", big);
  for (const char* name :
       {"noext", "IMG_1.xmp", "broken.png", "empty.webp", "missing.png", "big.png"}) {
    auto img = decode_image(dir / name);
    ASSERT_FALSE(img) << name;
    EXPECT_TRUE(starts_with(img.error(), "加载失败: ")) << name << ": " << img.error();
  }
  EXPECT_NE(decode_image(dir / "big.png").error().find("512 MiB"), std::string::npos);
}

TEST(DecodeGeneric, TheContentMustBeTheFormatTheExtensionNames) {
  TempDir dir;
  const DecodedImage src = gradient_image(24, 16);
  const std::string jpeg = jpeg_of(src);
  cv::Mat bgr(16, 24, CV_8UC3, cv::Scalar(10, 20, 30));
  std::vector<std::uint8_t> png, bmp;
  ASSERT_TRUE(cv::imencode(".png", bgr, png));
  ASSERT_TRUE(cv::imencode(".bmp", bgr, bmp));
  const std::string png_bytes(png.begin(), png.end()), bmp_bytes(bmp.begin(), bmp.end());
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  };
  const Case cases[] = {
      {"jpeg.png", jpeg, "not a PNG image"},
      {"jpeg.tif", jpeg, "Not a TIFF"},
      {"jpeg.webp", jpeg, "not a WebP image"},
      {"jpeg.bmp", jpeg, "not a BMP image"},
      {"bmp.png", bmp_bytes, "not a PNG image"},
      {"png.tiff", png_bytes, "Not a TIFF"},
      {"tiff.png", grey_tiff(4, 4, 16), "not a PNG image"},
      {"png.jpe", png_bytes, "Not a JPEG file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / c.name, c.bytes);
    auto img = decode_image(dir / c.name);
    ASSERT_FALSE(img) << "decoded by its content";
    EXPECT_TRUE(starts_with(img.error(), "加载失败: ")) << img.error();
    EXPECT_NE(img.error().find(c.says), std::string::npos) << img.error();
  }
  // Each format under its own name still decodes.
  for (auto [name, bytes] : {std::pair{"ok.png", png_bytes}, std::pair{"ok.bmp", bmp_bytes},
                             std::pair{"ok.jpe", jpeg}, std::pair{"ok.tif", grey_tiff(4, 4, 16)}}) {
    write_bytes(dir / name, bytes);
    auto img = decode_image(dir / name);
    EXPECT_TRUE(img) << name << ": " << img.error();
  }
}

TEST(DecodeGeneric, HugeHeadersAreRefusedBeforeAnythingTheirSizeIsAllocated) {
  TempDir dir;
  // A JPEG announcing 30000 x 30000 (2.7 GB of RGB) under the names of other
  // formats, and true PNG, BMP and TIFF headers announcing as much.
  const std::string huge_jpeg = with_jpeg_size(jpeg_of(gradient_image(64, 64)), 30000, 30000);
  cv::Mat small(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
  std::vector<std::uint8_t> png, bmp;
  ASSERT_TRUE(cv::imencode(".png", small, png));
  ASSERT_TRUE(cv::imencode(".bmp", small, bmp));
  std::string huge_png(png.begin(), png.end()), huge_bmp(bmp.begin(), bmp.end());
  for (int i : {16, 20}) huge_png.replace(i, 4, std::string("\0\0\x75\x30", 4));
  for (int i : {18, 22}) huge_bmp.replace(i, 4, std::string("\x30\x75\0\0", 4));
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  };
  // Floating-point TIFF headers that announce a huge image, tiles of 12 GiB
  // over 64 x 64 pixels, or a row of 800 MB in a single row of grey (99
  // extra samples per pixel).
  write_float_tiff(dir / "float.tif", {.w = 30000, .h = 30000, .data = false});
  write_float_tiff(dir / "float-tiles.tif", {.w = 64, .h = 64, .tile = 32768, .data = false});
  write_float_tiff(dir / "float-row.tif",
                   {.w = 2'000'000, .h = 1, .colours = 1, .extra = 99, .data = false});
  const std::vector<Case> cases = {
      {"huge-jpeg.png", huge_jpeg, "not a PNG image"},
      {"huge-jpeg.tif", huge_jpeg, "Not a TIFF"},
      {"huge.png", huge_png, "512 MiB"},
      {"huge.bmp", huge_bmp, "512 MiB"},
      {"huge.tif", grey_tiff(30000, 30000, 64), "512 MiB"},
      {"huge.jpg", huge_jpeg, "512 MiB"},
      {"huge-float.tif", read_bytes(dir / "float.tif"), "image of 30000x30000 pixels exceeds"},
      {"huge-tiles-float.tif", read_bytes(dir / "float-tiles.tif"),
       "tile of 32768x32768 pixels exceeds"},
      {"huge-row-float.tif", read_bytes(dir / "float-row.tif"),
       "row of 2000000 pixels of 100 samples exceeds"}};
  for (const Case& c : cases) write_bytes(dir / c.name, c.bytes);
  // Far less room than any of them would take.
  const int failed_case = in_child_with_memory_cap(std::uint64_t{1} << 30, [&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto img = decode_image(dir / cases[i].name);
      if (img || img.error().find(cases[i].says) == std::string::npos) return int(i) + 1;
    }
    return 0;
  });
  ASSERT_EQ(failed_case, 0) << (failed_case > 0 ? cases[failed_case - 1].name : "child crashed");
}

TEST(DecodePng, ChunkLengthsClaimNoMemory) {
  TempDir dir;
  cv::Mat small(8, 8, CV_8UC3, cv::Scalar(30, 60, 90));
  std::vector<std::uint8_t> encoded;
  ASSERT_TRUE(cv::imencode(".png", small, encoded));
  const std::string png(encoded.begin(), encoded.end());
  // A text chunk declaring 2 GiB that the file ends inside of, and a text
  // chunk larger than any chunk libpng may allocate for us, which the decoder
  // passes over.
  std::string huge_text = png.substr(0, 33) + std::string("\x7F\xFF\xFF\xFFtEXtComment\0", 16);
  huge_text += std::string(5, 'x');
  write_bytes(dir / "huge-text.png", huge_text);
  write_bytes(dir / "big-text.png",
              testing::png_with_chunk(
                  png, "tEXt", "Comment" + std::string(1, '\0') + std::string(6u << 20, 'y')));
  // Far less room than the declared chunk.
  const int failed_case = in_child_with_memory_cap(std::uint64_t{64} << 20, [&] {
    auto refused = decode_image(dir / "huge-text.png");
    if (refused || refused.error() != "加载失败: the PNG data ends early") return 1;
    auto img = decode_image(dir / "big-text.png");
    if (!img || img->width != 8 || img->pixels[0] != 90 || img->pixels[2] != 30) return 2;
    return 0;
  });
  EXPECT_EQ(failed_case, 0);
}

TEST(DecodePng, EveryLayoutGivesItsStoredColoursAsRgb) {
  TempDir dir;
  const char* python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  ASSERT_EQ(run_program({python, fixture_script("make_png_layouts.py").string(), dir.str()}), 0)
      << "python3 and ImageMagick are required";
  // Each file and, beside it, the RGB ImageMagick reads from it with the
  // alpha channel turned off (make_png_layouts.py says what each holds):
  // palettes of 2, 4 and 8 bits with and without tRNS, grey and RGB with
  // tRNS, 16-bit alpha; 13 x 11 pixels.
  const char* layouts[] = {
      "pal2",       "pal2-trns",  "pal8",        "pal8-trns",   "pal4-trns-adam7",
      "grey8-trns", "grey2-trns", "grey16-trns", "greyalpha16", "rgb8-trns",
      "rgb16-trns", "rgba8",      "rgba16"};
  for (const char* name : layouts) {
    SCOPED_TRACE(name);
    const std::string reference = read_bytes(dir / (std::string(name) + ".rgb"));
    ASSERT_EQ(reference.size(), 13u * 11u * 3u);
    auto img = decode_image(dir / (std::string(name) + ".png"));
    if (!img) {
      ADD_FAILURE() << img.error();
      continue;
    }
    EXPECT_EQ(img->width, 13u);
    EXPECT_EQ(img->height, 11u);
    EXPECT_TRUE(img->pixels == std::vector<std::uint8_t>(reference.begin(), reference.end()));
  }
}

TEST(DecodeWarnings, RecoverableJpegDamageStillGivesTheImage) {
  TempDir dir;
  const DecodedImage src = gradient_image(80, 60);
  const std::string damaged = with_stray_byte(jpeg_of(src));
  write_bytes(dir / "camera.jpg", damaged);
  write_bytes(dir / "generic.jpe", damaged);
  // A RAW file that LibRaw cannot read, whose embedded preview carries the
  // same damage: the scan's decoder accepts it.
  write_bytes(dir / "preview.cr2", filler(2000) + damaged + filler(300));
  for (const char* name : {"camera.jpg", "generic.jpe", "preview.cr2"}) {
    SCOPED_TRACE(name);
    auto img = decode_image(dir / name);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, 80u);
    EXPECT_EQ(img->height, 60u);
    EXPECT_NEAR(mean_of(*img), mean_of(src), 2.0);
    auto shown = decode_display_image(dir / name, true, 40);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->width, 40u);
  }
}

TEST(DecodeQuiet, DamagedFilesLeaveStandardErrorEmpty) {
  TempDir dir;
  const std::string jpeg = jpeg_of(gradient_image(64, 48));
  cv::Mat bgr(48, 64, CV_8UC3, cv::Scalar(10, 200, 30));
  std::vector<std::uint8_t> png, bmp, webp;
  ASSERT_TRUE(cv::imencode(".png", bgr, png));
  ASSERT_TRUE(cv::imencode(".bmp", bgr, bmp));
  ASSERT_TRUE(cv::imencode(".webp", bgr, webp));
  const std::string png_bytes(png.begin(), png.end()), bmp_bytes(bmp.begin(), bmp.end()),
      webp_bytes(webp.begin(), webp.end());
  // A text chunk with a wrong checksum after the PNG header: libpng drops the
  // chunk with a warning and decodes the image.
  std::string text_chunk("\0\0\0\x0dtEXtComment\0hello\0\0\0\0", 25);
  std::string bad_crc_png = png_bytes;
  bad_crc_png.insert(33, text_chunk);
  write_bytes(dir / "src.jpg", jpeg);
  ASSERT_TRUE(make_heic(dir / "src.jpg", dir / "src.heic"));
  const std::string heic = read_bytes(dir / "src.heic");
  const std::string dng = ramp_dng();
  struct Case {
    const char* name;
    std::string bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"crc.png", bad_crc_png, true},
      {"cut.png", png_bytes.substr(0, png_bytes.size() / 2), false},
      {"cut.bmp", bmp_bytes.substr(0, 200), false},
      {"junk.bmp", "BM" + filler(60), false},
      {"cut.webp", webp_bytes.substr(0, 40), false},
      {"tag.tif", grey_tiff(8, 8, 64, 128, true), true},
      {"cut.tif", grey_tiff(64, 64, 100), false},
      {"stray.jpg", with_stray_byte(jpeg), true},
      {"cut.jpg", jpeg.substr(0, jpeg.size() / 2), false},
      {"cut.heic", heic.substr(0, heic.size() * 2 / 3), false},
      {"cut.dng", dng.substr(0, dng.size() * 2 / 3), false},
      {"junk.nef", "II*\0" + filler(3000), false},
  };
  for (const Case& c : cases) write_bytes(dir / c.name, c.bytes);
  std::vector<std::string> outcomes;
  CapturedStderr captured(dir / "stderr.txt");
  for (const Case& c : cases) {
    auto decoded = decode_image(dir / c.name);
    auto shown = decode_display_image(dir / c.name, true, 32);
    if (decoded.has_value() != c.decodes || shown.has_value() != c.decodes)
      outcomes.push_back(std::string(c.name) + ": " + (decoded ? "decoded" : decoded.error()));
  }
  EXPECT_EQ(captured.text(), "");
  EXPECT_TRUE(outcomes.empty()) << ::testing::PrintToString(outcomes);
}

TEST(DecodeHeif, DecodesHeicAndNamesTheLabelOnFailure) {
  TempDir dir;
  write_bytes(dir / "src.jpg", jpeg_of(gradient_image(64, 48)));
  ASSERT_TRUE(make_heic(dir / "src.jpg", dir / "photo.HEIC"))
      << "heif-enc (libheif-examples) is required";
  auto img = decode_image(dir / "photo.HEIC");
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 64u);
  EXPECT_EQ(img->height, 48u);
  EXPECT_NEAR(mean_of(*img), mean_of(gradient_image(64, 48)), 4.0);

  write_bytes(dir / "fake.heif", "not a heif file at all");
  auto bad = decode_image(dir / "fake.heif");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(starts_with(
      bad.error(),
      "HEIC/HEIF 系统 WIC 解码失败，请确认 Windows HEIF 图像扩展已安装: 打开 HEIC/HEIF 文件失败: "))
      << bad.error();
  // A header that announces 40000 x 40000 pixels is refused before any
  // pixel is decoded.
  std::string huge = read_bytes(dir / "photo.HEIC");
  for (std::size_t at = huge.find("ispe"); at != std::string::npos;
       at = huge.find("ispe", at + 4)) {
    const char size[8] = {0, 0, static_cast<char>(0x9C), 0x40, 0, 0, static_cast<char>(0x9C), 0x40};
    huge.replace(at + 8, 8, size, 8);
  }
  write_bytes(dir / "huge.heic", huge);
  auto refused = decode_image(dir / "huge.heic");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(starts_with(refused.error(), "HEIC/HEIF 系统 WIC 解码失败")) << refused.error();
  EXPECT_NE(refused.error().find("40000"), std::string::npos) << refused.error();

  auto avail = heif_decoder_available();
  ASSERT_TRUE(avail);
  EXPECT_TRUE(*avail);
}

// The grids, AV1 images and crafted HEIF files of make_heif_files.py, made
// once for the tests below.
class HeifFiles : public HeifFilesTest {};

TEST_F(HeifFiles, GridsDecodeAsTheirTilesSideBySideTrimmedToTheirSize) {
  // Six 64 x 64 tiles in 3 columns and 2 rows, trimmed to 160 x 100: each
  // pixel is its tile's, decoded on its own.
  auto grid = decode_image(file("grid.heic"));
  ASSERT_TRUE(grid) << grid.error();
  ASSERT_EQ(grid->width, 160u);
  ASSERT_EQ(grid->height, 100u);
  std::vector<DecodedImage> tiles;
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) {
      auto tile = decode_image(file(fmt::format("tile_{}_{}.heic", r, c)));
      ASSERT_TRUE(tile) << tile.error();
      ASSERT_EQ(tile->width, 64u);
      ASSERT_EQ(tile->height, 64u);
      tiles.push_back(std::move(*tile));
    }
  }
  std::size_t differing = 0;
  for (std::size_t y = 0; y < 100; ++y) {
    for (std::size_t x = 0; x < 160; ++x) {
      const DecodedImage& tile = tiles[(y / 64) * 3 + x / 64];
      for (std::size_t ch = 0; ch < 3; ++ch) {
        differing +=
            grid->pixels[(y * 160 + x) * 3 + ch] != tile.pixels[((y % 64) * 64 + x % 64) * 3 + ch];
      }
    }
  }
  EXPECT_EQ(differing, 0u);
  // The same picture coded as AV1, and with an alpha image beside it,
  // decodes too.
  auto picture = decode_image(file("picture.png"));
  ASSERT_TRUE(picture) << picture.error();
  for (const char* name : {"photo_av1.heif", "photo_alpha.heic"}) {
    auto img = decode_image(file(name));
    ASSERT_TRUE(img) << name << ": " << img.error();
    EXPECT_EQ(img->width, 160u) << name;
    EXPECT_EQ(img->height, 100u) << name;
    EXPECT_NEAR(mean_of(*img), mean_of(*picture), 3.0) << name;
  }
}

TEST_F(HeifFiles, ClaimsBeyondTheDecodingLimitOrTheTilesAreRefusedBeforeDecoding) {
  struct Case {
    const char* name;
    const char* says;
  };
  // Each would have libheif allocate from 0.6 to 2.3 GB (or decode one tile
  // twice, or itself); make_heif_files.py says what each holds.
  const Case cases[] = {
      {"bomb.heic",
       "HEIC/HEIF 图像尺寸过大: image of 19789x19789 pixels exceeds the decoding limit of 512 MiB"},
      {"under_limit_bomb.heic",
       "读取 HEIC/HEIF 第一帧失败: the tiles of the 12000x12000 grid cover only 64x64 pixels of "
       "it"},
      {"under_limit_tile_ispe.heic",
       "读取 HEIC/HEIF 第一帧失败: the tiles of the 12000x12000 grid cover only 64x64 pixels of "
       "it"},
      {"tile_sum.heic",
       "HEIC/HEIF 图像尺寸过大: the tiles of the 128x64 grid hold more than 178956970 pixels"},
      {"shared_tile.heic",
       "读取 HEIC/HEIF 第一帧失败: image item 1 is used more than once in the image"},
      {"overlay_bomb.heic",
       "HEIC/HEIF 图像尺寸过大: image of 19789x19789 pixels exceeds the decoding limit of 512 MiB"},
      {"loop.heic", "读取 HEIC/HEIF 第一帧失败: image item 2 is used more than once in the image"},
      {"sps_lie.heic", "HEIC/HEIF 图像尺寸过大: image of 20000x20000 pixels exceeds"},
      {"sps_lie_sub_layers.heic", "HEIC/HEIF 图像尺寸过大: image of 20000x20000 pixels exceeds"},
      {"alpha_lie.heic", "HEIC/HEIF 图像尺寸过大: image of 20000x20000 pixels exceeds"},
      {"inband_sps.heic", "HEIC/HEIF 图像尺寸过大: image of 20000x20000 pixels exceeds"},
      {"inband_sps_dref.heic", "HEIC/HEIF 图像尺寸过大: image of 20000x20000 pixels exceeds"},
      {"av1_lie.heif", "HEIC/HEIF 图像尺寸过大: image of 20000x20000 pixels exceeds"},
      {"av1_full_header_lie.heif", "HEIC/HEIF 图像尺寸过大: image of 20000x20000 pixels exceeds"},
  };
  TempDir out;
  for (const Case& c : cases) {
    // Far less room than any of them would take; the text comes back from
    // the child through a file.
    const int ended = in_child_with_memory_cap(std::uint64_t{256} << 20, [&] {
      auto img = decode_image(file(c.name));
      write_bytes(out / c.name, img ? std::string("decoded") : img.error());
      return 0;
    });
    EXPECT_EQ(ended, 0) << c.name << ": the decode ended abnormally (out of memory?)";
    const std::string text = read_bytes(out / c.name);
    EXPECT_TRUE(starts_with(text, std::string("HEIC/HEIF 系统 WIC 解码失败，请确认 Windows HEIF "
                                              "图像扩展已安装: ") +
                                      c.says))
        << c.name << ": " << text;
  }
}

// Decodes \p name in a child given far less memory than a refused file
// would take; the text (or "decoded") comes back through a file.
std::string decode_text_in_capped_child(const std::filesystem::path& path, const TempDir& out,
                                        std::string_view name) {
  const int ended = in_child_with_memory_cap(std::uint64_t{256} << 20, [&] {
    auto img = decode_image(path);
    write_bytes(out / name, img ? std::string("decoded") : img.error());
    return 0;
  });
  if (ended != 0) return "the decode ended abnormally (out of memory?)";
  return read_bytes(out / name);
}

TEST_F(HeifFiles, StructuresTheDecoderCouldReadOtherwiseOrUnboundedDecodesAreRefused) {
  struct Case {
    const char* name;
    const char* says;
  };
  // make_heif_files.py (write_precheck_files) says what each holds.
  const Case cases[] = {
      {"two_primaries.heic", "打开 HEIC/HEIF 文件失败: the meta box holds a second pitm box"},
      {"duplicate_infe.heic", "打开 HEIC/HEIF 文件失败: the iinf box declares item 2 twice"},
      {"second_iinf.heic", "打开 HEIC/HEIF 文件失败: the meta box holds a second iinf box"},
      {"second_iref.heic", "打开 HEIC/HEIF 文件失败: the meta box holds a second iref box"},
      {"second_ipma.heic", "打开 HEIC/HEIF 文件失败: the iprp box holds a second ipma box"},
      {"iloc_base_width_2.heic",
       "打开 HEIC/HEIF 文件失败: the iloc box has fields of 4, 4, 2 and 0 bytes"},
      {"tile_alpha_20000.heic", "HEIC/HEIF 图像尺寸过大: image of 20000x20000 pixels exceeds"},
      {"nested_grids_7.heic", "HEIC/HEIF 图像尺寸过大: its decode would hold 3338 MiB at once"},
      {"shared_bytes.heic",
       "打开 HEIC/HEIF 文件失败: the bytes of the items add up to more than the file's 1819"},
      {"many_items.heic",
       "打开 HEIC/HEIF 文件失败: the bytes of the items add up to more than the file's"},
      {"empty_extents.heic",
       "读取 HEIC/HEIF 第一帧失败: image item 1: an extent of its bytes is empty"},
      {"overlapping_extents.heic", "打开 HEIC/HEIF 文件失败: the extents of item 1 overlap"},
      // What libheif reads and a reader of its own would not: the last meta
      // box, a reference hidden in the rest of a longer one, every item's
      // bytes; and the reader's own cost of many extents in few bytes.
      {"second_meta.heic", "打开 HEIC/HEIF 文件失败: the file holds a second meta box at byte"},
      {"padded_reference.heic",
       "打开 HEIC/HEIF 文件失败: the cdsc reference box declares 28 bytes and its fields take 14"},
      {"mime_overlapping_extents.heic", "打开 HEIC/HEIF 文件失败: the extents of item 4 overlap"},
      {"exif_repeated_bytes.heic",
       "打开 HEIC/HEIF 文件失败: the bytes of the items add up to more than the file's"},
      {"extents_33.heic",
       "打开 HEIC/HEIF 文件失败: the iloc box gives item 3 33 extents, more than 32"},
      {"zero_width_extents.heic",
       "打开 HEIC/HEIF 文件失败: the iloc box gives its extents no length field"},
      {"padded_pitm.heic",
       "打开 HEIC/HEIF 文件失败: the pitm box declares 18 bytes and its fields take 14"},
      {"padded_iloc.heic",
       "打开 HEIC/HEIF 文件失败: the iloc box declares 52 bytes and its fields take 48"},
      {"padded_infe.heic",
       "打开 HEIC/HEIF 文件失败: the infe box of item 1 is not filled by its names"},
      {"padded_ipma.heic",
       "打开 HEIC/HEIF 文件失败: the ipma box declares 30 bytes and its fields take 26"},
      {"padded_ispe.heic",
       "打开 HEIC/HEIF 文件失败: the ispe box declares 24 bytes and its fields take 20"},
      {"padded_hvcc.heic",
       "打开 HEIC/HEIF 文件失败: the hvcC box declares 124 bytes and its fields take 120"},
      {"padded_pixi.heic",
       "打开 HEIC/HEIF 文件失败: the pixi box declares 20 bytes and its fields take 16"},
  };
  TempDir out;
  for (const Case& c : cases) {
    auto claim = heif_decode_bytes(file(c.name));
    EXPECT_TRUE(!claim && starts_with(claim.error(), c.says))
        << c.name << ": " << (claim ? fmt::format("{} bytes", *claim) : claim.error());
    const std::string text = decode_text_in_capped_child(file(c.name), out, c.name);
    const std::string refused = "HEIC/HEIF 系统 WIC 解码失败，请确认 Windows HEIF 图像扩展已安装: ";
    EXPECT_TRUE(starts_with(text, refused + c.says)) << c.name << ": " << text;
  }
  // One nesting level more than the legal grid holds no more than its RGB
  // result and our copy of it do.
  auto once = heif_decode_bytes(file("nested_grids_1.heic"));
  ASSERT_TRUE(once) << once.error();
  EXPECT_GE(*once, std::uint64_t{2} * 12000 * 12000 * 3);
  EXPECT_LE(*once, std::uint64_t{1} << 30);
}

TEST_F(HeifFiles, FiveHundredTilesAndAnItemInTwoExtentsDecodeAsTheirTiles) {
  auto tile = decode_image(file("tile_0_0.heic"));
  ASSERT_TRUE(tile) << tile.error();
  // 16 x 32 copies of the tile: the most decoder runs one decode may take.
  auto grid = decode_image(file("tiles_512.heic"));
  ASSERT_TRUE(grid) << grid.error();
  ASSERT_EQ(grid->width, 2048u);
  ASSERT_EQ(grid->height, 1024u);
  std::size_t differing = 0;
  for (std::size_t y = 0; y < 1024; ++y) {
    for (std::size_t x = 0; x < 2048 * 3; ++x)
      differing += grid->pixels[y * 2048 * 3 + x] != tile->pixels[(y % 64) * 64 * 3 + x % (64 * 3)];
  }
  EXPECT_EQ(differing, 0u);
  auto split = decode_image(file("split_extents.heic"));
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(split->pixels, tile->pixels);
  // The same corner coded with 10-bit samples.
  auto deep = decode_image(file("tile_10bit.heic"));
  ASSERT_TRUE(deep) << deep.error();
  ASSERT_EQ(deep->width, 64u);
  EXPECT_NEAR(mean_of(*deep), mean_of(*tile), 3.0);
  // What the analysis admits a photo by follows its decode, not its file:
  // the check's claim, and the worker's slack and the file beside it.
  auto file_claim = heif_decode_bytes(file("tiles_512.heic"));
  auto opened = open_regular_file(file("tiles_512.heic"));
  ASSERT_TRUE(file_claim && opened) << (file_claim ? opened.error().text : file_claim.error());
  auto checked = imaging_internal::check_heif_claims(*opened, "HEIC/HEIF");
  ASSERT_TRUE(checked) << checked.error();
  const std::uint64_t claim = checked->held_bytes;
  EXPECT_GE(claim, std::uint64_t{2} * 2048 * 1024 * 3);
  EXPECT_LT(claim, std::uint64_t{3} * 2048 * 1024 * 3);
  EXPECT_EQ(*file_claim, claim + imaging_internal::kHeifWorkerSlackBytes + opened->size());
}

TEST(DecodeRaw, DngIsDevelopedToNormalBrightness) {
  TempDir dir;
  write_bytes(dir / "ramp.dng", ramp_dng());
  auto img = decode_image(dir / "ramp.dng");
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 64u);
  EXPECT_EQ(img->height, 64u);
  // A linear ramp developed with a 2.222 display curve averages well above
  // mid-grey; slot 0 of LibRaw's gamma taken as 2.222 instead of its inverse
  // gives about 95.
  EXPECT_GT(mean_of(*img), 140.0);
  // The left edge stays dark and the right edge bright: the curve is monotone.
  const auto px = [&](std::uint32_t x) { return img->pixels[(32u * 64u + x) * 3 + 1]; };
  EXPECT_LT(px(2), px(16));
  EXPECT_LT(px(16), px(40));
}

TEST(DecodeRaw, FallsBackToTheLongestEmbeddedJpeg) {
  TempDir dir;
  const std::string small = jpeg_of(gradient_image(40, 30));
  const std::string large = jpeg_of(gradient_image(200, 150));
  write_bytes(dir / "two.cr2", filler(3000, 1) + small + filler(500, 2) + large + filler(100, 3));
  auto img = decode_image(dir / "two.cr2");
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 200u);
  EXPECT_EQ(img->height, 150u);
}

TEST(DecodeRaw, FailureTextsOfTheChain) {
  TempDir dir;
  const std::filesystem::path plain = dir / "plain.NEF";
  write_bytes(plain, filler(4096));
  auto none = decode_image(plain);
  ASSERT_FALSE(none);
  const auto parts = split_stages(none.error());
  ASSERT_EQ(parts.size(), 4u) << none.error();
  EXPECT_TRUE(
      starts_with(parts[0], "LibRaw RAW 显影失败：打开 RAW 文件 " + plain.string() + "失败: "))
      << parts[0];
  EXPECT_TRUE(starts_with(
      parts[1], "LibRaw RAW 内嵌预览提取失败：打开 RAW 文件 " + plain.string() + "失败: "))
      << parts[1];
  EXPECT_EQ(parts[2], "纯 RAW 暂未找到内嵌 JPEG 预览图");
  EXPECT_TRUE(starts_with(
      parts[3],
      "系统 RAW 显影失败：请确认 Windows Raw Image Extension 已安装，或改用 RAW+JPG 双拍: "))
      << parts[3];

  // A start marker whose stream does not decode: the third stage says so and
  // the chain still goes on to the last stage.
  write_bytes(dir / "bad.arw", filler(2000) + "\xFF\xD8\xFF\xE0garbage\xFF\xD9" + filler(100));
  auto bad = decode_image(dir / "bad.arw");
  ASSERT_FALSE(bad);
  const auto bad_parts = split_stages(bad.error());
  ASSERT_EQ(bad_parts.size(), 4u) << bad.error();
  EXPECT_TRUE(starts_with(bad_parts[2], "RAW 内嵌 JPEG 预览图解码失败: ")) << bad_parts[2];

  // A vanished file: the read of the scan ends the chain with its own text.
  auto gone = decode_image(dir / "gone.cr2");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "读取 RAW 文件失败: No such file or directory (os error 2)");
}

// A pipe (or a device) named like a photo of every decoder family: each way
// of reading a photo fails at once and says why, instead of waiting for a
// writer that never comes; the EXIF step keeps the orientation as it is.
TEST(DecodeNotAFile, PipesAndDevicesFailEveryReaderAtOnce) {
  TempDir dir;
  std::vector<std::filesystem::path> paths;
  for (const char* name : {"IMG_0051.JPG", "IMG_0052.png", "IMG_0053.tif", "IMG_0054.bmp",
                           "IMG_0055.CR2", "IMG_0056.HEIC"}) {
    paths.push_back(dir / name);
    ASSERT_EQ(::mkfifo(paths.back().c_str(), 0600), 0) << name;
  }
  paths.push_back(dir / "IMG_0057.jpg");
  std::filesystem::create_symlink("/dev/null", paths.back());

  using Reader =
      std::function<std::expected<DecodedImage, std::string>(const std::filesystem::path&)>;
  const std::pair<const char*, Reader> readers[] = {
      {"decode_image", [](const auto& p) { return decode_image(p); }},
      {"decode_display_image", [](const auto& p) { return decode_display_image(p, true, 240); }},
      {"decode_upright",
       [](const auto& p) -> std::expected<DecodedImage, std::string> {
         auto r = decode_upright(p, 2048);
         if (!r) return std::unexpected(r.error());
         return std::move(r->image);
       }},
      {"decode_upright_full",
       [](const auto& p) -> std::expected<DecodedImage, std::string> {
         auto r = decode_upright_full(p, 2048);
         if (!r) return std::unexpected(r.error());
         return std::move(r->full);
       }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.filename().string());
    for (const auto& [label, read] : readers) {
      SCOPED_TRACE(label);
      const auto got = testing::within_wait(dir.path(), [&] { return read(path); });
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().find(path.string() + " is not a regular file"), std::string::npos)
          << got.error();
    }
    EXPECT_EQ(testing::within_wait(dir.path(),
                                   [&] { return imaging_internal::read_exif_orientation(path); }),
              1u);
  }
}

TEST(FindEmbeddedJpeg, Cases) {
  const std::string a = jpeg_of(gradient_image(30, 20));
  const std::string b = jpeg_of(gradient_image(120, 90));
  auto scan = [](const std::string& s) {
    return find_embedded_jpeg(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(scan("").outcome, EmbeddedJpeg::Outcome::none);
  EXPECT_EQ(scan(filler(100)).outcome, EmbeddedJpeg::Outcome::none);
  for (const std::string& tail : {std::string("\xFF\xD8\x00", 3), std::string("\xFF\xD8", 2),
                                  std::string("\xFF\xD8\xFF", 3)}) {
    const auto r = scan(filler(50) + tail);
    EXPECT_EQ(r.outcome, EmbeddedJpeg::Outcome::failed);
    EXPECT_EQ(r.error, "未找到可解码的 JPEG 片段");
  }
  // A start with no end marker after it ends the scan with nothing decoded.
  EXPECT_EQ(scan(filler(10) + "\xFF\xD8\x01\x02\x03" + filler(10)).error,
            "未找到可解码的 JPEG 片段");

  const std::string lead = filler(777);
  for (bool big_first : {false, true}) {
    const std::string data = lead + (big_first ? b : a) + filler(33) + (big_first ? a : b);
    const auto r = scan(data);
    ASSERT_EQ(r.outcome, EmbeddedJpeg::Outcome::found);
    EXPECT_EQ(r.length, b.size());
    EXPECT_EQ(r.offset, big_first ? lead.size() : lead.size() + a.size() + 33);
  }
  const auto twins = scan(lead + a + a);
  ASSERT_EQ(twins.outcome, EmbeddedJpeg::Outcome::found);
  EXPECT_EQ(twins.offset, lead.size());
  EXPECT_EQ(twins.length, a.size());

  // The decoder's own text is kept when no candidate decodes.
  const auto junk = scan(filler(10) + "\xFF\xD8\xFF\xE0junk\xFF\xD9");
  EXPECT_EQ(junk.outcome, EmbeddedJpeg::Outcome::failed);
  EXPECT_FALSE(junk.error.empty());
  EXPECT_NE(junk.error, "未找到可解码的 JPEG 片段");
}

// \p jpeg cut \p data_bytes into its scan data and closed with an end marker.
std::string with_scan_cut(const std::string& jpeg, std::size_t data_bytes) {
  const std::size_t sos = jpeg.find("\xFF\xDA", 2);
  if (sos == std::string::npos) throw std::runtime_error("no SOS marker");
  const std::size_t data =
      sos + 2 + ((std::uint8_t(jpeg[sos + 2]) << 8) | std::uint8_t(jpeg[sos + 3]));
  return jpeg.substr(0, data + data_bytes) + "\xFF\xD9";
}

TEST(FindEmbeddedJpeg, CandidatesAreBoundedBeforeAndWhileTheyDecode) {
  using imaging_internal::JpegTrials;
  auto scan = [](const std::string& s, JpegTrials& trials) {
    return imaging_internal::scan_embedded_jpeg(
        std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), trials);
  };
  const std::string photo = jpeg_of(gradient_image(200, 150));

  // Headers announcing 13000 x 13000 pixels over a few bytes of data: each is
  // refused by its size alone, nothing is decoded.
  const std::string hollow = with_scan_cut(with_jpeg_size(photo, 13000, 13000), 20);
  std::string forty(16, '\0');
  for (int i = 0; i < 40; ++i) forty += hollow;
  JpegTrials trials{.pixel_budget = imaging_internal::kMaxScanPixels};
  const auto refused = scan(forty, trials);
  EXPECT_EQ(refused.outcome, EmbeddedJpeg::Outcome::failed);
  EXPECT_NE(refused.error.find("too short for an image of 13000x13000"), std::string::npos)
      << refused.error;
  EXPECT_EQ(trials.decodes, 0u);
  EXPECT_EQ(trials.rows, 0u);

  // A stream whose data runs out partway: the trial stops there, with the
  // decoder's text.
  const std::string cut = with_scan_cut(photo, (photo.size() - 700) / 3);
  trials = JpegTrials{.pixel_budget = imaging_internal::kMaxScanPixels};
  const auto short_data = scan(filler(100) + cut, trials);
  EXPECT_EQ(short_data.outcome, EmbeddedJpeg::Outcome::failed);
  EXPECT_NE(short_data.error.find("premature end"), std::string::npos) << short_data.error;
  EXPECT_EQ(trials.decodes, 1u);
  EXPECT_LT(trials.rows, 150u * 2 / 3);

  // The pixels tried per file are bounded: the scan ends at the stream that
  // would pass the bound, keeping the longest decoded before it.
  const std::string small = jpeg_of(gradient_image(40, 30));
  trials = JpegTrials{.pixel_budget = 2 * 200 * 150 + 40 * 30};
  const auto bounded = scan(small + photo + photo + photo, trials);
  ASSERT_EQ(bounded.outcome, EmbeddedJpeg::Outcome::found);
  EXPECT_EQ(bounded.offset, small.size());
  EXPECT_EQ(bounded.length, photo.size());
  EXPECT_EQ(trials.decodes, 3u);
  EXPECT_TRUE(trials.over_budget);
  trials = JpegTrials{.pixel_budget = 200 * 150 - 1};
  const auto nothing = scan(photo, trials);
  EXPECT_EQ(nothing.outcome, EmbeddedJpeg::Outcome::failed);
  EXPECT_EQ(trials.rows, 0u);

  // Through the RAW chain, in far less memory than one such header asks.
  TempDir dir;
  write_bytes(dir / "hollow.dng", forty);
  const int failed = in_child_with_memory_cap(std::uint64_t{256} << 20, [&] {
    auto img = decode_image(dir / "hollow.dng");
    if (img) return 1;
    const auto parts = split_stages(img.error());
    return parts.size() == 4 && starts_with(parts[2], "RAW 内嵌 JPEG 预览图解码失败: ") ? 0 : 2;
  });
  EXPECT_EQ(failed, 0);
}

// A LibRaw record built by hand: the header followed by its data.
struct Record {
  std::vector<std::uint8_t> storage;
  libraw_processed_image_t* get() {
    return reinterpret_cast<libraw_processed_image_t*>(storage.data());
  }
};
Record make_record(LibRaw_image_formats type, std::uint16_t w, std::uint16_t h,
                   std::uint16_t colors, std::uint16_t bits, std::vector<std::uint8_t> data) {
  Record r;
  r.storage.resize(sizeof(libraw_processed_image_t) + data.size());
  auto* img = r.get();
  img->type = type;
  img->width = w;
  img->height = h;
  img->colors = colors;
  img->bits = bits;
  img->data_size = static_cast<unsigned>(data.size());
  if (!data.empty()) std::memcpy(img->data, data.data(), data.size());
  return r;
}

TEST(LibrawImageToRgb, ConvertsAndChecksRecords) {
  // 16 bits: little-endian samples, the high byte kept (0x12AB gives 0x12).
  auto r16 = make_record(LIBRAW_IMAGE_BITMAP, 1, 1, 3, 16, {0xAB, 0x12, 0xFF, 0x80, 0x01, 0x00});
  auto rgb16 = libraw_image_to_rgb(*r16.get());
  ASSERT_TRUE(rgb16) << rgb16.error();
  EXPECT_EQ(rgb16->pixels, (std::vector<std::uint8_t>{0x12, 0x80, 0x00}));
  // 8 bits with a fourth channel: the extra channel is ignored.
  auto r8 = make_record(LIBRAW_IMAGE_BITMAP, 2, 1, 4, 8, {1, 2, 3, 4, 5, 6, 7, 8});
  auto rgb8 = libraw_image_to_rgb(*r8.get());
  ASSERT_TRUE(rgb8);
  EXPECT_EQ(rgb8->pixels, (std::vector<std::uint8_t>{1, 2, 3, 5, 6, 7}));

  struct Case {
    Record rec;
    const char* text;
  };
  Case cases[] = {
      {make_record(LIBRAW_IMAGE_JPEG, 1, 1, 3, 8, {1, 2, 3}),
       "LibRaw 输出不是 bitmap 图像: type=1"},
      {make_record(LIBRAW_IMAGE_BITMAP, 0, 1, 3, 8, {}), "LibRaw 输出尺寸为空"},
      {make_record(LIBRAW_IMAGE_BITMAP, 1, 1, 2, 8, {1, 2}), "LibRaw 输出颜色通道不足: 2"},
      {make_record(LIBRAW_IMAGE_BITMAP, 2, 2, 3, 8, {1, 2, 3}), "LibRaw 8-bit 输出数据长度不足"},
      {make_record(LIBRAW_IMAGE_BITMAP, 1, 1, 3, 16, {1, 2, 3}), "LibRaw 16-bit 输出数据长度不足"},
      {make_record(LIBRAW_IMAGE_BITMAP, 1, 1, 3, 12, {1, 2, 3, 4, 5, 6}),
       "LibRaw 输出位深暂不支持: 12"},
  };
  for (auto& c : cases) {
    auto out = libraw_image_to_rgb(*c.rec.get());
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error(), c.text);
  }
}

TEST(LibrawErrorText, SuccessAndCodes) {
  EXPECT_EQ(libraw_error_text(0), "success");
  const std::string t = libraw_error_text(LIBRAW_FILE_UNSUPPORTED);
  EXPECT_TRUE(t.ends_with(" (-2)")) << t;
  EXPECT_GT(t.size(), 5u);
}

}  // namespace
}  // namespace vorpix
