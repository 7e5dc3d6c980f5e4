/*
 * Checks the quick per-photo analysis and the pool that runs it, on files each test writes into
 * its own temporary directory. The analysis tests build a picture, encode it, set file times where
 * they matter, and compare the returned record with sizes, dates and texts worked out by hand. The
 * refusal test expects exact error texts, so rewording one in the code breaks it here. The pool
 * tests look at worker count, the memory claimed per decode, and page faults on large buffers.
 * These depend on the machine, so their bounds allow for its core count, or the test is built only
 * with glibc.
 */
#include "backend/job/fast_analysis.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "backend/imaging/decode.h"
#include "backend/imaging/decode_claim.h"
#include "backend/imaging/heif_child.h"
#include "backend/platform/clock.h"
#include "support/imaging_fixtures.h"
#include "support/job_fixtures.h"
#include "support/pipe_guard.h"

namespace vorpix {
namespace {

namespace fx = imaging_fixtures;
using testing::JobTempDir;
using testing::set_mtime;

// A photo-like picture: coloured noise blocks over a gradient, sharp enough
// for the pre-screen and textured enough for the feature detector.
DecodedImage textured_image(std::uint32_t w, std::uint32_t h, unsigned seed = 3) {
  // The generator is seeded with a constant, so the same size and seed give the same pixels in
  // every run. Exact comparisons between two analyses of one picture rest on that.
  DecodedImage img = fx::gradient_image(w, h);
  std::mt19937 rng(seed);
  // Only whole 8 x 8 blocks are painted. At a height of 300 that makes 37 rows of blocks, 296
  // pixels, and the last 4 rows stay plain gradient.
  for (std::uint32_t by = 0; by + 8 <= h; by += 8) {
    for (std::uint32_t bx = 0; bx + 8 <= w; bx += 8) {
      // About one block in three gets a colour; the others leave the gradient visible between
      // them.
      if (rng() % 3 != 0) continue;
      const auto r = static_cast<std::uint8_t>(rng()), g = static_cast<std::uint8_t>(rng()),
                 b = static_cast<std::uint8_t>(rng());
      for (std::uint32_t y = by; y < by + 8; ++y)
        for (std::uint32_t x = bx; x < bx + 8; ++x) {
          // The row is widened to size_t before the multiplication, so the offset cannot wrap at
          // 32 bits. Pixels are three bytes each, rows without padding.
          std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 3];
          p[0] = r;
          p[1] = g;
          p[2] = b;
        }
    }
  }
  return img;
}

// A photo without companions that is its own decode source.
PhotoEntry entry_of(const std::filesystem::path& p) {
  return PhotoEntry{p, {}, p};
}

// Sixteen lower-case digits are the full 64 bits, so a hash printed without its leading zeros
// fails, as does a missing one.
bool is_hash_text(const std::optional<std::string>& h) {
  return h && h->size() == 16 && h->find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Orientation 6 turns the picture by a quarter, so 6000 x 4000 stands upright as 4000 x 6000.
// Fitted to a longer side of 2048, the width is 4000 * 2048 / 6000 = 1365.3, cut to 1365.
TEST(FastAnalysis, RotatedCameraPhotoKeepsStoredSizeInExifAndUprightSizeInQuality) {
  JobTempDir dir;
  const auto path = dir / "IMG_0001.JPG";
  fx::write_bytes(path, fx::with_orientation(fx::jpeg_of(fx::quadrant_image(6000, 4000), 80), 6));
  auto r = analyze_photo_fast(entry_of(path), "standard");
  ASSERT_TRUE(r) << r.error();
  const FastImageInfo& info = r->info;
  EXPECT_EQ(info.quality->width, 1365u);
  EXPECT_EQ(info.quality->height, 2048u);
  EXPECT_EQ(info.exif_summary->width, 6000u);
  EXPECT_EQ(info.exif_summary->height, 4000u);
  EXPECT_EQ(info.size, std::filesystem::file_size(path));
  EXPECT_EQ(info.exif_summary->file_size, info.size);
  EXPECT_EQ(info.quality->file_size, info.size);
  for (const auto* h : {&info.phash, &info.dhash, &info.whash, &info.ahash})
    EXPECT_TRUE(is_hash_text(*h));
  EXPECT_FALSE(info.timestamp);
  EXPECT_FALSE(info.dinov2);
  EXPECT_TRUE(info.face_embeddings.empty());
  EXPECT_FALSE(info.exif_summary->camera);
  EXPECT_TRUE(info.color_hist.has_value());
  EXPECT_EQ(info.path, path.string());
}

// The answer never drops below 8, even for a side of 0. From 16 up it rounds down: 17 gives 16,
// and 1365 gives 1024.
TEST(FastAnalysis, WaveletSideIsTheLargestPowerOfTwoFromSixteenUp) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 8}, {1, 8}, {12, 8}, {15, 8}, {16, 16}, {17, 16}, {1365, 1024}, {2048, 2048}};
  for (auto [m, b] : cases) EXPECT_EQ(job_internal::wavelet_side(m), b) << m;
}

