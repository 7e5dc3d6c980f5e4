#pragma once
// The fast analysis of one photo, and the worker pool the job runs it on.
//
//   AnalysisPool pool(budget);                          // cores and memory decide its width
//   auto out = analyze_photo_fast(entry, "standard");  // InfoRecord or a skip reason
//
// analyze_photo_fast decodes the entry's analysis file once, turns it upright
// and fits it into 2048 pixels, then takes the four perceptual hashes, the
// fast measures with the pre-screen's verdict, and the colour histogram from
// that one image. The photo file itself is only stat-ed for its size and
// modification time. No state, no lock: many calls run at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tbb/task_arena.h>

#include "backend/imaging/decode_control.h"
#include "backend/imaging/image.h"
#include "backend/imaging/memory_budget.h"
#include "backend/imaging/upright.h"
#include "backend/job/feature_match.h"
#include "backend/job/folder_listing.h"
#include "backend/job/info_cache.h"

namespace vorpix {

/// The analysis record of \p entry, or the reason the photo is skipped (the
/// decoder's text unchanged, "stat 失败: ...", or the texts of an entry that
/// names no file to analyse).
std::expected<InfoRecord, std::string> analyze_photo_fast(const PhotoEntry& entry,
                                                          std::string_view prescreen_strength);

/// analyze_photo_fast, and when \p with_features is set also the photo's ORB
/// features from the same upright image, so that the pair verification need
/// not decode the photo a second time. Only worth asking when the analysis
/// file is the photo file itself (the verification decodes the photo file).
struct FastAnalysis {
  InfoRecord record;
  /// Empty when not asked for or when the detector failed; else the
  /// features, or nothing when the photo has too few.
  std::optional<std::optional<OrbFeatures>> features;
};
/// \p control reaches the decode (a HEIF decode outside this process ends
/// at its cancel).
std::expected<FastAnalysis, std::string> analyze_photo_fast_with_features(
    const PhotoEntry& entry, std::string_view prescreen_strength, bool with_features,
    const DecodeControl& control = {});

/// The longer side the fast analysis fits the upright photo into.
inline constexpr std::uint32_t kFastAnalysisSide = 2048;

/// The fast analysis of \p entry from its analysis file already decoded,
/// turned upright and fitted into kFastAnalysisSide (what decode_upright
/// gives); fails only when the photo file cannot be stat-ed.
std::expected<FastAnalysis, std::string> analyze_upright_photo(const PhotoEntry& entry,
                                                               std::string_view prescreen_strength,
                                                               bool with_features,
                                                               UprightImage photo);

namespace job_internal {
/// The side of the wavelet hash's square input for an upright image whose
/// shorter side is \p min_side: the largest power of two not above it, 8
/// when that is below 9.
std::uint32_t wavelet_side(std::uint32_t min_side);
/// Seconds since 1970 of a modification time given as seconds and
/// nanoseconds; a time before 1970 gives \p now instead (0 when that is
/// before 1970 too).
double mtime_seconds(std::int64_t seconds, std::int64_t nanoseconds, double now);
/// "%Y-%m-%dT%H:%M:%S" of a time in the machine's local time zone.
std::string local_datetime_text(std::int64_t seconds);
}  // namespace job_internal

/// The data-parallel pool of a job. Its width is the number of cores,
/// lowered so that as many ordinary photos as it runs at once fit into the
/// share of memory that decodes have (MemoryBudget); each photo is admitted
/// into that budget by what its file declares before it decodes
/// (decode_claim.h), so a few huge files wait for each other, and for the
/// thumbnails and frames the server decodes meanwhile, instead of
/// exhausting the machine.
class AnalysisPool {
 public:
  /// \p max_threads 0: every core.
  explicit AnalysisPool(std::shared_ptr<MemoryBudget> budget, unsigned max_threads = 0);
  ~AnalysisPool();
  AnalysisPool(const AnalysisPool&) = delete;
  AnalysisPool& operator=(const AnalysisPool&) = delete;

  /// How many photos run at once.
  unsigned concurrency() const { return concurrency_; }
  /// The budget its photos are admitted into.
  MemoryBudget& budget() const { return *budget_; }
  tbb::task_arena& arena() { return *arena_; }

 private:
  std::shared_ptr<MemoryBudget> budget_;
  unsigned concurrency_ = 1;
  std::unique_ptr<tbb::task_arena> arena_;
};

/// Turns OpenCV's own threading off before a pool runs OpenCV calls (OpenCV
/// would otherwise start parallel loops inside every pool task). Once off,
/// it stays off for the process.
class OpenCvSerialScope {
 public:
  OpenCvSerialScope();
  ~OpenCvSerialScope();
  OpenCvSerialScope(const OpenCvSerialScope&) = delete;
  OpenCvSerialScope& operator=(const OpenCvSerialScope&) = delete;
};

}  // namespace vorpix
