#include "support/file_lease.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace vorpix::testing {

FileLease::FileLease(const std::filesystem::path& file) {
  // The kernel tells the holder of an ask with SIGIO, which would end the
  // test program; asked() looks for the ask instead.
  std::signal(SIGIO, SIG_IGN);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << file << ": " << std::strerror(errno);
    refusal_ = "no file to lease";
    return;
  }
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    fd_ = fd;
    return;
  }
  const int err = errno;
  // EAGAIN: the file is open elsewhere, which a test that made it controls.
  if (err == EAGAIN) ADD_FAILURE() << file << " is open elsewhere; no lease can be taken";
  refusal_ = "the kernel refuses a lease on " + file.string() + ": " + std::strerror(err);
  ::close(fd);
}

FileLease::FileLease(FileLease&& other) noexcept
    : fd_(other.fd_.exchange(-1)), refusal_(std::move(other.refusal_)) {}

FileLease::~FileLease() {
  release();
}

bool FileLease::asked() const {
  const int fd = fd_;
  if (fd < 0) return false;
  // An ask turns the lease into the one the opener leaves room for.
  return ::fcntl(fd, F_GETLEASE) != F_WRLCK;
}

bool FileLease::wait_until_asked(std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!asked()) {
    if (fd_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void FileLease::release() {
  const int fd = fd_.exchange(-1);
  if (fd < 0) return;
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
}

}  // namespace vorpix::testing
