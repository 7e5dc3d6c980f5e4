// Times the watermark export of full-size winners against the bare work
// the same photos need anyway, per photo, as medians over several runs:
//   bare     read the file, TurboJPEG decode to RGB, TurboJPEG encode at
//            quality 92 with 4:4:4 chroma (the yardstick)
//   export   that photo's share of export_watermarked over all photos:
//            display decode, EXIF, frame, encode, write under a free name
//   ratio    export / bare; the goal is at most 2.5
// A photo tagged as turned (IMG_0000 of the benchmark's data, orientation 6)
// is turned upright by the export's display decode and not by the bare path,
// so its ratio carries one more full-size pass and buffer than the others.
// and the export's photos per second and the process's peak memory.
//
//   watermark_bench <photo folder> [--runs N] [--template ID] [--logos ROOT]
// ROOT holds assets/logos; the current folder by default (run it from the checkout).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include "backend/platform/file_safety.h"
#include "backend/watermark/export_job.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using vorpix::bench::Clock;
using vorpix::bench::median;
using vorpix::bench::ms_since;

namespace {

// The bare decode and q92 4:4:4 encode of one photo; false when it fails.
bool bare_round_trip(const fs::path& photo) {
  auto bytes = vorpix::read_file_bytes(photo);
  if (!bytes) return false;
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes->data());
  bool ok = tjDecompressHeader3(d, src, bytes->size(), &w, &h, &ss, &cs) == 0;
  std::vector<unsigned char> rgb(ok ? static_cast<std::size_t>(w) * h * 3 : 0);
  ok = ok && tjDecompress2(d, src, bytes->size(), rgb.data(), w, w * 3, h, TJPF_RGB, 0) == 0;
  tjDestroy(d);
  if (!ok) return false;
  tjhandle c = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  ok = tjCompress2(c, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_444, 92, 0) == 0;
  tjFree(out);
  tjDestroy(c);
  return ok;
}

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <photo folder> [--runs N] [--template ID] [--logos ROOT]\n",
                 argv[0]);
    return 2;
  }
  int runs = 3;
  std::string template_id = "A";
  fs::path logos = fs::current_path();  // the checkout: assets/logos/default.png
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--template") == 0) template_id = argv[i + 1];
    if (std::strcmp(argv[i], "--logos") == 0) logos = argv[i + 1];
  }
  std::vector<fs::path> photos;
  for (const auto& e : fs::directory_iterator(argv[1])) {
    if (e.path().extension() == ".jpg") photos.push_back(e.path());
  }
  std::sort(photos.begin(), photos.end());
  if (photos.empty()) {
    std::fprintf(stderr, "no .jpg photos in %s\n", argv[1]);
    return 2;
  }
  const fs::path out = fs::temp_directory_path() / ("watermark_bench_" + std::to_string(getpid()));

  // Each run is one export of every photo, timed photo by photo through its
  // progress report, then the bare round trip of each photo, so that both
  // see the same load. The export's peak memory is above the bare one's.
  std::vector<std::vector<double>> export_ms(photos.size()), bare_ms(photos.size());
  double export_total_ms = 0;
  std::vector<std::string> winners;
  for (const auto& p : photos) winners.push_back(p.string());
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(out);
    auto last = Clock::now();
    const auto t0 = last;
    auto summary = vorpix::export_watermarked(
        logos, winners, out, vorpix::WatermarkConfig{template_id, 0},
        [&](std::uint64_t done, std::uint64_t, std::string) {
          export_ms[done - 1].push_back(ms_since(last));
          last = Clock::now();
        },
        [] { return false; });
    export_total_ms += ms_since(t0);
    if (!summary || summary->ok != photos.size()) {
      std::fprintf(stderr, "export failed: %s\n",
                   summary ? "some photos were not written" : summary.error().c_str());
      return 1;
    }
    for (std::size_t i = 0; i < photos.size(); ++i) {
      const auto b0 = Clock::now();
      if (!bare_round_trip(photos[i])) {
        std::fprintf(stderr, "bare round trip of %s failed\n", photos[i].c_str());
        return 1;
      }
      bare_ms[i].push_back(ms_since(b0));
    }
  }
  fs::remove_all(out);
  const long peak_mb = peak_rss_mb();

  std::printf("template %s, %d runs, medians in ms\n", template_id.c_str(), runs);
  std::printf("%-14s %10s %10s %7s\n", "photo", "bare", "export", "ratio");
  double worst = 0;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const double b = median(bare_ms[i]), e = median(export_ms[i]);
    worst = std::max(worst, e / b);
    std::printf("%-14s %10.1f %10.1f %7.2f\n", photos[i].filename().c_str(), b, e, e / b);
  }
  const double per_second = 1000.0 * static_cast<double>(photos.size()) * runs / export_total_ms;
  std::printf(
      "figure: watermark export (%s) / bare decode + q92 4:4:4 encode, worst photo: %.2f "
      "(median of %d; goal at most 2.5) %s\n",
      template_id.c_str(), worst, runs, worst <= 2.5 ? "met" : "NOT met");
  std::printf("figure: watermark export (%s): %.2f photos/s, peak memory %ld MiB (no goal)\n",
              template_id.c_str(), per_second, peak_mb);
  return 0;
}
