// Runs one case of a benchmark in a forked child, so that the peak memory the
// child reads of itself is that case's alone; the result comes back through a
// pipe. A child that dies (out of memory, say) answers a default result.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorpix::bench {

// The peak resident size of this process so far, in KiB.
inline long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A size field of /proc/self/status ("VmRSS", "VmHWM"), in bytes; 0 when
// the kernel does not give it.
inline std::uint64_t status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':')
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

// VmHWM starts again from the resident set.
inline void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

template <class Result, class Work>
Result in_child(Work&& work) {
  static_assert(std::is_trivially_copyable_v<Result>, "the result crosses a pipe as bytes");
  std::fflush(stdout);  // or the child prints what the parent buffered
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Result r = work();
    const ssize_t w = write(fds[1], &r, sizeof r);
    _exit(w == sizeof r ? 0 : 1);
  }
  close(fds[1]);
  Result r;
  if (pid < 0 || read(fds[0], &r, sizeof r) != sizeof r) r = {};
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace vorpix::bench
