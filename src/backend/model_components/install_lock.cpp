#include "backend/model_components/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "backend/platform/file_safety.h"

namespace vorpix {

std::expected<std::optional<InstallLock>, std::string> InstallLock::try_take(
    const std::filesystem::path& root, std::string_view id) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  const std::filesystem::path file = root / ("." + std::string(id) + ".lock");
  // Every try opens the file anew: flock locks belong to one open file, so
  // two tries in one process exclude each other as two processes do.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<InstallLock>{};
    return std::unexpected(os_error_text(err));
  }
  return std::optional<InstallLock>(InstallLock(fd));
}

InstallLock::InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the file releases its lock
}

}  // namespace vorpix
