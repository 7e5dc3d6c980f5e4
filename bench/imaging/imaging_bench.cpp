// Times, per photo and as medians over several runs:
//   decode      the bare TurboJPEG decode of the file (read included)
//   ours        decode_image of the same file
//   orient+fit  apply_exif_orientation(resize to 2048) of that decoded image:
//               what orientation and the resampler add; ratio = / decode
//   thumb       a cold /api/image thumbnail (w=1600): display decode, fit,
//               JPEG encode, cache write (the cache is removed before each run)
//   vips        vipsthumbnail -s 1600 on the same file, as a process
//
//   imaging_bench <photo folder> [--runs N] [--threads N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <turbojpeg.h>

#include "backend/imaging/decode.h"
#include "backend/imaging/orientation.h"
#include "backend/imaging/resample.h"
#include "backend/imaging/thumbnail.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using vorpix::bench::Clock;
using vorpix::bench::median;
using vorpix::bench::ms_since;

namespace {

// Returns an empty string when the file cannot be opened; TurboJPEG then rejects the empty input
// at the header, so turbo_decode reports the failure.
std::string read_file(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return {};
  std::string s;
  // Reads go in blocks of 65536 bytes: a 150000-byte file arrives as 65536, 65536 and 18928, and
  // the next read returns 0 and ends the loop.
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// The bare library decode, the yardstick of the other figures.
bool turbo_decode(const fs::path& p) {
  const std::string bytes = read_file(p);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  bool ok = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()),
                                bytes.size(), &w, &h, &ss, &cs) == 0;
  // The cast comes first so that the product is computed in size_t, not int. A 6000 x 4000 photo
  // needs 72000000 bytes.
  std::vector<unsigned char> out(static_cast<std::size_t>(w) * h * 3);
  // The row pitch w * 3 means rows without padding, which is what the buffer size assumes. A
  // failed header skips this call, yet the handle is still destroyed below.
  ok = ok && tjDecompress2(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                           out.data(), w, w * 3, h, TJPF_RGB, 0) == 0;
  tjDestroy(tj);
  return ok;
}

// Runs a program found through PATH and waits for it. Returns its exit code, 127 if it could not
// be started, or 128 if a signal ended it.
int run(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // execvp wants a null-terminated array of mutable pointers; these borrow the strings of argv,
    // which live until the exec replaces the child.
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

// Returns 2 for bad usage or a folder without photos, 1 as soon as a timed step fails, and 0
// otherwise.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <photo folder> [--runs N] [--threads N]\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  int runs = 5;
  int threads = 0;
  // Options are read in name and value pairs, so a last name without a value is ignored. At least
  // one run is kept so that the medians have a sample.
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--threads") threads = std::atoi(argv[i + 1]);
  }
  // The cap holds only while this object lives, so it is declared outside the if and lasts until
  // main returns.
  std::unique_ptr<tbb::global_control> limit;
  if (threads > 0)
    limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                  threads);

  std::vector<fs::path> photos;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".jpg") photos.push_back(e.path());
  // Directory order is unspecified; sorting keeps the rows comparable between invocations.
  std::sort(photos.begin(), photos.end());
  if (photos.empty()) {
    std::fprintf(stderr, "no .jpg files in %s (run make_bench_photos.sh)\n", folder.c_str());
    return 2;
  }
  const fs::path scratch = fs::temp_directory_path() / "vorpix-imaging-bench";
  fs::create_directories(scratch);

  std::printf("threads=%s runs=%d\n", threads > 0 ? std::to_string(threads).c_str() : "all", runs);
  std::printf("%-14s %10s %10s %10s %8s %10s %10s %8s\n", "photo", "decode", "ours", "orient+fit",
              "ratio", "thumb", "vips", "ratio");
  double sum_decode = 0, sum_ours = 0, sum_fit = 0, sum_thumb = 0, sum_vips = 0;
  for (const auto& p : photos) {
    std::vector<double> dec, ours, fit, thumb, vips;
    std::uint32_t ow = 0, oh = 0;
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      if (!turbo_decode(p)) return 1;
      dec.push_back(ms_since(t0));

      t0 = Clock::now();
      auto img = vorpix::decode_image(p);
      if (!img) {
        std::fprintf(stderr, "%s: %s\n", p.c_str(), img.error().c_str());
        return 1;
      }
      ours.push_back(ms_since(t0));
      // The clock restarts here so that the decode is not counted. The image is moved into the
      // call, which is why each run decodes afresh.
      t0 = Clock::now();
      auto fitted = vorpix::apply_exif_orientation(p, std::move(*img), true, 2048);
      fit.push_back(ms_since(t0));
      ow = fitted.width;
      oh = fitted.height;

      std::error_code ec;
      // Done before the clock starts, and the error code keeps a failed removal from throwing.
      // Anything under this name beside the photo is deleted.
      fs::remove_all(p.parent_path() / "_quorvel", ec);
      t0 = Clock::now();
      auto jpeg = vorpix::thumbnail_jpeg(p, p.string(), 1600);
      thumb.push_back(ms_since(t0));
      if (!jpeg) return 1;

      t0 = Clock::now();
      // libvips reads the bracketed suffix as a save option, here the JPEG quality.
      const std::string out = (scratch / "v.jpg").string() + "[Q=75]";
      if (run({"vipsthumbnail", p.string(), "-s", "1600", "-o", out}) != 0) return 1;
      vips.push_back(ms_since(t0));
    }
    const double d = median(dec), o = median(ours), f = median(fit), t = median(thumb),
                 v = median(vips);
    sum_decode += d;
    sum_ours += o;
    sum_fit += f;
    sum_thumb += t;
    sum_vips += v;
    std::printf("%-14s %8.1fms %8.1fms %8.1fms %8.2f %8.1fms %8.1fms %8.2f  -> %ux%u\n",
                p.filename().c_str(), d, o, f, f / d, t, v, t / v, ow, oh);
  }
  std::printf("%-14s %8.1fms %8.1fms %8.1fms %8.2f %8.1fms %8.1fms %8.2f\n", "total", sum_decode,
              sum_ours, sum_fit, sum_fit / sum_decode, sum_thumb, sum_vips, sum_thumb / sum_vips);
  // A ratio of sums, so slow photos weigh more: decodes of 10 and 100 ms with fits of 20 and 50 ms
  // give 70 / 110 = 0.64, not the mean 1.25 of the two ratios.
  const double fit_ratio = sum_fit / sum_decode;
  // A missed goal is only printed; the exit status stays 0.
  std::printf("figure: orientation + fit to 2048 / bare decode: %.2f (goal at most 1.0) %s\n",
              fit_ratio, fit_ratio <= 1.0 ? "met" : "NOT met");
  std::printf("figure: cold thumbnail / vipsthumbnail: %.2f (no goal; for reference)\n",
              sum_thumb / sum_vips);
  std::error_code ec;
  // The photos lie directly in this folder, so one removal clears what the last runs left.
  fs::remove_all(folder / "_quorvel", ec);
  fs::remove_all(scratch, ec);
  return 0;
}
