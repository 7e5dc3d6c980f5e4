#include "support/pipe_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace vorpix::testing {

void release_pipe_readers(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_fifo(ec)) continue;
    // Without a reader the open fails with ENXIO; with one it succeeds and
    // wakes it.
    const int fd = ::open(it->path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace vorpix::testing
