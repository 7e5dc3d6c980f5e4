#include "backend/platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/file_safety.h"
#include "text/path_text.h"

namespace vorpix {
namespace {

// How long the opens of one request wait for other programs to give up their
// leases. The first open has already asked the holder to let go: a program on
// this machine that honours the ask does so within milliseconds, a file
// server's client across the network within a round trip or two. The kernel
// itself would wait 45 seconds (/proc/sys/fs/lease-break-time) for a holder
// that does not answer; that is far too long for a step taken under the
// session's lock or for a thumbnail request holding a server worker, so a
// file still held after this is reported as in use, and a later try (a
// group reopened, a new analysis) opens it once the holder has let go. The
// wait is the request's, not each file's: a group of 32 leased photos would
// otherwise hold the lock for 8 seconds.
constexpr auto kLeaseWait = std::chrono::milliseconds(250);
constexpr auto kLeaseRetryPause = std::chrono::milliseconds(5);

std::unexpected<OpenFileError> refused(const struct stat& st, const std::filesystem::path& path) {
  if (S_ISDIR(st.st_mode)) return std::unexpected(OpenFileError{EISDIR, os_error_text(EISDIR)});
  return std::unexpected(OpenFileError{0, path_text(path) + " is not a regular file"});
}

std::unexpected<OpenFileError> failed(int errnum) {
  return std::unexpected(OpenFileError{errnum, os_error_text(errnum)});
}

std::unexpected<OpenFileError> in_use(const std::filesystem::path& path) {
  return std::unexpected(OpenFileError{
      EWOULDBLOCK,
      path_text(path) + " is in use by another program (it holds a lease on the file)"});
}

}  // namespace

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), status_(other.status_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    status_ = other.status_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RegularFile::fd_path() const {
  return fmt::format("/proc/self/fd/{}", fd_);
}

int RegularFile::release() {
  return std::exchange(fd_, -1);
}

LeaseWait::Clock::time_point LeaseWait::deadline(Clock::time_point now) {
  if (!deadline_) deadline_ = now + kLeaseWait;
  return *deadline_;
}

std::expected<RegularFile, OpenFileError> open_regular_file(const std::filesystem::path& path,
                                                            LinkPolicy links) {
  LeaseWait own_wait;
  return open_regular_file(path, links, own_wait);
}

std::expected<RegularFile, OpenFileError> open_regular_file(const std::filesystem::path& path,
                                                            LinkPolicy links,
                                                            LeaseWait& lease_wait) {
  // O_NONBLOCK: a pipe opens at once instead of waiting for a writer (and is
  // refused just below); O_NOCTTY: a terminal never becomes ours.
  const int flags =
      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == LinkPolicy::refuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  // EWOULDBLOCK: another program holds a lease on the file (a file server
  // sharing the folder, a sync tool) and has just been asked to give it up.
  // The open is tried again until the request's wait ends, never blocking,
  // and the file is then reported as in use rather than waited for.
  if (fd < 0 && errno == EWOULDBLOCK) {
    const auto lease_deadline = lease_wait.deadline(LeaseWait::Clock::now());
    while (fd < 0 && errno == EWOULDBLOCK) {
      if (LeaseWait::Clock::now() >= lease_deadline) return in_use(path);
      std::this_thread::sleep_for(kLeaseRetryPause);
      fd = ::open(path.c_str(), flags);
    }
  }
  if (fd < 0) return failed(errno);
  RegularFile file(fd, {});
  if (::fstat(fd, &file.status_) != 0) return failed(errno);
  if (!S_ISREG(file.status_.st_mode)) return refused(file.status_, path);
  // Reads of a regular file never wait on a writer; blocking mode is what the
  // readers (and the libraries the descriptor is handed to) expect.
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags >= 0) ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
  return file;
}

template <class Bytes>
std::expected<Bytes, std::string> read_to_end(const RegularFile& file) {
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(file.size()));
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.fd(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

template std::expected<std::string, std::string> read_to_end(const RegularFile&);
template std::expected<std::vector<std::uint8_t>, std::string> read_to_end(const RegularFile&);

}  // namespace vorpix
