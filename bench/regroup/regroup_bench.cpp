// Regrouping a session that the analysis sorted, beside that analysis: two
// folders of distinct photos (1,500 and 6,000 by default), each analysed by
// the fast job in move mode with the pre-screen off, so that every photo is
// a group of one that the job moved into winners/; then the regroup the
// route runs (regroup_session under the state lock, on the job's records),
// which brings all of them back and groups them again.
//
// Each folder is run twice: as the analysis left it, and with every name
// taken (the hardest case for bringing files back): a newcomer file stands
// at each photo's old name, so every photo comes back under a new one
// (IMG_00001_1.JPG) and is renamed throughout the session, whose verified
// pair scores name each photo beside its neighbours.
//
//   regroup_bench [--runs R] [--small N] [--large N] [--data DIR]
//
// Each run analyses and regroups the small folder, then the large one, and
// prints both times, the clustering alone on the same records (what any
// grouping costs) and the groups. Figures, as the median over the runs of
// each run's own ratio: regroup(large) / regroup(small), which stays near
// large / small when the regroup's work grows with the photos (goal at most
// 5 for 6,000 / 1,500), and regroup(large) / analysis(large) (goal at most
// 0.25); beside them the same growth in CPU time, which leaves out the
// waits for the disk (each move is made durable), the part of the time that
// other work on the machine disturbs most. Every photo must be back in its
// folder after each regroup.
//
// The folders are DIR/distinct-N (DIR defaults to the build tree's bench
// data), made with make_distinct_photos.sh when missing or empty; files a
// stopped run left in winners/ are moved back first.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "backend/job/folder_listing.h"
#include "backend/session/regroup.h"
#include "bench_job.h"
#include "bench_timing.h"
#include "core/shot_clustering.h"

namespace fs = std::filesystem;
using namespace vorpix;

namespace {

constexpr double kGrowthGoal = 5.0;
constexpr double kShareGoal = 0.25;

struct Sample {
  double analysis_s = 0.0;
  double regroup_s = 0.0;
  double regroup_cpu_s = 0.0;
  double clustering_s = 0.0;
  double back_s = 0.0;   // up to the grouping: the files brought back
  double after_s = 0.0;  // after the grouping: the new groups and the state file
  std::size_t photos = 0;
  std::size_t groups_before = 0;
  std::size_t groups_after = 0;
  bool ok = false;
};

std::size_t photos_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file() && e.path().extension() == ".JPG") ++n;
  return n;
}

// What a stopped run left sorted goes back where it came from.
void gather_back(const fs::path& folder) {
  for (const char* side : {"winners", "losers"}) {
    const fs::path dir = folder / side;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      const fs::path home = folder / e.path().filename();
      if (e.is_regular_file() && e.path().extension() == ".JPG" && !fs::exists(home))
        fs::rename(e.path(), home);
    }
  }
}

// After a run with every name taken: the newcomers go, and each photo takes
// its old name again.
void undo_taken_names(const fs::path& folder, const std::vector<fs::path>& names) {
  for (const fs::path& name : names) {
    fs::remove(name);
    const fs::path returned = name.parent_path() / (name.stem().string() + "_1.JPG");
    if (fs::exists(returned)) fs::rename(returned, name);
  }
  std::error_code ec;
  fs::remove(folder / ".quorvel_state.json", ec);
}

// The CPU time of the whole process: while the regroup runs, the job's
// threads are idle, so this is the regroup's own work, without the time it
// waits for the disk to confirm each move.
double process_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

Sample run_once(const fs::path& folder, bool names_taken) {
  Sample s;
  gather_back(folder);
  s.photos = photos_in(folder);
  auto job = bench::fresh_job(folder);
  job.request.mode = "move";
  job.request.prescreen_enabled = false;
  const auto t0 = bench::Clock::now();
  run_analysis_job(job.ctx, job.request);
  s.analysis_s = bench::ms_since(t0) / 1000.0;

  std::lock_guard lock(job.shared->mutex);
  if (job.shared->job.status != "done" || !job.shared->session) return s;
  s.groups_before = job.shared->session->groups.size();
  const bool all_sorted = photos_in(folder) == 0;
  std::vector<fs::path> taken;
  if (names_taken) {
    SessionState& session = *job.shared->session;
    for (const auto& g : session.groups)
      for (const auto& e : g.move_log)
        if (e.kind == "winner") taken.emplace_back(e.src);
    for (const fs::path& name : taken) std::ofstream(name, std::ios::binary) << "newcomer";
    const auto& records = job.shared->analysed_photos;
    for (std::size_t i = 0; i + 1 < records.size(); ++i)
      set_verified_pair_score(session, records[i].path, records[i + 1].path, 40);
  }
  // The grouping is called once every file is back: the time up to then is
  // what bringing the files back costs, the time after it saving the state.
  bench::Clock::time_point grouping_from{}, grouping_to{};
  auto cluster = [&](const std::vector<FastImageInfo>& photos, const ClusterOptions& o) {
    grouping_from = bench::Clock::now();
    auto groups = cluster_shots(photos, o);
    grouping_to = bench::Clock::now();
    return groups;
  };
  // As the route does: the records copied and the regroup run under the lock.
  const double cpu0 = process_cpu_s();
  const auto t1 = bench::Clock::now();
  const std::vector<FastImageInfo> records = job.shared->analysed_photos;
  const SessionReply reply = regroup_session(job.shared->session, records, {}, cluster);
  s.regroup_s = bench::ms_since(t1) / 1000.0;
  s.regroup_cpu_s = process_cpu_s() - cpu0;
  if (grouping_from != bench::Clock::time_point{}) {
    s.back_s = std::chrono::duration<double>(grouping_from - t1).count();
    s.after_s = bench::ms_since(grouping_to) / 1000.0;
  }
  s.groups_after = job.shared->session->groups.size();

  const ClusterOptions options = cluster_options_from_thresholds(
      job.shared->session->threshold_near, job.shared->session->threshold_far,
      job.shared->session->near_seconds);
  const auto t2 = bench::Clock::now();
  (void)cluster_shots(records, options);
  s.clustering_s = bench::ms_since(t2) / 1000.0;
  s.ok = all_sorted && reply.has_value() && photos_in(folder) == (names_taken ? 2 : 1) * s.photos &&
         (!names_taken || job.shared->session->returned_paths.size() == s.photos);
  if (names_taken) undo_taken_names(folder, taken);
  return s;
}

