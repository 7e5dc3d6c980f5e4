#include "backend/job/fast_analysis.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "backend/imaging/file_names.h"
#include "backend/imaging/gray.h"
#include "backend/imaging/resample.h"
#include "backend/imaging/upright.h"
#include "backend/platform/clock.h"
#include "backend/quality/color_histogram.h"
#include "backend/quality/fast_features.h"
#include "backend/quality/quality_record.h"
#include "core/perceptual_hash.h"
#include "core/prescreen.h"
#include "error/propagate.h"

namespace vorpix {
namespace job_internal {

std::uint32_t wavelet_side(std::uint32_t min_side) {
  if (min_side < 2) return 8;
  std::uint32_t side = 1;
  while (side <= min_side / 2) side *= 2;
  return side < 9 ? 8 : side;
}

double mtime_seconds(std::int64_t seconds, std::int64_t nanoseconds, double now) {
  if (seconds < 0) return now > 0.0 ? now : 0.0;
  return static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
}

std::string local_datetime_text(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return {};
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(buf, n);
}

}  // namespace job_internal

namespace {

using job_internal::local_datetime_text;
using job_internal::mtime_seconds;
using job_internal::wavelet_side;

std::string hash_or_empty(std::optional<std::string> hash) {
  return hash ? std::move(*hash) : std::string();
}

std::span<const std::uint8_t> bytes_of(const GrayImage& g) {
  return {g.pixels.data(), g.pixels.size()};
}

}  // namespace

std::expected<FastAnalysis, std::string> analyze_photo_fast_with_features(
    const PhotoEntry& entry, std::string_view prescreen_strength, bool with_features,
    const DecodeControl& control) {
  if (!entry.analysis_path) {
    if (is_raw_extension(lowercase_extension(entry.path))) {
      return std::unexpected(
          std::string("RAW without same-stem JPG could not be queued for analysis"));
    }
    return std::unexpected(std::string("HEIC/HEIF could not be queued for analysis"));
  }
  const std::filesystem::path& source = *entry.analysis_path;

  VORPIX_ASSIGN_OR_RETURN(UprightImage photo, decode_upright(source, kFastAnalysisSide, control));
  return analyze_upright_photo(entry, prescreen_strength, with_features, std::move(photo));
}

std::expected<FastAnalysis, std::string> analyze_upright_photo(const PhotoEntry& entry,
                                                               std::string_view prescreen_strength,
                                                               bool with_features,
                                                               UprightImage photo) {
  const std::filesystem::path& source = entry.analysis_path.value_or(entry.path);
  // For the standard formats the full-size decode has exactly the size the
  // file's header announces, so no second read of the header is needed. RAW
  // and HEIC/HEIF headers are not read by the general decoders: those take
  // the upright size below.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> header_size;
  if (is_supported_image(source)) header_size = std::pair{photo.stored_width, photo.stored_height};
  DecodedImage upright = std::move(photo.image);

  struct stat st {};
  if (::stat(entry.path.c_str(), &st) != 0) {
    const int err = errno;
    return std::unexpected(fmt::format("stat 失败: {} (os error {})", std::strerror(err), err));
  }
  // The photo file is what the session shows and moves: one that became a
  // pipe or a device after the listing is no photo, whatever file was
  // decoded for it (a RAW file's JPEG twin), and is skipped as the decoders
  // skip such a file.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(path_text(entry.path) + " is not a regular file");
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  const double mtime = mtime_seconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, now_seconds());

  ExifSummary exif;
  exif.width = header_size ? header_size->first : upright.width;
  exif.height = header_size ? header_size->second : upright.height;
  exif.file_size = file_size;
  exif.datetime = local_datetime_text(st.st_mtim.tv_sec);

  const GrayImage gray = rgb_to_gray8(upright);
  const auto whole_x = static_cast<float>(gray.width);
  const auto whole_y = static_cast<float>(gray.height);
  const std::uint32_t b = wavelet_side(std::min(upright.width, upright.height));
  const GrayImage g8 = resize_separable(gray, 8, 8, whole_x, whole_y);
  const GrayImage g9 = resize_separable(gray, 9, 8, whole_x, whole_y);
  const GrayImage g32 = resize_separable(gray, 32, 32, whole_x, whole_y);
  const GrayImage gb = resize_separable(gray, b, b, whole_x, whole_y);

