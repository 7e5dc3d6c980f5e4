// The fast job on a day's shoot: how long its grouping phase takes beside
// its per-photo phase, in the same run.
//
//   day_shoot_bench [FOLDER] [N] [--runs R] [--groups FILE] [--cancel-after S]
//
// Each run is the job body itself (run_analysis_job) on the folder, its
// cache removed first so that every photo is analysed, in a child process
// of its own (so the peak resident memory is that run's). A watcher reads
// the job status every 2 ms: the per-photo phase lasts from the start to
// the status "grouping", the grouping phase from there to the end (candidate
// search, pair verification, clustering, the session and both folder
// files). Printed per run: both phases, their ratio, the candidate pairs and
// the pairs verified (worked out again from the job's records), the groups
// and the peak memory; then the run of median ratio as figures. --groups
// writes the first run's groups, one line of file names per group, to
// compare with another build's.
//
// --cancel-after S: the watcher sets the cancel flag S seconds after the
// status reads "grouping" (at once for 0), and each run reports how long the
// job went on after the cancel and how it ended; the figure is the median
// of that wait, which should stay within a second or two.
//
// FOLDER defaults to the build tree's bench data for N photos (6,000 by
// default); when it is missing or empty it is made with make_day_shoot.sh.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/job/feature_match.h"
#include "backend/job/folder_listing.h"
#include "bench_child.h"
#include "bench_job.h"

namespace fs = std::filesystem;
using namespace vorpix;

