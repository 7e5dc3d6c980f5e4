// Whole-folder fast analysis against the bare decode of the same files.
//
//   analysis_bench [FOLDER] [N] [--runs R] [--label TEXT]
//   analysis_bench --photo FILE [--repeat N]
//       one photo's analysis stage by stage on one thread, in thread CPU time
//       (steady under load), beside the bare decode; also the run to give a
//       profiler (valgrind --tool=callgrind ... --repeat 1)
//
// Each run:
// 1. The job body itself (listing, the parallel per-photo analysis, pair
//    verification, grouping, both folder files) on a folder whose cache is
//    removed first, so every photo is analysed: photos per second.
// 2. The bare decode: every file read and decoded full size to RGB by
//    TurboJPEG, on a pool of the same width, each worker into buffers it
//    reuses from photo to photo (no allocation, no zero-fill, no fresh pages
//    per photo): photos per second.
// The ratio of the two is the figure that counts: the median over R runs (3
// by default) is reported beside its goal, with the peak resident memory of
// the process (the decode step holds at most one photo per thread, so the
// peak is the job's). Once, for the breakdown: the per-photo stage alone,
// then pair verification alone (candidate pairs, matching and RANSAC) from
// what that stage made, both on a pool of the same width.
//
// FOLDER defaults to the build tree's bench data; when it is missing or
// empty it is made with make_bench_folder.sh (N photos, 48 by default).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <turbojpeg.h>

#include "backend/imaging/decode.h"
#include "backend/imaging/gray.h"
#include "backend/imaging/orientation.h"
#include "backend/imaging/resample.h"
#include "backend/imaging/upright.h"
#include "backend/job/analysis_run.h"
#include "backend/job/fast_analysis.h"
#include "backend/job/folder_listing.h"
#include "backend/job/info_cache.h"
#include "backend/quality/color_histogram.h"
#include "backend/quality/fast_features.h"
#include "backend/session/regroup.h"
#include "backend/state/shared_state.h"
#include "bench_job.h"
#include "core/perceptual_hash.h"

namespace fs = std::filesystem;
using namespace vorpix;

namespace {

constexpr double kRatioGoal = 1.5;
constexpr const char* kBaseline = "reused buffers";
constexpr double kPeakGoalMiB = 2e9 / (1024.0 * 1024.0);  // 2 GB

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::vector<unsigned char> read_bytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// What one worker of the bare decode keeps from photo to photo: its
// decompressor, a buffer for the file's bytes and one for the raster, grown
// when a photo needs more and never cleared (the decoder writes every byte
// of the raster). The baseline so pays for reading and decoding only, not
// for fresh pages or zero-filling.
struct BareDecoder {
  tjhandle tj = tjInitDecompress();
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t bytes_cap = 0;
  std::unique_ptr<unsigned char[]> raster;
  std::size_t raster_cap = 0;
  BareDecoder() = default;
  BareDecoder(const BareDecoder&) = delete;
  BareDecoder& operator=(const BareDecoder&) = delete;
  ~BareDecoder() {
    if (tj != nullptr) tjDestroy(tj);
  }

  static void reserve(std::unique_ptr<unsigned char[]>& buf, std::size_t& cap, std::size_t n) {
    if (n <= cap) return;
    buf = std::make_unique_for_overwrite<unsigned char[]>(n);
    cap = n;
  }

