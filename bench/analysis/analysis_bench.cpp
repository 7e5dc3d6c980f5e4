// Whole-folder fast analysis against the bare decode of the same files.
//
//   analysis_bench [FOLDER] [N]
//
// 1. The job body itself (listing, the parallel per-photo analysis, pair
//    verification, grouping, both folder files) on a folder whose cache is
//    removed first, so every photo is analysed: photos per second.
// 2. The full-size TurboJPEG decode of every file, read from disk, on a pool
//    of the same width: photos per second.
// The ratio of the two is the figure that counts; the peak resident memory is
// taken after step 1 (the decode step holds at most one photo per thread).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <turbojpeg.h>

#include "backend/job/analysis_run.h"
#include "backend/job/folder_listing.h"
#include "backend/job/info_cache.h"
#include "backend/state/shared_state.h"

namespace fs = std::filesystem;
using namespace vorpix;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

bool decode_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)),
                                   std::istreambuf_iterator<char>());
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  bool ok = tjDecompressHeader3(tj, bytes.data(), bytes.size(), &w, &h, &sub, &cs) == 0;
  if (ok) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    ok = tjDecompress2(tj, bytes.data(), bytes.size(), rgb.data(), w, w * 3, h, TJPF_RGB, 0) == 0;
  }
  tjDestroy(tj);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path(VORPIX_BENCH_DATA_DIR);
  const int n = argc > 2 ? std::atoi(argv[2]) : 24;

  if (!fs::exists(folder) || fs::is_empty(folder)) {
    std::printf("making %d photos in %s ...\n", n, folder.c_str());
    std::fflush(stdout);
    const std::string cmd = std::string("bash '") + VORPIX_BENCH_FOLDER_SCRIPT + "' '" +
                            folder.string() + "' " + std::to_string(n) + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "make_bench_folder.sh failed\n");
      return 1;
    }
  }
  std::error_code ec;
  fs::remove(folder / kInfoCacheFileName, ec);
  fs::remove(folder / ".quorvel_state.json", ec);
  const std::vector<PhotoEntry> entries = list_folder_images(folder);
  std::vector<fs::path> files;
  for (const auto& e : entries) files.push_back(*e.analysis_path);

  // 1. The job body.
  auto shared = make_shared_state();
  JobContext ctx;
  ctx.shared = shared;
  ctx.generation = 1;
  shared->job.generation = 1;
  shared->job.status = "scanning";
  StartRequest request;
  request.folder = folder.string();
  request.prescreen_enabled = true;  // nothing is transferred
  const auto t_job = std::chrono::steady_clock::now();
  run_analysis_job(ctx, request);
  const double job_s = seconds_since(t_job);
  const double peak = peak_rss_mib();
  std::string status;
  std::size_t groups = 0;
  {
    std::lock_guard lock(shared->mutex);
    status = shared->job.status;
    groups = shared->session ? shared->session->groups.size() : 0;
  }

  // 2. The bare decode on a pool as wide as the job's.
  const AnalysisPool probe;
  const unsigned width = probe.concurrency();
  tbb::task_arena arena(static_cast<int>(width));
  std::atomic<int> failures{0};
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
  const double dec_s = seconds_since(t_dec);

  // 3. For the breakdown: the per-photo analysis alone (decode, upright
  //    2048-pixel copy, hashes, measures, histogram, features) on the pool.
  AnalysisPool pool;
  std::atomic<int> skipped{0};
  const auto t_stage = std::chrono::steady_clock::now();
  {
    const OpenCvSerialScope serial_opencv;
    pool.arena().execute([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, entries.size(), 1),
          [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
              if (!analyze_photo_fast_with_features(entries[i], "standard", true))
                skipped.fetch_add(1);
            }
          },
          tbb::simple_partitioner());
    });
  }
  const double stage_s = seconds_since(t_stage);

  const double job_rate = static_cast<double>(files.size()) / job_s;
  const double dec_rate = static_cast<double>(files.size()) / dec_s;
  std::printf("photos: %zu (24 MP JPEG), pool width: %u threads\n", files.size(), width);
  std::printf("fast analysis job: %.2f s, %.2f photos/s (status %s, %zu groups)\n", job_s, job_rate,
              status.c_str(), groups);
  std::printf("bare TurboJPEG decode: %.2f s, %.2f photos/s (%d failures)\n", dec_s, dec_rate,
              failures.load());
  std::printf("ratio (analysis time / decode time): %.2f\n", job_s / dec_s);
  std::printf("of which the per-photo stage alone: %.2f s (%.2f x decode, %d skipped)\n", stage_s,
              stage_s / dec_s, skipped.load());
  std::printf("peak memory during the job: %.0f MiB\n", peak);
  return status == "done" ? 0 : 1;
}
