// The fast analysis against a plain path kept here: TurboJPEG's one-shot
// decode, the eight EXIF transforms pixel by pixel, the fit and the hash
// inputs by the transcribed two-pass resampler, the grey formula, then the
// measures, the verdict, the histogram and the features of that image. Every
// record field, written as the cache writes it, and every feature must be
// the same bytes, whatever shortcuts the analysis takes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include "backend/job/fast_analysis.h"
#include "backend/job/info_cache.h"
#include "backend/quality/color_histogram.h"
#include "backend/quality/fast_features.h"
#include "backend/quality/quality_record.h"
#include "core/perceptual_hash.h"
#include "core/prescreen.h"
#include "support/imaging_fixtures.h"
#include "support/job_fixtures.h"
#include "support/reference_resample.h"

namespace vorpix {
namespace {

namespace fx = imaging_fixtures;
using testing::JobTempDir;
using testing::reference_resize;

// A photo-like picture: a gradient under coloured blocks of several sizes
// and fine noise, so that edges, texture and corners are all there.
DecodedImage photo_like(std::uint32_t w, std::uint32_t h, unsigned seed) {
  DecodedImage img = fx::gradient_image(w, h);
  // The standard fixes the sequence mt19937 gives for a seed, and the raw numbers are used without
  // a distribution, so a seed gives the same blocks and noise with any standard library.
  std::mt19937 rng(seed);
  for (int n = 0; n < 400; ++n) {
    const std::uint32_t bw = 8 + rng() % 120, bh = 8 + rng() % 120;
    const std::uint32_t x0 = rng() % w, y0 = rng() % h;
    const std::uint8_t c[3] = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                               static_cast<std::uint8_t>(rng())};
    // A block may start near the right or bottom edge, so it is cut off there instead of running
    // into the next row or past the buffer.
    for (std::uint32_t y = y0; y < std::min(h, y0 + bh); ++y)
      for (std::uint32_t x = x0; x < std::min(w, x0 + bw); ++x)
        for (int k = 0; k < 3; ++k) img.pixels[(std::size_t{y} * w + x) * 3 + k] = c[k];
  }
  // Adds noise from -4 to +4. The cast to int comes before the subtraction so that it can go
  // negative, and the clamp keeps a 2 with -4 at 0 instead of wrapping to 254.
  for (auto& v : img.pixels)
    v = static_cast<std::uint8_t>(std::clamp<int>(v + static_cast<int>(rng() % 9) - 4, 0, 255));
  return img;
}

// A JPEG of the picture with the given chroma subsampling and flags.
std::string jpeg_with(const DecodedImage& img, int subsampling, int flags) {
  tjhandle tj = tjInitCompress();
  // With a null pointer and size 0, TurboJPEG allocates the output itself, which is why tjFree
  // must release it.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  const int rc = tjCompress2(tj, img.pixels.data(), w, w * 3, h, TJPF_RGB, &out, &size, subsampling,
                             90, flags);
  // Copied before the buffer is freed. An empty string reports a failed compression, which the
  // test asserts against.
  std::string bytes = rc == 0 ? std::string(reinterpret_cast<const char*>(out), size) : "";
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

// TurboJPEG's one-shot decode of the whole file.
DecodedImage plain_decode(const std::string& bytes) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  DecodedImage img;
  // The header is read first because the pixel buffer has to be sized before the decode. A failure
  // in either step returns an empty image.
  if (tjDecompressHeader3(tj, data, bytes.size(), &w, &h, &sub, &cs) == 0) {
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    img.pixels.resize(std::size_t{img.width} * img.height * 3);
    if (tjDecompress2(tj, data, bytes.size(), img.pixels.data(), w, w * 3, h, TJPF_RGB, 0) != 0)
      img = DecodedImage{};
  }
  tjDestroy(tj);
  return img;
}

