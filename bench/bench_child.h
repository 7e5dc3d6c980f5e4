// Runs one case of a benchmark in a forked child, so that the peak memory the
// child reads of itself is that case's alone; the result comes back through a
// pipe. A child that dies (out of memory, say) answers a default result.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <type_traits>

namespace vorpix::bench {

// The peak resident size of this process so far, in KiB.
inline long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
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
