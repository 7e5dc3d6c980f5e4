#include "backend/platform/work_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/file_safety.h"
#include "backend/platform/regular_file.h"
#include "text/path_text.h"

namespace vorpix {
namespace {

std::unexpected<WorkFileReadError> refusal(WorkFileFault fault, std::string text,
                                           std::uint64_t bytes_read = 0) {
  return std::unexpected(WorkFileReadError{fault, std::move(text), bytes_read});
}

// Whether the file has a hole before its end. A hole reads as NUL bytes,
// which no JSON or log text of ours holds, so such a file is broken whatever
// else it holds; and a sparse file costs its maker nothing, so it is the
// cheap way to claim a size no folder could need. SEEK_HOLE rather than the
// allocated block count: compressing file systems allocate fewer blocks than
// a well-formed text's size, and that is no fault of the file.
bool has_hole(int fd, std::uint64_t size) {
  if (size == 0) return false;
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  // A file system that cannot tell holes answers the end of the file (or
  // refuses the call); the NUL check while reading stands in for it then.
  const bool inside = hole >= 0 && static_cast<std::uint64_t>(hole) < size;
  ::lseek(fd, 0, SEEK_SET);
  return inside;
}

}  // namespace

std::expected<std::string, WorkFileReadError> read_work_file(const std::filesystem::path& path,
                                                             WorkFileLimit limit,
                                                             const std::function<bool()>& stop) {
  const std::uint64_t max_bytes = limit.max_bytes;
  auto file = open_regular_file(path);
  if (!file) return refusal(WorkFileFault::unreadable, std::move(file.error().text));
  const std::uint64_t size = file->size();
  if (size > max_bytes) {
    return refusal(WorkFileFault::too_large, fmt::format("{} holds {} bytes, more than {}",
                                                         path_text(path), size, max_bytes));
  }
  if (limit.refuse_holes && has_hole(file->fd(), size)) {
    return refusal(WorkFileFault::sparse, fmt::format("{} has holes", path_text(path)));
  }

  std::string text;
  text.reserve(static_cast<std::size_t>(size));
  std::uint64_t have = 0;
  for (bool first = true;; first = false) {
    if (!first && stop && stop()) {
      return refusal(WorkFileFault::stopped, fmt::format("read of {} stopped", path_text(path)),
                     have);
    }
    // One byte past the limit is enough to tell a file that grew beyond it
    // since it was opened; room is never taken for more than that.
    const std::uint64_t left = max_bytes - have;
    const std::size_t room =
        left >= kWorkFileChunkBytes ? kWorkFileChunkBytes : static_cast<std::size_t>(left + 1);
    const std::size_t want = static_cast<std::size_t>(have) + room;
    if (want > text.capacity()) {
      const std::uint64_t grown = std::max<std::uint64_t>(text.capacity() * 2, want);
      text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(grown, max_bytes + 1)));
    }
    text.resize(want);
    ssize_t got = 0;
    do {
      got = ::read(file->fd(), text.data() + have, room);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return refusal(WorkFileFault::unreadable, os_error_text(errno), have);
    if (got == 0) break;
    if (limit.refuse_holes &&
        std::memchr(text.data() + have, '\0', static_cast<std::size_t>(got)) != nullptr) {
      return refusal(WorkFileFault::sparse, fmt::format("{} holds a NUL byte", path_text(path)),
                     have + static_cast<std::uint64_t>(got));
    }
    have += static_cast<std::uint64_t>(got);
    if (have > max_bytes) {
      return refusal(WorkFileFault::too_large,
                     fmt::format("{} grew past {} bytes", path_text(path), max_bytes), have);
    }
  }
  text.resize(static_cast<std::size_t>(have));
  return text;
}

}  // namespace vorpix