  // The whole file into `bytes`; its size, or nothing.
  std::optional<std::size_t> read(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::size_t> got;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      const auto size = static_cast<std::size_t>(st.st_size);
      reserve(bytes, bytes_cap, size);
      std::size_t done = 0;
      while (done < size) {
        const ssize_t n = ::read(fd, bytes.get() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (done == size) got = size;
    }
    ::close(fd);
    return got;
  }

  bool decode(const fs::path& path) {
    if (tj == nullptr) return false;
    const std::optional<std::size_t> size = read(path);
    if (!size) return false;
    const auto n = static_cast<unsigned long>(*size);
    int w = 0, h = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(tj, bytes.get(), n, &w, &h, &sub, &cs) != 0 || w <= 0 || h <= 0)
      return false;
    reserve(raster, raster_cap, static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    return tjDecompress2(tj, bytes.get(), n, raster.get(), w, w * 3, h, TJPF_RGB, 0) == 0;
  }
};

// The full-size decode of one file into the calling thread's own buffers.
bool decode_file(const fs::path& path) {
  thread_local BareDecoder decoder;
  return decoder.decode(path);
}

long minor_faults(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_minflt;
}

struct Run {
  double job_s = 0.0;
  double decode_s = 0.0;
  std::string status;
  std::size_t groups = 0;
  int failures = 0;
  long job_faults = 0;
  long decode_faults = 0;
  double ratio() const { return job_s / decode_s; }
};

Run run_once(const fs::path& folder, const std::vector<fs::path>& files, unsigned width) {
  Run run;
  // 1. The job body.
  auto job = bench::fresh_job(folder);
  const auto& shared = job.shared;
  const long f_job = minor_faults(RUSAGE_SELF);
  const auto t_job = std::chrono::steady_clock::now();
  run_analysis_job(job.ctx, job.request);
  run.job_s = seconds_since(t_job);
  run.job_faults = minor_faults(RUSAGE_SELF) - f_job;
  {
    std::lock_guard lock(shared->mutex);
    run.status = shared->job.status;
    run.groups = shared->session ? shared->session->groups.size() : 0;
  }

  // 2. The bare decode on a pool as wide as the job's.
  tbb::task_arena arena(static_cast<int>(width));
  std::atomic<int> failures{0};
  const long f_dec = minor_faults(RUSAGE_SELF);
  const auto t_dec = std::chrono::steady_clock::now();
  arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, files.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t i = r.begin(); i != r.end(); ++i) {
            if (!decode_file(files[i])) failures.fetch_add(1);
          }
        },
        tbb::simple_partitioner());
  });
  run.decode_s = seconds_since(t_dec);
  run.decode_faults = minor_faults(RUSAGE_SELF) - f_dec;
  run.failures = failures.load();
  return run;
}

// The job's two parallel phases on a pool of its width, without its events,
// files and grouping: the per-photo analysis alone (decode, upright
// 2048-pixel copy, hashes, measures, histogram, features), then pair
// verification alone from the records and features that analysis made.
struct Phases {
  double stage_s = 0.0;
  int skipped = 0;
  double verification_s = 0.0;
  std::size_t candidate_pairs = 0;
};

Phases phases_alone(const std::vector<PhotoEntry>& entries) {
  AnalysisPool pool(MemoryBudget::for_this_process());
  std::vector<std::optional<FastAnalysis>> analysed(entries.size());
  Phases p;
  const OpenCvSerialScope serial_opencv;
  const IndexedRunner run = pool_runner(pool);
  const auto t0 = std::chrono::steady_clock::now();
  run(entries.size(), [&](std::size_t i) {
    if (auto a = analyze_photo_fast_with_features(entries[i], "standard", true))
      analysed[i] = std::move(*a);
  });
  p.stage_s = seconds_since(t0);

  std::vector<InfoRecord> records;
  std::vector<std::optional<std::optional<OrbFeatures>>> known;
  for (auto& a : analysed) {
    if (!a) {
      ++p.skipped;
      continue;
    }
    records.push_back(a->record);
    known.push_back(std::move(a->features));
  }
  const std::vector<FastImageInfo> photos = collect_cluster_records(records);
  const auto t1 = std::chrono::steady_clock::now();
  const CandidatePairs candidates = find_candidate_pairs(photos);
  (void)score_candidate_pairs(photos, candidates, std::move(known), run);
  p.verification_s = seconds_since(t1);
  p.candidate_pairs = candidates.pairs.size();
  return p;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The median thread CPU time of `repeat` calls of f, and the page faults of
// the last call (a fresh page costs far more than the work on it on some
// machines).
struct Cost {
  double ms = 0.0;
  long faults = 0;
};

template <typename F>
Cost cpu_ms(int repeat, F&& f) {
  std::vector<double> t;
  long faults = 0;
  for (int r = 0; r < repeat; ++r) {
    const double t0 = thread_cpu_ms();
    const long f0 = minor_faults(RUSAGE_THREAD);
    f();
    t.push_back(thread_cpu_ms() - t0);
    faults = minor_faults(RUSAGE_THREAD) - f0;
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], faults};
}

