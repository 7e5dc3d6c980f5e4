// What decoding HEIF in a worker process costs, and what the worker's
// limits must allow.
//
//   heif_child_bench cost FILE... [--runs N]
//       per file, the median over N runs (5) of the decode in this process
//       (the check, then libheif here) and through the worker (decode_image),
//       and the same for the Exif read; wall-clock ms on one thread, with
//       the difference the worker adds
//   heif_child_bench limits FILE...
//       per file, its claim, the smallest memory limit the worker decodes it
//       within (to 1 MiB) less the claim and the file's size (the slack the
//       limit must allow), the worker's peak resident memory and its
//       processor time at a generous limit
//
// The load average is printed with the figures: they count on an idle
// machine only.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/imaging/decode.h"
#include "backend/imaging/heif_child.h"
#include "backend/imaging/heif_items.h"
#include "backend/imaging/heif_worker/heif_here.h"
#include "backend/imaging/orientation.h"
#include "backend/platform/regular_file.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using namespace vorpix;
using namespace vorpix::imaging_internal;
using bench::Clock;
using bench::median;
using bench::ms_since;

namespace {

void print_load() {
  double load[3] = {};
  if (getloadavg(load, 3) == 3)
    std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

// Processor time of this process and its ended children together, in ms.
double cpu_ms() {
  double ms = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    ms += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
          static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  }
  return ms;
}

int cost(const std::vector<fs::path>& files, int runs) {
  std::printf("%-24s %9s %9s %7s %9s %9s %7s %9s %9s %7s\n", "file", "here ms", "worker ms", "+ms",
              "here cpu", "wkr cpu", "+cpu", "exif here", "exif wkr", "+ms");
  for (const fs::path& path : files) {
    std::vector<double> here, worker, here_cpu, worker_cpu, exif_here, exif_worker;
    bool ok = true;
    for (int r = 0; r < runs && ok; ++r) {
      auto t0 = Clock::now();
      double c0 = cpu_ms();
      {
        auto file = open_regular_file(path);
        auto claim = file ? check_heif_claims(*file, "HEIC/HEIF")
                          : std::expected<HeifDecodeClaim, std::string>(std::unexpected("open"));
        ok = claim && decode_heif_here(file->fd(), "HEIC/HEIF", claim->primary).has_value();
      }
      here.push_back(ms_since(t0));
      here_cpu.push_back(cpu_ms() - c0);
      t0 = Clock::now();
      c0 = cpu_ms();
      auto decoded = decode_image(path);
      worker.push_back(ms_since(t0));
      worker_cpu.push_back(cpu_ms() - c0);
      if (!decoded) {
        std::printf("%s: %s\n", path.c_str(), decoded.error().c_str());
        ok = false;
      }
      t0 = Clock::now();
      {
        auto file = open_regular_file(path);
        ok = ok && file && check_heif_claims(*file, "HEIC/HEIF") &&
             read_heif_exif_here(file->fd(), file->size()).has_value();
      }
      exif_here.push_back(ms_since(t0));
      t0 = Clock::now();
      (void)read_exif_orientation(path);
      exif_worker.push_back(ms_since(t0));
    }
    if (!ok) return 1;
    const double h = median(here), w = median(worker), hc = median(here_cpu),
                 wc = median(worker_cpu), eh = median(exif_here), ew = median(exif_worker);
    std::printf("%-24s %9.1f %9.1f %7.1f %9.1f %9.1f %7.1f %9.1f %9.1f %7.1f\n",
                path.filename().c_str(), h, w, w - h, hc, wc, wc - hc, eh, ew, ew - eh);
    std::printf(
        "figure: HEIF worker, %s: decode +%.1f ms wall (%.1f -> %.1f), +%.1f ms processor "
        "(%.1f -> %.1f); Exif read +%.1f ms\n",
        path.filename().c_str(), w - h, h, w, wc - hc, hc, wc, ew - eh);
  }
  print_load();
  return 0;
}

// In a process of its own, so that its children's peak is this decode's.
int measure_in_child(const fs::path& path, const HeifChildLimits& limits) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto file = open_regular_file(path);
    auto claim = check_heif_claims(*file, "HEIC/HEIF");
    auto decoded = decode_heif_in_child(*file, "HEIC/HEIF", claim->primary, limits, {});
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    std::printf("  peak resident %.0f MiB, processor %.2f s%s%s\n", u.ru_maxrss / 1024.0,
                static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                    static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
                decoded ? "" : ", failed: ", decoded ? "" : decoded.error().c_str());
    std::fflush(stdout);
    ::_exit(decoded ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int limits(const std::vector<fs::path>& files) {
  for (const fs::path& path : files) {
    auto file = open_regular_file(path);
    if (!file) return 1;
    auto claim = check_heif_claims(*file, "HEIC/HEIF");
    if (!claim) {
      std::printf("%s: refused: %s\n", path.filename().c_str(), claim.error().c_str());
      continue;
    }
    HeifChildLimits generous = heif_child_limits(claim->held_bytes, file->size(), claim->items);
    generous.memory_bytes += std::uint64_t{1} << 30;
    generous.cpu_seconds = 600;
    generous.wall = std::chrono::seconds(120);
    std::printf("%s: %llu x %llu, claim %.1f MiB, file %.1f MiB\n", path.filename().c_str(),
                static_cast<unsigned long long>(claim->width),
                static_cast<unsigned long long>(claim->height), claim->held_bytes / 1048576.0,
                file->size() / 1048576.0);
    if (measure_in_child(path, generous) != 0) continue;
    // The smallest limit it decodes within, to a MiB.
    const std::uint64_t base = claim->held_bytes + file->size();
    std::uint64_t lo = 0, hi = std::uint64_t{1} << 30;  // slack beyond base
    while (hi - lo > (std::uint64_t{1} << 20)) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      HeifChildLimits l = generous;
      l.memory_bytes = base + mid;
      const bool ok = decode_heif_in_child(*file, "HEIC/HEIF", claim->primary, l, {}).has_value();
      (ok ? hi : lo) = mid;
    }
    std::printf("  decodes within claim + file + %.0f MiB (the slack allowed: %.0f MiB)\n",
                hi / 1048576.0, kHeifWorkerSlackBytes / 1048576.0);
    std::printf("figure: HEIF worker slack needed, %s: %.0f MiB of %.0f\n", path.filename().c_str(),
                hi / 1048576.0, kHeifWorkerSlackBytes / 1048576.0);
  }
  print_load();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: heif_child_bench cost|limits FILE... [--runs N]\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::vector<fs::path> files;
  int runs = 5;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      files.emplace_back(a);
    }
  }
  if (mode == "cost") return cost(files, runs);
  if (mode == "limits") return limits(files);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
