// What a LibRaw development holds against the size its file declares, to
// tell whether the budget's admission by that size bounds it (or whether
// LibRaw, like libheif, must be bounded by the system in a process of its
// own).
//
//   raw_develop_bench FILE...
//
// Per file, in a process of its own: the sensor size LibRaw reads from the
// header (raw_width x raw_height) and the output size, then decode_image()'s
// peak resident memory above what the process held before (VmHWM, reset
// first), in bytes per declared sensor pixel, and its processor time. The
// load average is printed with the figures: they count on an idle machine
// only.
#include <libraw/libraw.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/imaging/decode.h"
#include "bench_child.h"

namespace fs = std::filesystem;

using vorpix::bench::reset_peak;
using vorpix::bench::status_bytes;

namespace {

double cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int measure(const fs::path& path) {
  libraw_data_t* lr = libraw_init(0);
  if (lr == nullptr || libraw_open_file(lr, path.c_str()) != 0) {
    std::printf("%s: LibRaw cannot open it\n", path.filename().c_str());
    return 1;
  }
  const std::uint64_t raw_w = lr->sizes.raw_width, raw_h = lr->sizes.raw_height;
  const std::uint64_t w = lr->sizes.width, h = lr->sizes.height;
  libraw_close(lr);
  const std::uint64_t before = status_bytes("VmRSS");
  reset_peak();
  const double c0 = cpu_s();
  auto image = vorpix::decode_image(path);
  const double cpu = cpu_s() - c0;
  const std::uint64_t peak = status_bytes("VmHWM");
  if (!image) {
    std::printf("%s: %s\n", path.filename().c_str(), image.error().c_str());
    return 1;
  }
  const double held = static_cast<double>(peak > before ? peak - before : 0);
  const double per_pixel = held / static_cast<double>(raw_w * raw_h);
  std::printf(
      "%-16s sensor %llu x %llu, output %llu x %llu: peak +%.0f MiB = %.1f bytes per "
      "declared pixel, %.2f s of processor\n",
      path.filename().c_str(), static_cast<unsigned long long>(raw_w),
      static_cast<unsigned long long>(raw_h), static_cast<unsigned long long>(w),
      static_cast<unsigned long long>(h), held / 1048576.0, per_pixel, cpu);
  std::printf("figure: RAW development, %s: %.1f bytes per declared pixel\n",
              path.filename().c_str(), per_pixel);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int rc = measure(argv[i]);
      std::fflush(stdout);
      ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  double load[3] = {};
  if (getloadavg(load, 3) == 3)
    std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return failed == 0 ? 0 : 1;
}