// The EXIF transforms as the table gives them: where source pixel (x, y) goes.
DecodedImage plain_orient(const DecodedImage& in, std::uint32_t orientation) {
  const std::uint32_t w = in.width, h = in.height;
  // Orientations 5 to 8 exchange the axes, so width and height trade places in the output.
  const bool swaps = orientation >= 5 && orientation <= 8;
  DecodedImage out{swaps ? h : w, swaps ? w : h, std::vector<std::uint8_t>(in.pixels.size())};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Starts as the identity, so orientation 1 and values outside the table copy the picture
      // unchanged.
      std::uint32_t tx = x, ty = y;
      switch (orientation) {
        case 2:
          tx = w - 1 - x;
          break;
        case 3:
          tx = w - 1 - x;
          ty = h - 1 - y;
          break;
        case 4:
          ty = h - 1 - y;
          break;
        case 5:
          tx = y;
          ty = x;
          break;
        // A quarter turn clockwise: in a 3000x2000 picture the pixel (0, 0) goes to (1999, 0), the
        // top right corner.
        case 6:
          tx = h - 1 - y;
          ty = x;
          break;
        case 7:
          tx = h - 1 - y;
          ty = w - 1 - x;
          break;
        // A quarter turn the other way: (0, 0) of a 3000x2000 picture goes to (0, 2999), the
        // bottom left corner.
        case 8:
          tx = y;
          ty = w - 1 - x;
          break;
        default:
          break;
      }
      // The target row length is out.width, not w, since the two differ once the axes are
      // exchanged.
      for (int c = 0; c < 3; ++c)
        out.pixels[(std::size_t{ty} * out.width + tx) * 3 + c] =
            in.pixels[(std::size_t{y} * w + x) * 3 + c];
    }
  }
  return out;
}

// The fit into 2048 pixels: a single-precision scale, sides truncated.
DecodedImage plain_fit(DecodedImage img) {
  const std::uint32_t larger = std::max(img.width, img.height);
  // Smaller pictures are never enlarged.
  if (larger <= 2048) return img;
  const float scale = 2048.0f / static_cast<float>(larger);
  // A 3000x2000 picture has a scale of about 0.6827, so its height of 1365.33 truncates to 1365.
  // The lower bound of 1 keeps a very thin picture from losing a side: 1 pixel at that scale would
  // truncate to 0.
  const auto w = std::max(1u, static_cast<std::uint32_t>(static_cast<float>(img.width) * scale));
  const auto h = std::max(1u, static_cast<std::uint32_t>(static_cast<float>(img.height) * scale));
  return DecodedImage{
      w, h,
      reference_resize(img.pixels, img.width, img.height, 3, w, h, static_cast<float>(img.width),
                       static_cast<float>(img.height))};
}

// Integer luma: the three weights add up to 65536, so white stays 255, and 32768 rounds to
// nearest. Pure red gives (19595 * 255 + 32768) >> 16 = 76.
GrayImage plain_grey(const DecodedImage& img) {
  GrayImage g{img.width, img.height,
              std::vector<std::uint8_t>(std::size_t{img.width} * img.height)};
  for (std::size_t i = 0; i < g.pixels.size(); ++i) {
    const std::uint32_t r = img.pixels[3 * i], gr = img.pixels[3 * i + 1],
                        b = img.pixels[3 * i + 2];
    g.pixels[i] = static_cast<std::uint8_t>((19595 * r + 38470 * gr + 7471 * b + 32768) >> 16);
  }
  return g;
}

// Squeezes the whole picture into w by h without keeping its proportions.
std::vector<std::uint8_t> plain_hash_input(const GrayImage& g, std::uint32_t w, std::uint32_t h) {
  return reference_resize(g.pixels, g.width, g.height, 1, w, h, static_cast<float>(g.width),
                          static_cast<float>(g.height));
}

// The features are flattened to one optional: a failed detector and too few features both leave it
// empty.
struct Analysis {
  InfoRecord record;
  std::optional<OrbFeatures> features;
};

// Takes the orientation as an argument instead of reading it from the file, so the expected record
// does not depend on any EXIF parsing.
Analysis plain_analysis(const std::filesystem::path& path, const std::string& bytes,
                        std::uint32_t orientation) {
  // Kept apart from the upright image because the EXIF summary records the stored size, before
  // turning and fitting, while the quality record takes the size after both.
  const DecodedImage stored = plain_decode(bytes);
  const DecodedImage upright = plain_fit(plain_orient(stored, orientation));
  const GrayImage grey = plain_grey(upright);
  struct stat st {};
  ::stat(path.c_str(), &st);
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  FastImageInfo info;
  info.path = path.string();
  const std::uint32_t m = std::min(upright.width, upright.height);
  // The largest power of two not above the shorter side, but at least 8. A 3000x2000 photo is
  // fitted to a shorter side of 1365, which gives 1024.
  std::uint32_t b = 1;
  while (b * 2 <= m) b *= 2;
  if (m < 2 || b < 9) b = 8;
  info.phash = perceptual_hash(plain_hash_input(grey, 32, 32), 8).value_or("");
  info.dhash = difference_hash(plain_hash_input(grey, 9, 8), 8).value_or("");
  info.whash = wavelet_hash(plain_hash_input(grey, b, b), 8, b).value_or("");
  info.ahash = average_hash(plain_hash_input(grey, 8, 8), 8).value_or("");
  info.size = file_size;
  info.mtime =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  ExifSummary exif;
  exif.width = stored.width;
  exif.height = stored.height;
  exif.file_size = file_size;
  exif.datetime = job_internal::local_datetime_text(st.st_mtim.tv_sec);
  info.exif_summary = exif;
  // Works from the colour image alone, whereas the analysis also hands in its grey copy; the
  // measures must agree all the same.
  const QualityMetrics metrics = compute_fast_features(upright, file_size);
  // False selects the pre-screen that is not strict, to pair with the "standard" strength stored
  // below.
  QualityInfo quality = make_quality_info(metrics, prescreen_defects(metrics, false));
  quality.width = upright.width;
  quality.height = upright.height;
  quality.file_size = file_size;
  info.quality = quality;
  info.color_hist = compute_color_histogram(upright);

  Analysis out;
  out.record.info = std::move(info);
  out.record.prescreen_strength = "standard";
  if (auto f = orb_features_from_gray(grey); f && *f) out.features = std::move(**f);
  return out;
}