namespace {

constexpr double kRatioGoal = 6.0;

// What one run reports back from its child (plain bytes through a pipe).
struct Run {
  bool done = false;
  bool cancelled = false;
  double after_cancel_s = 0.0;  // with --cancel-after: from the cancel to the end
  double per_photo_s = 0.0;
  double grouping_s = 0.0;
  std::size_t photos = 0;
  std::size_t candidate_pairs = 0;
  std::size_t pairs_verified = 0;
  std::size_t groups = 0;
  long peak_kib = 0;
  double ratio() const { return grouping_s / per_photo_s; }
};

void write_groups(const SessionState& session, const fs::path& file) {
  std::ofstream out(file);
  for (const auto& g : session.groups) {
    for (std::size_t k = 0; k < g.images.size(); ++k)
      out << (k ? " " : "") << fs::path(g.images[k]).filename().string();
    out << '\n';
  }
}

Run run_once(const fs::path& folder, const std::string& groups_file, double cancel_after) {
  Run run;
  auto job = bench::fresh_job(folder);
  const auto& shared = job.shared;
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> finished{false};
  Clock::time_point grouping_from{};
  Clock::time_point cancelled_at{};
  std::thread watcher([&] {
    while (!finished.load()) {
      {
        std::lock_guard lock(shared->mutex);
        if (shared->job.status == "grouping") {
          grouping_from = Clock::now();
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (cancel_after < 0.0 || finished.load()) return;
    const auto at = grouping_from + std::chrono::duration<double>(cancel_after);
    while (!finished.load() && Clock::now() < at)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(shared->mutex);
    if (shared->job.status != "grouping") return;  // already over
    shared->job.cancel_requested = true;
    cancelled_at = Clock::now();
  });
  const auto t0 = Clock::now();
  run_analysis_job(job.ctx, job.request);
  const auto t1 = Clock::now();
  finished.store(true);
  watcher.join();
  run.peak_kib = bench::peak_rss_kib();
  if (grouping_from == Clock::time_point{}) return run;  // never got there
  run.per_photo_s = std::chrono::duration<double>(grouping_from - t0).count();
  run.grouping_s = std::chrono::duration<double>(t1 - grouping_from).count();

  std::lock_guard lock(shared->mutex);
  if (cancel_after >= 0.0) {
    run.cancelled = shared->job.status == "cancelled" && !shared->session.has_value();
    if (cancelled_at != Clock::time_point{})
      run.after_cancel_s = std::chrono::duration<double>(t1 - cancelled_at).count();
    return run;
  }
  run.done = shared->job.status == "done" && shared->session.has_value();
  if (!run.done) return run;
  const std::vector<FastImageInfo>& photos = shared->analysed_photos;
  run.photos = photos.size();
  const CandidatePairs candidates = find_candidate_pairs(photos);
  run.candidate_pairs = candidates.pairs.size();
  run.pairs_verified = pairs_worth_verifying(photos, candidates).pairs.size();
  run.groups = shared->session->groups.size();
  if (!groups_file.empty()) write_groups(*shared->session, groups_file);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  int runs = 3;
  std::string groups_file;
  double cancel_after = -1.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--groups" && i + 1 < argc) {
      groups_file = argv[++i];
    } else if (a == "--cancel-after" && i + 1 < argc) {
      cancel_after = std::max(0.0, std::atof(argv[++i]));
    } else {
      positional.push_back(a);
    }
  }
  const int n = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 6000;
  const fs::path folder = !positional.empty()
                              ? fs::path(positional[0])
                              : fs::path(VORPIX_BENCH_DATA_DIR "-" + std::to_string(n));
  if (!fs::exists(folder) || fs::is_empty(folder)) {
    std::printf("making a day's shoot of %d photos in %s ...\n", n, folder.c_str());
    std::fflush(stdout);
    if (!bench::make_folder_with(VORPIX_DAY_SHOOT_SCRIPT, folder, n)) {
      std::fprintf(stderr, "make_day_shoot.sh failed\n");
      return 1;
    }
  }
  // The files come from the page cache in every run, the first included.
  for (const auto& e : list_folder_images(folder).value()) {
    std::ifstream f(e.path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  const std::string label = "day's shoot";
  std::printf("%s: %s, %d runs\n", label.c_str(), folder.c_str(), runs);
  if (cancel_after >= 0.0) {
    std::vector<double> waits;
    bool all_cancelled = true;
    for (int r = 0; r < runs; ++r) {
      const Run run = bench::in_child<Run>([&] { return run_once(folder, "", cancel_after); });
      std::printf("  run %d: cancel %.1f s into the grouping phase; the job went on %.3f s, %s\n",
                  r + 1, cancel_after, run.after_cancel_s,
                  run.cancelled ? "ended cancelled with no session" : "did NOT end cancelled");
      std::fflush(stdout);
      all_cancelled = all_cancelled && run.cancelled;
      waits.push_back(run.after_cancel_s);
    }
    std::sort(waits.begin(), waits.end());
    std::printf(
        "figure: the job's wait after a cancel %.1f s into the grouping, %s: %.3f s (median of "
        "%d; goal at most 2 s) %s\n",
        cancel_after, label.c_str(), waits[waits.size() / 2], runs,
        all_cancelled && waits[waits.size() / 2] <= 2.0 ? "met" : "NOT met");
    return all_cancelled ? 0 : 1;
  }
  std::vector<Run> all;
  bool ok = true;
  for (int r = 0; r < runs; ++r) {
    const std::string dump = r == 0 ? groups_file : std::string();
    const Run run = bench::in_child<Run>([&] { return run_once(folder, dump, -1.0); });
    std::printf(
        "  run %d: %zu photos, per-photo phase %.2f s, grouping phase %.2f s, ratio %.2f; "
        "%zu candidate pairs, %zu verified; %zu groups; peak %.0f MiB%s\n",
        r + 1, run.photos, run.per_photo_s, run.grouping_s, run.ratio(), run.candidate_pairs,
        run.pairs_verified, run.groups, static_cast<double>(run.peak_kib) / 1024.0,
        run.done ? "" : " (the job did not end done)");
    std::fflush(stdout);
    ok = ok && run.done;
    all.push_back(run);
  }
  std::sort(all.begin(), all.end(),
            [](const Run& a, const Run& b) { return a.ratio() < b.ratio(); });
  const Run& m = all[all.size() / 2];
  std::printf(
      "figure: grouping phase / per-photo phase, %s of %zu photos: %.2f (%.1f s / %.1f s, "
      "median of %d; goal at most %.1f) %s\n",
      label.c_str(), m.photos, m.ratio(), m.grouping_s, m.per_photo_s, runs, kRatioGoal,
      m.ratio() <= kRatioGoal ? "met" : "NOT met");
  std::printf("figure: pairs verified, %s: %zu of %zu candidate pairs\n", label.c_str(),
              m.pairs_verified, m.candidate_pairs);
  std::printf("figure: peak memory, %s: %.0f MiB (the median run)\n", label.c_str(),
              static_cast<double>(m.peak_kib) / 1024.0);
  return ok ? 0 : 1;
}
