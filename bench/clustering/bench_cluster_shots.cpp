// Times cluster_shots on synthetic folders held in one time segment (the
// grouping's worst case: every photo is compared with every other) and
// reports the peak resident memory of each run.
//
// Each folder is bursts of 3..12 frames (consecutive names, 0.2 s apart,
// close hashes and colours, verified matches between neighbours) mixed with
// unrelated distractors, a few seconds to a minute apart.
//
//   bench_cluster_shots                    all sizes, both thresholds
//   bench_cluster_shots 3000 0.40          one size and threshold
//   bench_cluster_shots 3000 0.75 no-bursts
//
// Every run happens in a child process of its own so that getrusage's peak
// resident size belongs to that run alone.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_child.h"
#include "core/cluster_options.h"
#include "core/fast_image_info.h"
#include "core/shot_clustering.h"

namespace {

using vorpix::ClusterOptions;
using vorpix::FastImageInfo;

std::string hex(std::uint64_t v) {
  return fmt::format("{:016x}", v);
}

std::vector<float> unit_hist(std::mt19937_64& rng, const std::vector<float>* near) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> h(144);
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = near ? (*near)[i] + 0.05f * u(rng) : u(rng);
  double norm = 0.0;
  for (float v : h) norm += static_cast<double>(v) * v;
  const float inv = static_cast<float>(1.0 / std::sqrt(norm));
  for (float& v : h) v *= inv;
  return h;
}

struct Folder {
  std::vector<FastImageInfo> photos;
  ClusterOptions options;
};

// With `bursts` false every photo is a distractor with a name of its own:
// no sequence runs, so the grouping starts from single photos only.
Folder make_folder(std::size_t n, double threshold, bool bursts) {
  std::mt19937_64 rng(n);
  Folder f;
  f.photos.reserve(n);
  f.options.merge_threshold = threshold;
  f.options.max_group_size = 28;  // the job's default far setting gives clamp(6,3,12)*2+8 = 20..32
  f.options.time_scale_seconds = 60.0;
  const char* focal[] = {"24mm", "35mm", "50mm", "85mm"};
  const char* aperture[] = {"f/1.8", "f/2.8", "f/4", "f/8"};
  double t = 1.7e9;
  std::size_t number = 1;
  while (f.photos.size() < n) {
    const bool burst = bursts && rng() % 100 < 60;
    const std::size_t frames = burst ? 3 + rng() % 10 : 1;
    const std::uint64_t look = rng();
    const std::vector<float> base_hist = unit_hist(rng, nullptr);
    const std::size_t lens = rng() % 4;
    const std::size_t first = f.photos.size();
    for (std::size_t k = 0; k < frames && f.photos.size() < n; ++k) {
      FastImageInfo p;
      p.path = fmt::format("/shoot/IMG_{:05}.JPG", number);
      number += bursts ? 1 : 7;
      std::uint64_t h = look;
      for (int flips = static_cast<int>(rng() % 5); flips > 0; --flips) h ^= 1ull << (rng() % 64);
      p.phash = hex(h);
      p.dhash = hex(h ^ 0x00ff00ff00ff00ffull);
      p.whash = hex(h ^ 0x0f0f0f0f0f0f0f0full);
      p.ahash = hex(h ^ 0x3333333333333333ull);
      p.timestamp = t;
      p.mtime = t;
      p.exif_summary = vorpix::ExifSummary{};
      p.exif_summary->camera = "Body One";
      p.exif_summary->lens = "24-105";
      p.exif_summary->focal_length = focal[lens];
      p.exif_summary->aperture = aperture[(lens + k / 4) % 4];
      p.quality = vorpix::QualityInfo{};
      p.quality->quality_score = 40.0 + static_cast<double>(rng() % 60);
      p.quality->auto_reject = rng() % 10 == 0;
      p.color_hist = unit_hist(rng, &base_hist);
      f.photos.push_back(std::move(p));
      t += burst ? 0.2 : 0.0;
    }
    // Verified matches as the job would find them: strong between burst
    // neighbours, weak now and then against an earlier distractor.
    for (std::size_t i = first + 1; i < f.photos.size(); ++i)
      f.options.pair_scores[{i - 1, i}] = 40 + rng() % 120;
    if (first > 0 && rng() % 4 == 0) f.options.pair_scores[{rng() % first, first}] = rng() % 12;
    t += 3.0 + static_cast<double>(rng() % 57);
  }
  return f;
}