// Compares records through the text the cache would hold, so every field it writes takes part.
std::string record_text(const InfoRecord& r) {
  return render_info_cache({r});
}

TEST(FastAnalysisReference, RecordsAndFeaturesEqualThePlainPathFieldForField) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    int subsampling;
    int flags;
    std::uint32_t orientation;
  };
  // Every orientation, the chroma layouts cameras write, a grey and a
  // progressive file, sizes that are fitted and one that is not.
  const Case cases[] = {
      {"IMG_0001.jpg", 3000, 2000, TJSAMP_420, 0, 1},
      {"IMG_0002.jpg", 2600, 1800, TJSAMP_422, 0, 2},
      {"IMG_0003.jpg", 2400, 1700, TJSAMP_444, 0, 3},
      {"IMG_0004.jpg", 2300, 1500, TJSAMP_420, TJFLAG_PROGRESSIVE, 4},
      {"IMG_0005.jpg", 2200, 1400, TJSAMP_GRAY, 0, 5},
      {"IMG_0006.jpg", 3000, 2000, TJSAMP_420, 0, 6},
      {"IMG_0007.jpg", 2100, 2600, TJSAMP_440, 0, 7},
      {"IMG_0008.jpg", 2500, 1700, TJSAMP_420, 0, 8},
      {"IMG_0009.jpg", 1600, 1100, TJSAMP_420, 0, 6},
  };
  JobTempDir dir;
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " orientation " << c.orientation);
    const std::string jpeg = jpeg_with(photo_like(c.w, c.h, seed++), c.subsampling, c.flags);
    ASSERT_FALSE(jpeg.empty());
    const std::string bytes = fx::with_orientation(jpeg, c.orientation);
    const auto path = dir / c.name;
    // Written once, before either path runs. Both stat this same file, so size and modification
    // time must agree.
    fx::write_bytes(path, bytes);

    // The photo is its own analysis file and has no companions; the last argument asks for the
    // features.
    const auto analysed =
        analyze_photo_fast_with_features(PhotoEntry{path, {}, path}, "standard", true);
    ASSERT_TRUE(analysed) << analysed.error();
    const Analysis plain = plain_analysis(path, bytes, c.orientation);
    EXPECT_EQ(record_text(analysed->record), record_text(plain.record));

    // The outer optional is empty if the detector failed, the inner one if the photo has too few
    // features, so they are checked separately.
    ASSERT_TRUE(analysed->features.has_value());
    ASSERT_EQ(analysed->features->has_value(), plain.features.has_value());
    if (plain.features) {
      const OrbFeatures& got = **analysed->features;
      // Must hold before the loop, which indexes both lists with one counter.
      ASSERT_EQ(got.points.size(), plain.features->points.size());
      for (std::size_t i = 0; i < got.points.size(); ++i) {
        EXPECT_EQ(got.points[i].x, plain.features->points[i].x);
        EXPECT_EQ(got.points[i].y, plain.features->points[i].y);
      }
      // The sizes are compared first because std::equal gets no end for the second range and would
      // read past a shorter one.
      ASSERT_EQ(got.descriptors.total(), plain.features->descriptors.total());
      EXPECT_TRUE(std::equal(got.descriptors.datastart, got.descriptors.dataend,
                             plain.features->descriptors.datastart));
    }
  }
}

}  // namespace
}  // namespace vorpix