fs::path ready_folder(const fs::path& data, int n) {
  const fs::path folder = data / ("distinct-" + std::to_string(n));
  if (!fs::exists(folder) || fs::is_empty(folder)) {
    std::printf("making %d distinct photos in %s ...\n", n, folder.c_str());
    std::fflush(stdout);
    if (!bench::make_folder_with(VORPIX_DISTINCT_PHOTOS_SCRIPT, folder, n)) {
      std::fprintf(stderr, "make_distinct_photos.sh failed\n");
      std::exit(1);
    }
  }
  gather_back(folder);
  // The files come from the page cache in every run, the first included.
  for (const auto& e : list_folder_images(folder).value()) {
    std::ifstream f(e.path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  return folder;
}

void print_sample(const char* label, const Sample& s) {
  std::printf(
      "    %s: %zu photos, analysis %.2f s (%zu groups), regroup %.3f s, %.3f s of CPU (%zu "
      "groups; files back %.3f s, then %.3f s after the grouping; clustering alone %.3f s)%s\n",
      label, s.photos, s.analysis_s, s.groups_before, s.regroup_s, s.regroup_cpu_s, s.groups_after,
      s.back_s, s.after_s, s.clustering_s,
      s.ok ? "" : " FAILED: not every photo was sorted and brought back");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, small = 1500, large = 6000;
  fs::path data = VORPIX_BENCH_DATA_DIR;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (a == "--small") {
      small = std::max(1, std::atoi(argv[i + 1]));
    } else if (a == "--large") {
      large = std::max(1, std::atoi(argv[i + 1]));
    } else if (a == "--data") {
      data = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: regroup_bench [--runs R] [--small N] [--large N] [--data DIR]\n");
      return 2;
    }
  }
  const fs::path small_folder = ready_folder(data, small);
  const fs::path large_folder = ready_folder(data, large);
  std::printf("regroup after the fast analysis (move mode, pre-screen off), %d runs\n", runs);

  bool ok = true;
  for (const bool names_taken : {false, true}) {
    const char* what = names_taken ? "distinct photos, every name taken" : "distinct photos";
    std::printf("%s:\n", what);
    std::vector<double> growth, cpu_growth, share, small_s, large_s, analysis_s;
    for (int r = 0; r < runs; ++r) {
      std::printf("  run %d:\n", r + 1);
      const Sample a = run_once(small_folder, names_taken);
      print_sample("small", a);
      std::fflush(stdout);
      const Sample b = run_once(large_folder, names_taken);
      print_sample("large", b);
      growth.push_back(b.regroup_s / a.regroup_s);
      cpu_growth.push_back(b.regroup_cpu_s / a.regroup_cpu_s);
      share.push_back(b.regroup_s / b.analysis_s);
      std::printf("    regroup(%d) / regroup(%d) %.2f, regroup(%d) / analysis(%d) %.3f\n", large,
                  small, growth.back(), large, large, share.back());
      std::fflush(stdout);
      small_s.push_back(a.regroup_s);
      large_s.push_back(b.regroup_s);
      analysis_s.push_back(b.analysis_s);
      ok = ok && a.ok && b.ok;
    }
    const double g = bench::median(growth), sh = bench::median(share);
    std::printf("figure: regroup of %d / of %d %s: %.2f (median of %d; goal at most %.0f) %s\n",
                large, small, what, g, runs, kGrowthGoal, g <= kGrowthGoal ? "met" : "NOT met");
    std::printf("figure: regroup / analysis of %d %s: %.3f (median of %d; goal at most %.2f) %s\n",
                large, what, sh, runs, kShareGoal, sh <= kShareGoal ? "met" : "NOT met");
    std::printf(
        "figure: regroup CPU time of %d / of %d %s: %.2f (median of %d; the time above also "
        "waits for the disk to confirm each move)\n",
        large, small, what, bench::median(cpu_growth), runs);
    std::printf(
        "figure: regroup time, %s: %d photos %.3f s, %d photos %.3f s; analysis of %d %.2f s "
        "(medians)\n",
        what, small, bench::median(small_s), large, bench::median(large_s), large,
        bench::median(analysis_s));
  }
  return ok ? 0 : 1;
}