// The steps of analyze_photo_fast_with_features one by one, then the whole
// call, everything on this thread (the pool's nested loops run inline).
int photo_breakdown(const fs::path& photo, int repeat) {
  const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  const OpenCvSerialScope serial_opencv;
  std::expected<DecodedImage, std::string> decoded;
  const Cost bare = cpu_ms(repeat, [&] { (void)decode_file(photo); });
  const Cost decode = cpu_ms(repeat, [&] { decoded = decode_image(photo); });
  if (!decoded) {
    std::fprintf(stderr, "%s: %s\n", photo.c_str(), decoded.error().c_str());
    return 1;
  }
  std::uint32_t orientation = 1;
  const Cost exif =
      cpu_ms(repeat, [&] { orientation = imaging_internal::read_exif_orientation(photo); });
  DecodedImage upright;
  const Cost fit =
      cpu_ms(repeat, [&] { upright = apply_exif_orientation(photo, *decoded, true, 2048); });
  const Cost upright_in_bands = cpu_ms(repeat, [&] { (void)decode_upright(photo, 2048); });
  GrayImage gray;
  const Cost grey = cpu_ms(repeat, [&] { gray = rgb_to_gray8(upright); });
  const Cost hashes = cpu_ms(repeat, [&] {
    const auto wx = static_cast<float>(gray.width), wy = static_cast<float>(gray.height);
    const std::uint32_t b = job_internal::wavelet_side(std::min(gray.width, gray.height));
    const GrayImage g8 = resize_separable(gray, 8, 8, wx, wy);
    const GrayImage g9 = resize_separable(gray, 9, 8, wx, wy);
    const GrayImage g32 = resize_separable(gray, 32, 32, wx, wy);
    const GrayImage gb = resize_separable(gray, b, b, wx, wy);
    (void)average_hash(g8.pixels, 8);
    (void)difference_hash(g9.pixels, 8);
    (void)perceptual_hash(g32.pixels, 8);
    (void)wavelet_hash(gb.pixels, 8, b);
  });
  const Cost measures = cpu_ms(repeat, [&] { (void)compute_fast_features(upright, 1); });
  const Cost histogram = cpu_ms(repeat, [&] { (void)compute_color_histogram(upright); });
  const Cost features = cpu_ms(repeat, [&] { (void)orb_features_from_gray(gray); });
  const PhotoEntry entry{photo, {}, photo};
  const Cost whole =
      cpu_ms(repeat, [&] { (void)analyze_photo_fast_with_features(entry, "standard", true); });
  std::printf("%s (%u x %u, orientation %u), thread CPU ms, median of %d; page faults:\n",
              photo.c_str(), decoded->width, decoded->height, orientation, repeat);
  const std::pair<const char*, Cost> rows[] = {
      {"bare TurboJPEG decode (file read included)", bare},
      {"decode_image", decode},
      {"EXIF orientation read", exif},
      {"orientation + fit to 2048 (read included)", fit},
      {"decode_upright: decode, orientation and fit", upright_in_bands},
      {"grey conversion", grey},
      {"hash inputs + hashes", hashes},
      {"fast measures", measures},
      {"colour histogram", histogram},
      {"ORB features", features},
      {"whole analysis of the photo", whole}};
  for (const auto& [name, cost] : rows)
    std::printf("  %-44s %8.1f ms  %5.2f x bare decode  %6ld faults\n", name, cost.ms,
                cost.ms / bare.ms, cost.faults);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  int runs = 3;
  std::string label = "bench folder";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--label" && i + 1 < argc) {
      label = argv[++i];
    } else if (a == "--photo" && i + 1 < argc) {
      const fs::path photo = argv[++i];
      const int repeat = i + 2 < argc && std::string(argv[i + 1]) == "--repeat"
                             ? std::max(1, std::atoi(argv[i + 2]))
                             : 5;
      return photo_breakdown(photo, repeat);
    } else {
      positional.push_back(a);
    }
  }
  const fs::path folder =
      !positional.empty() ? fs::path(positional[0]) : fs::path(VORPIX_BENCH_DATA_DIR);
  const int n = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 48;

  if (!fs::exists(folder) || fs::is_empty(folder)) {
    std::printf("making %d photos in %s ...\n", n, folder.c_str());
    std::fflush(stdout);
    if (!bench::make_folder_with(VORPIX_BENCH_FOLDER_SCRIPT, folder, n)) {
      std::fprintf(stderr, "make_bench_folder.sh failed\n");
      return 1;
    }
  }
  const std::vector<PhotoEntry> entries = list_folder_images(folder).value();
  std::vector<fs::path> files;
  for (const auto& e : entries) files.push_back(*e.analysis_path);
  // Both sides read the files from the page cache, not the first from disk.
  for (const auto& f : files) (void)read_bytes(f);

  const unsigned width = AnalysisPool(MemoryBudget::for_this_process()).concurrency();
  std::printf("%s: %zu photos in %s, pool width %u threads, %d runs\n", label.c_str(), files.size(),
              folder.c_str(), width, runs);
  std::printf("  bare decode: TurboJPEG, full size to RGB, into buffers each worker reuses (%s)\n",
              kBaseline);
  std::vector<Run> all;
  bool ok = true;
  for (int r = 0; r < runs; ++r) {
    Run run = run_once(folder, files, width);
    std::printf(
        "  run %d: job %.2f s (%.2f photos/s, %s, %zu groups), bare decode %.2f s (%.2f photos/s, "
        "%d failures), ratio %.2f; page faults per photo: job %ld, bare decode %ld\n",
        r + 1, run.job_s, static_cast<double>(files.size()) / run.job_s, run.status.c_str(),
        run.groups, run.decode_s, static_cast<double>(files.size()) / run.decode_s, run.failures,
        run.ratio(), run.job_faults / static_cast<long>(files.size()),
        run.decode_faults / static_cast<long>(files.size()));
    std::fflush(stdout);
    ok = ok && run.status == "done" && run.failures == 0;
    all.push_back(std::move(run));
  }
  const double peak = peak_rss_mib();
  std::sort(all.begin(), all.end(),
            [](const Run& a, const Run& b) { return a.ratio() < b.ratio(); });
  const Run& median = all[all.size() / 2];

  const Phases alone = phases_alone(entries);
  const double stage_s = alone.stage_s;
  const int skipped = alone.skipped;
  std::printf("  per-photo stage alone: %.2f s (%.2f x the median run's decode, %d skipped)\n",
              stage_s, stage_s / median.decode_s, skipped);
  std::printf(
      "  pair verification alone: %.2f s (%.2f x the median run's decode, %zu candidate pairs)\n",
      alone.verification_s, alone.verification_s / median.decode_s, alone.candidate_pairs);
  std::printf(
      "figure: analysis job / bare decode (%s), %s: %.2f (median of %d; goal at most %.1f) %s\n",
      kBaseline, label.c_str(), median.ratio(), runs, kRatioGoal,
      median.ratio() <= kRatioGoal ? "met" : "NOT met");
  std::printf(
      "figure: photos per second, %s: job %.2f, bare decode %.2f (the median run, %u threads)\n",
      label.c_str(), static_cast<double>(files.size()) / median.job_s,
      static_cast<double>(files.size()) / median.decode_s, width);
  std::printf("figure: per-photo stage alone / bare decode, %s: %.2f (%d skipped)\n", label.c_str(),
              stage_s / median.decode_s, skipped);
  std::printf("figure: pair verification alone / bare decode, %s: %.2f (%zu candidate pairs)\n",
              label.c_str(), alone.verification_s / median.decode_s, alone.candidate_pairs);
  std::printf("figure: peak memory, %s: %.0f MiB (goal under 2 GB = %.0f MiB) %s\n", label.c_str(),
              peak, kPeakGoalMiB, peak < kPeakGoalMiB ? "met" : "NOT met");
  return ok ? 0 : 1;
}