  FastImageInfo info;
  info.path = path_text(entry.path);
  info.phash = hash_or_empty(perceptual_hash(bytes_of(g32), 8));
  info.dhash = hash_or_empty(difference_hash(bytes_of(g9), 8));
  info.whash = hash_or_empty(wavelet_hash(bytes_of(gb), 8, b));
  info.ahash = hash_or_empty(average_hash(bytes_of(g8), 8));
  info.size = file_size;
  info.mtime = mtime;

  const QualityMetrics metrics = compute_fast_features(upright, gray, file_size);
  const PrescreenResult verdict =
      prescreen_defects(metrics, is_strict_prescreen(prescreen_strength));
  QualityInfo quality = make_quality_info(metrics, verdict);
  quality.width = upright.width;
  quality.height = upright.height;
  quality.file_size = file_size;
  info.exif_summary = std::move(exif);
  info.quality = std::move(quality);
  info.color_hist = compute_color_histogram(upright);

  FastAnalysis out;
  out.record.info = std::move(info);
  out.record.companions.reserve(entry.companions.size());
  for (const auto& c : entry.companions) out.record.companions.push_back(path_text(c));
  out.record.prescreen_strength = std::string(prescreen_strength);
  if (with_features) {
    if (auto features = orb_features_from_gray(gray)) out.features = std::move(*features);
  }
  return out;
}

std::expected<InfoRecord, std::string> analyze_photo_fast(const PhotoEntry& entry,
                                                          std::string_view prescreen_strength) {
  VORPIX_ASSIGN_OR_RETURN(FastAnalysis out,
                          analyze_photo_fast_with_features(entry, prescreen_strength, false));
  return std::move(out.record);
}

// ---------------------------------------------------------------------------
// The pool.

namespace {

constexpr std::uint64_t kMiB = 1024ull * 1024ull;

// A photo's working buffers (its file, its 2048-pixel copy, the grey copy,
// the measures' images) are a few MB each, freed and asked for again with
// every photo. Left to itself the C library maps such blocks afresh, or
// hands freed heap back to the system, often enough that each photo meets
// thousands of fresh pages, and on some machines a fresh page costs more than
// the work done on it. So blocks up to 32 MiB come from the heap, and freed
// heap stays for the next photo up to 256 MiB; the full-size rasters of the
// photos that cannot be decoded in bands (72 MB at 24 MP) are still mapped
// and returned one by one. Once per process, before the first pool runs.
void keep_freed_buffers_for_reuse() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] {
    (void)mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    (void)mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  });
#endif
}

}  // namespace

AnalysisPool::AnalysisPool(std::shared_ptr<MemoryBudget> budget, unsigned max_threads)
    : budget_(std::move(budget)) {
  keep_freed_buffers_for_reuse();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned wanted = max_threads == 0 ? cores : std::min(max_threads, cores);
  // A typical camera JPEG of 24 MP: 72 MB decoded, its file, the upright
  // 2048-pixel copy and the measures' working images. More threads than
  // such photos fit into the decodes' share would only wait for memory.
  constexpr std::uint64_t kTypicalPhoto = 160 * kMiB;
  const std::uint64_t shared = budget_->limits().shared;
  const auto by_memory = static_cast<unsigned>(
      std::min<std::uint64_t>(cores, std::max<std::uint64_t>(1, shared / kTypicalPhoto)));
  concurrency_ = std::max(1u, std::min(wanted, by_memory));
  arena_ = std::make_unique<tbb::task_arena>(static_cast<int>(concurrency_));
}

AnalysisPool::~AnalysisPool() = default;

OpenCvSerialScope::OpenCvSerialScope() {
  // OpenCV's thread setting is one for the whole process, and changing it
  // tears down the pool its loops run on, which is not safe while another
  // thread (a thumbnail request, say) is inside such a loop. So it is turned
  // off once, before the first pool runs, and left off: the pool already
  // keeps every core busy with whole photos.
  static std::once_flag once;
  std::call_once(once, [] { cv::setNumThreads(1); });
}

OpenCvSerialScope::~OpenCvSerialScope() = default;

}  // namespace vorpix