TEST(FastAnalysis, TinyPhotoIsNotEnlargedAndStillHashed) {
  JobTempDir dir;
  const auto path = dir / "thin.png";
  const DecodedImage img = fx::gradient_image(100, 12);
  // The matrix borrows the pixels without copying, so img has to outlive it. Rows come first: 12
  // high, 100 wide.
  cv::Mat rgb(12, 100, CV_8UC3, const_cast<std::uint8_t*>(img.pixels.data()));
  std::vector<std::uint8_t> png;
  ASSERT_TRUE(cv::imencode(".png", rgb, png));
  fx::write_bytes(path, std::string(png.begin(), png.end()));
  auto r = analyze_photo_fast(entry_of(path), "standard");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->info.quality->width, 100u);
  EXPECT_EQ(r->info.quality->height, 12u);
  EXPECT_EQ(r->info.exif_summary->width, 100u);
  for (const auto* h : {&r->info.phash, &r->info.dhash, &r->info.whash, &r->info.ahash}) {
    EXPECT_TRUE(is_hash_text(*h));
  }
}

TEST(FastAnalysis, RawWithTwinTakesFileFactsFromTheRawAndPixelsFromTheTwin) {
  JobTempDir dir;
  const auto raw = dir / "IMG_7.CR2";
  const auto twin = dir / "IMG_7.JPG";
  fx::write_bytes(raw, std::string(12345, 'r'));  // never decoded: only stat-ed
  fx::write_bytes(twin, fx::jpeg_of(textured_image(640, 480)));
  // The two files differ in size and time, so a fact taken from the wrong one shows. A quarter
  // second is exact in a double at this magnitude, which makes 1700000000.25 a fair comparison.
  set_mtime(raw, 1700000000, 250000000);
  set_mtime(twin, 1600000000);
  auto r = analyze_photo_fast(PhotoEntry{raw, {twin}, twin}, "standard");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->info.size, 12345u);
  EXPECT_EQ(r->info.exif_summary->file_size, 12345u);
  EXPECT_EQ(r->info.quality->file_size, 12345u);
  EXPECT_DOUBLE_EQ(*r->info.mtime, 1700000000.25);
  EXPECT_EQ(r->info.exif_summary->datetime, job_internal::local_datetime_text(1700000000));
  EXPECT_EQ(r->info.exif_summary->width, 640u);
  EXPECT_EQ(r->info.quality->height, 480u);
  EXPECT_EQ(r->companions, std::vector<std::string>{twin.string()});
  EXPECT_EQ(r->info.path, raw.string());
}

