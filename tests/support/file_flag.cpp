/*
 * Changes one inode flag by reading the whole flag word, editing it and writing it back, once on
 * construction and again on destruction if the first time succeeded.
 */
#include "support/file_flag.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorpix::testing {

FileFlag::FileFlag(const std::filesystem::path& file, int flag) : file_(file), flag_(flag) {
  error_ = change(true);
}

FileFlag::~FileFlag() {
  if (error_ == 0) (void)change(false);
}

std::string FileFlag::refusal() const {
  return "the file system of " + file_.string() + " refuses the flag: " + std::strerror(error_);
}

int FileFlag::change(bool on) const {
  // Read-only, because an immutable file cannot be opened for writing, not even to clear the flag.
  const int fd = ::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  int err = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    err = errno;
  } else {
    flags = on ? (flags | flag_) : (flags & ~flag_);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
  }
  ::close(fd);
  return err;
}

}  // namespace vorpix::testing
