// vorpix-heif-worker: the one program that hands a photo to libheif. The
// backend starts it for each HEIF decode or Exif read (see
// worker_protocol.h), with limits set from what the check in front of it
// found the file to claim: libheif 1.15 sizes its rasters and reads its
// items from the file's own records, so a hostile file can have it allocate
// gigabytes or spin for minutes, and only the operating system can hold it
// to less. Past its memory limit an allocation fails and the worker says
// so; past its processor time the kernel ends it; either way the backend
// refuses that one photo and goes on.
//
// It is kept small and built without sanitizers: an AddressSanitizer
// process maps terabytes of shadow memory, which no memory limit admits.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <libheif/heif.h>

#include "backend/imaging/heif_items.h"
#include "backend/imaging/heif_worker/heif_here.h"
#include "backend/imaging/heif_worker/worker_protocol.h"

namespace {

using namespace vorpix::heif_worker;

// Thread stacks of a known size, whatever the stack limit we were started
// with: they count against the memory limit, and the slack allowed for them
// is measured with this size. libheif and its decoders keep little on their
// stacks (they run on musl's 128 KiB).
constexpr std::size_t kThreadStackBytes = std::size_t{2} << 20;
// The decode's threads at once: libheif's tile threads (kHeifTileThreads)
// and a thread of libde265's for each of them.
constexpr int kDecodeThreads = 2 * vorpix::imaging_internal::kHeifTileThreads;

bool parse_u64(std::string_view text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t wrote = ::write(fd, p, n);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    p += wrote;
    n -= static_cast<std::size_t>(wrote);
  }
  return true;
}

bool pwrite_all(int fd, const std::uint8_t* data, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t wrote = ::pwrite(fd, data, n, at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    at += wrote;
    n -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// One report per run: the first thread to get here writes it (an
// allocation failing on a decoding thread may race the main thread).
std::atomic<bool> reported{false};

void report(Outcome outcome, std::uint32_t width, std::uint32_t height, std::uint64_t bytes,
            std::string_view text) {
  if (reported.exchange(true)) return;
  if (text.size() > kMaxReportText) text = text.substr(0, kMaxReportText);
  Report head;
  head.magic = kReportMagic;
  head.outcome = static_cast<std::uint32_t>(outcome);
  head.width = width;
  head.height = height;
  head.bytes = bytes;
  head.text_bytes = static_cast<std::uint32_t>(text.size());
  // The backend reads the report once we are gone; nothing to do if it
  // cannot be written (the backend then says we gave no answer).
  if (write_all(kReportFd, &head, sizeof head)) write_all(kReportFd, text.data(), text.size());
}

// Called where an allocation failed: nothing here allocates.
[[noreturn]] void out_of_memory() {
  report(Outcome::out_of_memory, 0, 0, 0, {});
  ::_exit(kExitOutOfMemory);
}

// An exception nobody caught: libheif lets the failure to start a thread
// (its stack passes the memory limit) or an allocation escape from a
// decoding thread. Those are the memory limit; anything else a crash.
[[noreturn]] void on_terminate() {
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      out_of_memory();
    } catch (const std::system_error& error) {
      if (error.code() == std::errc::resource_unavailable_try_again ||
          error.code() == std::errc::not_enough_memory)
        out_of_memory();
    } catch (...) {
    }
  }
  std::abort();
}

void limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit now{};
  if (::getrlimit(resource, &now) != 0) return;
  // A limit we were started with stands where it is lower: it can only be
  // lowered here.
  rlimit wanted{std::min(soft, now.rlim_max), std::min(hard, now.rlim_max)};
  ::setrlimit(resource, &wanted);
}

// Starts and ends the decode's threads once, before the memory limit is
// set: their stacks stay in the C library's cache and are taken again by the
// decode's threads, so that starting one never fails at the memory limit
// (libde265 would then wait for ever for a thread that does not exist).
void keep_thread_stacks() {
  std::mutex m;
  std::condition_variable all_there;
  int started = 0;
  std::vector<std::thread> threads;
  try {
    for (int i = 0; i < kDecodeThreads; ++i) {
      threads.emplace_back([&] {
        std::unique_lock lock(m);
        if (++started == kDecodeThreads) all_there.notify_all();
        all_there.wait(lock, [&] { return started == kDecodeThreads; });
      });
    }
  } catch (const std::system_error&) {
    // Fewer threads to spare than that: those there end at once.
    std::lock_guard lock(m);
    started = kDecodeThreads;
    all_there.notify_all();
  }
  for (std::thread& t : threads) t.join();
}

// Whether the photo is an AV1 image file, as its brands say (AV1 images
// carry "avif" among them). dav1d, libheif's AV1 decoder, runs a thread for
// each processor it may use, and holds pictures for as many frames in
// flight as their square root: for a still picture that is memory in
// proportion to its size which the claim does not count. On one processor
// it holds one.
bool is_av1_file(int fd) {
  std::uint8_t head[4096];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n <= 0) return false;
  const int len = static_cast<int>(n);
  const heif_brand2 main = heif_read_main_brand(head, len);
  return main == heif_fourcc_to_brand("avif") || main == heif_fourcc_to_brand("avis") ||
         heif_has_compatible_brand(head, len, "avif") == 1;
}

