#include "backend/model_components/install_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "backend/platform/file_safety.h"

namespace vorpix {

namespace {

std::filesystem::path lock_file(const std::filesystem::path& root, std::string_view id) {
  return root / ("." + std::string(id) + ".lock");
}

// The whole file, exclusively.
struct flock whole_file_lock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

}  // namespace

std::expected<std::optional<InstallLock>, std::string> InstallLock::try_take(
    const std::filesystem::path& root, std::string_view id) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  // Every try opens the file anew: these locks belong to one open file, so
  // two tries in one process exclude each other as two processes do. Unlike
  // flock, they can be tested without being taken (held()).
  const int fd =
      ::open(lock_file(root, id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct flock lock = whole_file_lock();
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EAGAIN || err == EACCES) return std::optional<InstallLock>{};
    return std::unexpected(os_error_text(err));
  }
  return std::optional<InstallLock>(InstallLock(fd));
}

std::expected<bool, std::string> InstallLock::held(const std::filesystem::path& root,
                                                   std::string_view id) {
  const int fd = ::open(lock_file(root, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_error_text(errno));
  }
  struct flock lock = whole_file_lock();
  const int rc = ::fcntl(fd, F_OFD_GETLK, &lock);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(os_error_text(err));
  return lock.l_type != F_UNLCK;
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
