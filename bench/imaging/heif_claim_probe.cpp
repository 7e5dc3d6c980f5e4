// What the decode of a HEIF file holds beside what the HEIF check claims for
// it: for each file, in a child of its own, the claim (check_heif_claims'
// held bytes), then the decode as the HEIF worker makes it (libheif in this
// process, decode_heif_here) with the heap's peak above its level before the
// decode (every malloc of this process counted, libheif's and the decoders'
// too) and the resident set's peak above its level before (VmHWM), and the
// time.
//
//   heif_claim_probe FILE...
//
// One line per file: name, claim MiB, heap peak MiB, resident peak MiB,
// claim / heap peak, seconds and seconds of the processor (every thread's),
// and the decode's answer.
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/imaging/heif_items.h"
#include "backend/imaging/heif_worker/heif_here.h"
#include "backend/platform/regular_file.h"
#include "bench_child.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

using vorpix::bench::reset_peak;
using vorpix::bench::status_bytes;

namespace {

// Live heap bytes and their highest level since the last reset; the sizes
// are malloc's usable sizes, so a block is counted as what it takes.
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> high{0};

void count_in(void* p) {
  if (p == nullptr) return;
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = live.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t seen = high.load(std::memory_order_relaxed);
  while (now > seen && !high.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
void count_out(void* p) {
  if (p != nullptr)
    live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

constexpr double kMiB = 1024.0 * 1024.0;

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void probe(const char* path) {
  const std::string name = std::filesystem::path(path).filename().string();
  auto file = vorpix::open_regular_file(path);
  if (!file) {
    std::printf("%-34s %s\n", name.c_str(), file.error().text.c_str());
    return;
  }
  auto claim = vorpix::imaging_internal::check_heif_claims(*file, "HEIC/HEIF");
  reset_peak();
  const std::uint64_t rss_before = status_bytes("VmRSS");
  const std::int64_t heap_before = live.load();
  high.store(heap_before);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  auto image =
      claim ? vorpix::imaging_internal::decode_heif_here(file->fd(), "HEIC/HEIF", claim->primary)
            : std::expected<vorpix::DecodedImage, std::string>(std::unexpected(claim.error()));
  const double cpu = cpu_seconds() - cpu_start;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double heap = static_cast<double>(high.load() - heap_before) / kMiB;
  const double rss = static_cast<double>(status_bytes("VmHWM") - rss_before) / kMiB;
  const double claimed = claim ? static_cast<double>(claim->held_bytes) / kMiB : 0.0;
  std::printf(
      "%-34s claim %8.1f MiB  heap %8.1f MiB  rss %8.1f MiB  claim/heap %5.2f  %6.2f s  %6.2f s "
      "cpu  %s\n",
      name.c_str(), claimed, heap, rss, heap > 0 ? claimed / heap : 0.0, seconds, cpu,
      image ? (std::to_string(image->width) + "x" + std::to_string(image->height)).c_str()
            : image.error().c_str());
  if (!claim) std::printf("%-34s refused by the check: %s\n", "", claim.error().c_str());
  std::fflush(stdout);
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  count_in(p);
  return p;
}
void* calloc(std::size_t n, std::size_t size) {
  void* p = __libc_calloc(n, size);
  count_in(p);
  return p;
}
void* realloc(void* old, std::size_t n) {
  count_out(old);
  void* p = __libc_realloc(old, n);
  count_in(p != nullptr ? p : (n == 0 ? nullptr : old));
  return p;
}
void free(void* p) {
  count_out(p);
  __libc_free(p);
}
void* memalign(std::size_t align, std::size_t n) {
  void* p = __libc_memalign(align, n);
  count_in(p);
  return p;
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  return memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  void* p = memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: heif_claim_probe FILE...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    // Each file in a fresh child: no pool or cache of an earlier decode is
    // counted for it or hides its cost.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      probe(argv[i]);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::printf("%-34s the probe's child ended abnormally\n",
                  std::filesystem::path(argv[i]).filename().c_str());
  }
  return 0;
}