TEST(FastAnalysis, RefusalsAndFailuresAnswerTheirTexts) {
  JobTempDir dir;
  // Neither path exists. With no decode source the answer must come from the name's extension
  // alone, before the file is touched.
  auto no_source = [](const char* name) {
    return analyze_photo_fast(PhotoEntry{name, {}, std::nullopt}, "standard").error();
  };
  EXPECT_EQ(no_source("/x/IMG_1.NEF"),
            "RAW without same-stem JPG could not be queued for analysis");
  EXPECT_EQ(no_source("/x/IMG_1.heic"), "HEIC/HEIF could not be queued for analysis");

  // A file no decoder reads: the decoder's own text, unchanged.
  const auto broken = dir / "broken.jpg";
  fx::write_bytes(broken, "not a jpeg");
  auto r = analyze_photo_fast(entry_of(broken), "standard");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), decode_image(broken).error());

  // The photo file itself is gone while its twin still decodes.
  const auto twin = dir / "gone.JPG";
  fx::write_bytes(twin, fx::jpeg_of(textured_image(64, 64)));
  // The twin is decodable, so the failure can only come from the missing CR2. Error 2 is ENOENT.
  r = analyze_photo_fast(PhotoEntry{dir / "gone.CR2", {twin}, twin}, "standard");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("stat 失败: ")) << r.error();
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();

  // The photo file is a pipe while its twin decodes: no photo either.
  const auto pipe = dir / "pipe.CR2";
  // Opening a pipe for reading blocks until a writer appears. A regression would hang instead of
  // failing, which is why the call runs inside within_wait.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  r = testing::within_wait(dir.path(), [&] {
    return analyze_photo_fast(PhotoEntry{pipe, {twin}, twin}, "standard");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), pipe.string() + " is not a regular file");
}

TEST(FastAnalysis, FileTimeBefore1970UsesTheClockButShowsTheRealDate) {
  JobTempDir dir;
  const auto path = dir / "old.jpg";
  fx::write_bytes(path, fx::jpeg_of(textured_image(64, 64)));
  // 400 days before the epoch is late November 1968, far enough from either end of the year that
  // no time zone moves it out of 1968.
  set_mtime(path, -86400 * 400);
  const double before = now_seconds();
  auto r = analyze_photo_fast(entry_of(path), "standard");
  ASSERT_TRUE(r) << r.error();
  // The substituted time is the moment of analysis, so it must lie between a clock reading taken
  // before the call and one taken after.
  EXPECT_GE(*r->info.mtime, before);
  EXPECT_LE(*r->info.mtime, now_seconds());
  EXPECT_EQ(r->info.exif_summary->datetime, job_internal::local_datetime_text(-86400 * 400));
  EXPECT_TRUE(r->info.exif_summary->datetime->starts_with("1968-"))
      << *r->info.exif_summary->datetime;
  // A negative file time falls back to the clock value passed in, and a negative clock is raised
  // to 0. A valid time ignores the clock: 10 s and 500000000 ns make 10.5.
  EXPECT_DOUBLE_EQ(job_internal::mtime_seconds(-1, 0, -5.0), 0.0);
  EXPECT_DOUBLE_EQ(job_internal::mtime_seconds(10, 500000000, 99.0), 10.5);
}

TEST(FastAnalysis, OnlyExactStrictNamesTightenThePrescreen) {
  JobTempDir dir;
  const auto path = dir / "p.jpg";
  fx::write_bytes(path, fx::jpeg_of(textured_image(400, 300)));
  // Each call analyses the same file again, so the mode is the only thing that can move the score.
  // That also allows exact equality between doubles.
  auto score = [&](const char* mode) {
    return *analyze_photo_fast(entry_of(path), mode)->info.quality->quality_score;
  };
  const double lenient = score("standard");
  EXPECT_EQ(score("Advanced"), lenient);
  EXPECT_EQ(score("whatever"), lenient);
  EXPECT_LT(score("aggressive"), lenient);
  EXPECT_LT(score("advanced"), lenient);
  auto r = analyze_photo_fast(entry_of(path), "aggressive");
  EXPECT_EQ(r->prescreen_strength, "aggressive");
}

TEST(FastAnalysis, FeaturesComeFromTheSameDecodeWhenAsked) {
  JobTempDir dir;
  const auto path = dir / "t.jpg";
  fx::write_bytes(path, fx::jpeg_of(textured_image(1200, 800)));
  auto with = analyze_photo_fast_with_features(entry_of(path), "standard", true);
  ASSERT_TRUE(with);
  // The outer optional tells whether features were asked for, the inner one whether the photo
  // yielded enough of them.
  ASSERT_TRUE(with->features && *with->features);
  // The same features the verification would compute from the file.
  auto direct = compute_orb_features(path);
  ASSERT_TRUE(direct && *direct);
  EXPECT_EQ((*with->features)->points.size(), (**direct).points.size());
  // The Hamming norm counts differing bits over both matrices, so 0 means the descriptors are
  // identical, row order included.
  EXPECT_EQ(cv::norm((*with->features)->descriptors, (**direct).descriptors, cv::NORM_HAMMING),
            0.0);
  auto without = analyze_photo_fast_with_features(entry_of(path), "standard", false);
  EXPECT_FALSE(without->features);
  EXPECT_EQ(without->record.info.phash, with->record.info.phash);
}

