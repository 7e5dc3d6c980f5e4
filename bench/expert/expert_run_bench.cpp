// The expert job body with the stand-in models against the fast job body on
// the same folder, and how often the expert run decodes each photo.
//
//   expert_run_bench [FOLDER] [--runs R]
//
// Each run, on a folder whose cache is removed first:
// 1. the fast job body (parallel analysis, pair verification, grouping);
// 2. the expert job body with the stand-in models installed as components
//    (one photo after another, the next one prepared meanwhile).
// Reported: photos per second of both, the process CPU time per photo of
// both, and JPEG decodes per expert photo, counted at the decoder's entry
// points. The stand-in models do next to no inference, so the expert run's
// cost here is its cost beside inference: the figure that counts is its CPU
// time per photo against the fast run's (goal at most 2x), median of R runs.
#include <dlfcn.h>
#include <sys/resource.h>

#include <cstdio>  // jpeglib.h needs FILE first

#include <jpeglib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "backend/job/analysis_run.h"
#include "backend/job/info_cache.h"
#include "backend/model_components/component_install.h"
#include "backend/model_components/component_status.h"
#include "backend/state/shared_state.h"
#include "bench_job.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using namespace vorpix;

// Every JPEG decode of the program passes one of these two entry points: the
// full decode of decode_image, and the banded one of the fast fit.
namespace {
std::atomic<long> g_decodes{0};
}

extern "C" int tjDecompress2(tjhandle handle, const unsigned char* jpeg_buf, unsigned long size,
                             unsigned char* dst, int width, int pitch, int height, int pixel_format,
                             int flags) {
  using Fn = int (*)(tjhandle, const unsigned char*, unsigned long, unsigned char*, int, int, int,
                     int, int);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "tjDecompress2"));
  g_decodes.fetch_add(1);
  return real(handle, jpeg_buf, size, dst, width, pitch, height, pixel_format, flags);
}

extern "C" boolean jpeg_start_decompress(j_decompress_ptr cinfo) {
  using Fn = boolean (*)(j_decompress_ptr);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "jpeg_start_decompress"));
  g_decodes.fetch_add(1);
  return real(cinfo);
}

namespace {

constexpr double kCostGoal = 2.0;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Measure {
  double wall_s = 0.0;
  double cpu_s = 0.0;
  long decodes = 0;
  std::uint64_t analysed = 0;
  std::string status;
};

Measure run_job(const fs::path& folder, const std::string& engine, const fs::path& components) {
  auto job = bench::fresh_job(folder, engine);
  job.ctx.model_components_dir = components;
  const auto& shared = job.shared;
  Measure m;
  g_decodes.store(0);
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  run_analysis_job(job.ctx, job.request);
  m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.cpu_s = cpu_seconds() - cpu0;
  m.decodes = g_decodes.load();
  std::lock_guard lock(shared->mutex);
  m.status = shared->job.status == "error" ? "error: " + shared->job.error.value_or("")
                                           : shared->job.status;
  m.analysed = shared->job.done - shared->job.skipped.size();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = VORPIX_BENCH_DATA_DIR;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      folder = a;
    }
  }
  if (!fs::is_directory(folder)) {
    std::fprintf(stderr, "%s: no such folder (bench/run makes it)\n", folder.c_str());
    return 1;
  }

  // The stand-ins, installed by the components' own install.
  const fs::path components = fs::temp_directory_path() / "vorpix-expert-run-bench";
  fs::remove_all(components);
  for (const char* id : {"expert", "expert-quality"}) {
    ComponentInstallRequest install;
    install.id = id;
    install.source_dir = (fs::path(VORPIX_MODEL_COMPONENTS) / id).string();
    const auto done = install_component(install, components, *find_catalogue_entry(id));
    if (!done) {
      std::fprintf(stderr, "install %s: %s\n", id, done.error().text.c_str());
      return 1;
    }
  }

  std::vector<double> fast_rate, expert_rate, fast_cpu, expert_cpu, decodes;
  for (int r = 0; r < runs; ++r) {
    const Measure fast = run_job(folder, "fast", components);
    const Measure expert = run_job(folder, "expert", components);
    if (fast.status != "done" || expert.status != "done" || expert.analysed == 0) {
      std::fprintf(stderr, "run %d: fast %s, expert %s\n", r + 1, fast.status.c_str(),
                   expert.status.c_str());
      return 1;
    }
    const double n = static_cast<double>(expert.analysed);
    std::printf(
        "run %d: %.0f photos; fast %.2f s (%.2f CPU s), expert %.2f s (%.2f CPU s), "
        "%ld decodes in the expert run\n",
        r + 1, n, fast.wall_s, fast.cpu_s, expert.wall_s, expert.cpu_s, expert.decodes);
    fast_rate.push_back(n / fast.wall_s);
    expert_rate.push_back(n / expert.wall_s);
    fast_cpu.push_back(fast.cpu_s / n);
    expert_cpu.push_back(expert.cpu_s / n);
    decodes.push_back(static_cast<double>(expert.decodes) / n);
  }
  fs::remove_all(components);

  const double ratio = bench::median(expert_cpu) / bench::median(fast_cpu);
  std::printf("fast run:   %.2f photos/s, %.0f CPU ms per photo (median of %d)\n",
              bench::median(fast_rate), 1e3 * bench::median(fast_cpu), runs);
  std::printf("expert run: %.2f photos/s, %.0f CPU ms per photo with stand-in models\n",
              bench::median(expert_rate), 1e3 * bench::median(expert_cpu));
  std::printf("figure: expert decodes per photo %.2f (goal exactly 1)\n", bench::median(decodes));
  std::printf("figure: expert CPU per photo / fast CPU per photo %.2f (goal <= %.1f) %s\n", ratio,
              kCostGoal, ratio <= kCostGoal ? "met" : "NOT met");
  return 0;
}