// Keeps this process, and the threads it starts, on the processor it runs
// on now.
void stay_on_one_processor() {
  const int cpu = ::sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ::sched_setaffinity(0, sizeof one, &one);
}

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int decode(std::string_view label, std::uint32_t primary) {
  std::uint64_t written = 0;
  std::uint32_t width = 0, height = 0;
  auto decoded = vorpix::imaging_internal::decode_heif_here(
      kPhotoFd, label, primary,
      [&](std::uint32_t w, std::uint32_t h, const std::uint8_t* rows,
          std::size_t stride) -> std::expected<void, std::string> {
        const std::size_t row = std::size_t{w} * 3;
        for (std::size_t y = 0; y < h; ++y) {
          if (!pwrite_all(kOutputFd, rows + y * stride, row, static_cast<off_t>(y * row))) {
            return std::unexpected(std::string("复制 ") + std::string(label) +
                                   " 像素失败: " + std::strerror(errno));
          }
        }
        width = w;
        height = h;
        written = std::uint64_t{row} * h;
        return {};
      });
  if (!decoded) {
    report(Outcome::failed, 0, 0, 0, decoded.error());
    return 0;
  }
  report(Outcome::image, width, height, written, {});
  return 0;
}

int read_exif(std::uint64_t max_bytes) {
  auto block = vorpix::imaging_internal::read_heif_exif_here(kPhotoFd, max_bytes);
  if (!block) {
    report(Outcome::failed, 0, 0, 0, block.error());
  } else if (!*block) {
    report(Outcome::no_exif, 0, 0, 0, {});
  } else {
    const std::string& bytes = **block;
    if (!pwrite_all(kOutputFd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                    0)) {
      report(Outcome::failed, 0, 0, 0,
             std::string("writing the Exif block: ") + std::strerror(errno));
    } else {
      report(Outcome::exif_block, 0, 0, bytes.size(), {});
    }
  }
  return 0;
}

int run(int argc, char** argv) {
  if (argc != kArgCount) return kExitUsage;
  const std::string_view mode = argv[1], label = argv[2];
  std::uint64_t primary = 0, parent = 0, data_bytes = 0, cpu_seconds = 0, output_bytes = 0;
  if ((mode != kDecodeMode && mode != kExifMode) || !parse_u64(argv[3], primary) ||
      primary > UINT32_MAX || !parse_u64(argv[4], parent) || !parse_u64(argv[5], data_bytes) ||
      !parse_u64(argv[6], cpu_seconds) || cpu_seconds == 0 || !parse_u64(argv[7], output_bytes)) {
    return kExitUsage;
  }
  if (!is_open(kPhotoFd) || !is_open(kReportFd) || !is_open(kOutputFd)) return kExitUsage;

  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) == 0) {
    ::pthread_attr_setstacksize(&attr, kThreadStackBytes);
    ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
  }
  keep_thread_stacks();

  // The limits come first, before libheif sees a byte of the photo. The
  // memory limit is on the data segment and private writable mappings,
  // which is what the decode's rasters and buffers take: a limit on the
  // address space would count libheif's code and its codecs' (and the
  // arenas malloc reserves but does not use) too.
  limit(RLIMIT_CORE, 0, 0);
  limit(RLIMIT_DATA, data_bytes, data_bytes);
  // The soft limit ends the worker with SIGXCPU, the hard one a second
  // later with SIGKILL should it survive that.
  limit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 1);
  limit(RLIMIT_FSIZE, output_bytes, output_bytes);
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  // Ended with the backend, and not started at all if it is already gone.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (static_cast<std::uint64_t>(::getppid()) != parent) return kExitNoParent;
  // Output past RLIMIT_FSIZE fails its write instead of ending us unheard.
  ::signal(SIGXFSZ, SIG_IGN);

  // A worker lives for one photo, and every page it touches is a fresh one
  // the kernel must fault in and clear: blocks freed by one tile are kept
  // for the next instead of going back to the system (which halves the
  // faults of a phone's photo). Two arenas for the decoding threads.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_ARENA_MAX, 2);
  std::set_new_handler(out_of_memory);
  std::set_terminate(on_terminate);

  try {
    if (mode == kDecodeMode) {
      if (is_av1_file(kPhotoFd)) stay_on_one_processor();
      return decode(label, static_cast<std::uint32_t>(primary));
    }
    return read_exif(output_bytes);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (const std::exception& e) {
    report(Outcome::failed, 0, 0, 0, e.what());
  } catch (...) {
    report(Outcome::failed, 0, 0, 0, "an unknown exception");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  // Nothing of ours needs tearing down, and the codecs' static destructors
  // only cost time.
  ::_exit(status);
}