// The amount comes from the test and not from the machine's memory, so the expected widths do not
// depend on installed RAM.
std::shared_ptr<MemoryBudget> fixed_budget(std::uint64_t bytes) {
  return std::make_shared<MemoryBudget>(MemoryBudget::Limits{bytes, bytes});
}

TEST(AnalysisPool, WidthFollowsCoresAndTheDecodesShareOfMemory) {
  constexpr std::uint64_t MiB = 1ull << 20;
  // Even a budget too small for two workers leaves one. A requested width of 1 caps a huge budget,
  // and 0 leaves the choice to cores and memory.
  EXPECT_EQ(AnalysisPool(fixed_budget(100 * MiB), 4).concurrency(), 1u);
  EXPECT_EQ(AnalysisPool(fixed_budget(400 * MiB), 4).concurrency(),
            std::min(2u, std::thread::hardware_concurrency()));
  EXPECT_EQ(AnalysisPool(fixed_budget(64000 * MiB), 1).concurrency(), 1u);
  EXPECT_LE(AnalysisPool(fixed_budget(64000 * MiB), 0).concurrency(),
            std::max(1u, std::thread::hardware_concurrency()));
}

TEST(AnalysisPool, AHeifPhotoIsAdmittedByWhatItsDecodeHoldsNotByItsFileSize) {
  fx::TempDir dir;
  ASSERT_EQ(fx::run_fixture_script("make_heif_files.py", {dir.str()}), 0)
      << "make_heif_files.py needs python3, ImageMagick and heif-enc";
  const auto claim = [&](const char* name) {
    return decode_memory_claim(dir / name, DecodeUse::fitted, kFastAnalysisSide).bytes;
  };
  // A file of 88 KB whose decode holds a 12000 x 12000 grid twice over.
  ASSERT_LT(std::filesystem::file_size(dir / "nested_grids_1.heic"), 1u << 20);
  // The bound is 864,000,000 bytes for a file below 1 MiB. A claim derived from file size would
  // miss it by far.
  EXPECT_GE(claim("nested_grids_1.heic"), std::uint64_t{2} * 12000 * 12000 * 3);
  // A small photo takes little beside its worker's fixed slack, and one
  // refused before its decode the least.
  EXPECT_LT(claim("grid.heic"), (64ull << 20) + imaging_internal::kHeifWorkerSlackBytes);
  EXPECT_EQ(claim("nested_grids_7.heic"), kLeastDecodeClaim);
}

#ifdef __GLIBC__
// Counts for the calling thread only, so faults taken by other threads do not disturb the test.
long minor_faults_of_this_thread() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

TEST(AnalysisPool, APhotoSizedBufferFreedAndTakenAgainNeedsNoFreshPages) {
  // Left to the C library, a 16 MiB block is mapped afresh, and its 4096
  // pages faulted in again, the first times it is taken after a free.
  const AnalysisPool pool(fixed_budget(256ull << 20), 1);
  constexpr std::size_t kBytes = 16u << 20;
  std::vector<long> faults;
  for (int round = 0; round < 3; ++round) {
    const long before = minor_faults_of_this_thread();
    auto* p = static_cast<unsigned char*>(std::malloc(kBytes));
    ASSERT_NE(p, nullptr);
    // Untouched memory takes no faults, so every page has to be written for the count to mean
    // anything.
    std::memset(p, round + 1, kBytes);
    asm volatile("" : : "r"(p) : "memory");  // the writes stay
    std::free(p);
    faults.push_back(minor_faults_of_this_thread() - before);
  }
  // The first round may fault freely and is only printed. Later rounds get 64 faults of leeway,
  // against 4096 if all pages were fresh.
  EXPECT_LT(faults[1], 64) << "first round " << faults[0];
  EXPECT_LT(faults[2], 64);
}
#endif

}  // namespace
}  // namespace vorpix