struct CaseResult {
  double ms = -1.0;
  double peak_mib = -1.0;
};

// Prints one result line and answers the best time in ms with the peak
// memory. The first run of a process pays for page faults and allocator
// growth, so the best of a few runs is reported.
CaseResult run_case(std::size_t n, double threshold, bool bursts, int repeats) {
  const Folder folder = make_folder(n, threshold, bursts);
  const long before = vorpix::bench::peak_rss_kib();
  double best_ms = 1e300;
  std::size_t groups = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = vorpix::cluster_shots(folder.photos, folder.options);
    const auto stop = std::chrono::steady_clock::now();
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(stop - start).count());
    groups = result.size();
  }
  const long after = vorpix::bench::peak_rss_kib();
  fmt::print(
      "{:>6} photos{}  threshold {:.2f}  {:>10.1f} ms  peak RSS {:>7.1f} MiB  (input {:>6.1f} MiB, "
      "grouping +{:>6.1f} MiB)  {} groups\n",
      n, bursts ? "" : " (no bursts)", threshold, best_ms, after / 1024.0, before / 1024.0,
      (after - before) / 1024.0, groups);
  std::fflush(stdout);
  return {best_ms, after / 1024.0};
}

// Each case in a child of its own, for a peak-memory figure of its own.
CaseResult run_isolated(std::size_t n, double threshold, bool bursts, int repeats) {
  return vorpix::bench::in_child<CaseResult>(
      [&] { return run_case(n, threshold, bursts, repeats); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3) {
    const bool bursts = argc < 4 || std::string(argv[3]) != "no-bursts";
    run_case(std::strtoull(argv[1], nullptr, 10), std::strtod(argv[2], nullptr), bursts, 3);
    return 0;
  }
  // 0.40 is the job's default threshold; 0.75 its loosest, where pairs
  // without verified matches can merge and every pair must be measured.
  // The folder without bursts is the worst case for memory: nothing is
  // joined in advance, so the table holds every pair of photos.
  struct Scenario {
    double threshold;
    bool bursts;
  };
  std::vector<std::string> figures;
  for (const Scenario sc : {Scenario{0.40, true}, Scenario{0.75, true}, Scenario{0.75, false}}) {
    const CaseResult r1 = run_isolated(1000, sc.threshold, sc.bursts, 3);
    const CaseResult r3 = run_isolated(3000, sc.threshold, sc.bursts, 3);
    run_isolated(10000, sc.threshold, sc.bursts, 2);
    const double growth = r3.ms / r1.ms;
    fmt::print("1,000 -> 3,000 photos took {:.1f}x the time (quadratic 9x, cubic 27x)\n\n", growth);
    const std::string what =
        fmt::format("threshold {:.2f}{}", sc.threshold, sc.bursts ? "" : " without bursts");
    const bool fast =
        r3.ms >= 0.0 && r3.ms < 2000.0 && r3.peak_mib >= 0.0 && r3.peak_mib * 1048576.0 < 200e6;
    figures.push_back(fmt::format(
        "figure: grouping of 3,000 photos in one segment, {}: {:.0f} ms, {:.0f} MiB (goal under "
        "2 s and 200 MB) {}",
        what, r3.ms, r3.peak_mib, fast ? "met" : "NOT met"));
    figures.push_back(fmt::format(
        "figure: grouping time from 1,000 to 3,000 photos, {}: {:.1f}x (goal well below cubic "
        "27x) {}",
        what, growth, growth > 0.0 && growth < 27.0 ? "met" : "NOT met"));
  }
  for (const auto& f : figures) fmt::print("{}\n", f);
  return 0;
}
