/*
 * Answers the kernel's permission events for one marked file on a thread of its own. That thread
 * parks the first event's descriptor in waiting_, and release() takes it out and allows it from
 * the caller's thread. Both work under mutex_, so a release() that comes before the first read
 * leaves nothing held.
 */
#include "support/held_read.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vorpix::testing {

HeldRead::HeldRead(const std::filesystem::path& file) {
  fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
  if (fan_ < 0) {
    refusal_ = std::string("fanotify_init: ") + std::strerror(errno);
    return;
  }
  if (::fanotify_mark(fan_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
    refusal_ = "fanotify_mark " + file.string() + ": " + std::strerror(errno);
    ::close(fan_);
    // Tells the destructor that there is no thread to join.
    fan_ = -1;
    return;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { answer_events(); });
}

HeldRead::~HeldRead() {
  if (fan_ < 0) return;
  release();
  // poll() has no timeout, so without this write join() would wait forever on an idle file.
  const std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(wake_);
  // Closing the group lets any read it still holds go on.
  ::close(fan_);
}

void HeldRead::allow(int event_fd) {
  const fanotify_response response{event_fd, FAN_ALLOW};
  (void)::write(fan_, &response, sizeof response);
  ::close(event_fd);
}

void HeldRead::answer_events() {
  alignas(fanotify_event_metadata) std::array<char, 4096> buffer{};
  for (;;) {
    std::array<pollfd, 2> fds{{{fan_, POLLIN, 0}, {wake_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fan_, buffer.data(), buffer.size());
    if (n <= 0) continue;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer.data());
    for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->fd < 0) continue;
      // Only the first read is held: the test may read the file itself.
      const bool hold = ++reads_ == 1;
      // Checked and parked under one lock: a release() in between would find waiting_ still -1 and
      // leave this read held.
      std::unique_lock lock(mutex_);
      if (released_ || !hold) {
        lock.unlock();
        allow(event->fd);
      } else {
        waiting_ = event->fd;
        changed_.notify_all();
      }
    }
  }
}

bool HeldRead::wait_until_reading(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return waiting_ >= 0 || released_; }) && waiting_ >= 0;
}

void HeldRead::release() {
  int go = -1;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    // A second release(), such as the destructor's, finds -1 here and does not answer or close the
    // descriptor twice.
    std::swap(go, waiting_);
  }
  if (go >= 0) allow(go);
}

}  // namespace vorpix::testing
