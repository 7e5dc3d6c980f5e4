/*
 * Runs a function in a forked child that sees one folder as read-only, and brings its text back
 * through a pipe. The child sets up its namespaces and mounts, then writes one marker byte and its
 * text; the parent reads to the end, reaps the child and turns the marker into a value or an
 * error. Only text returns: changes the function makes to variables stay in the child.
 */
#include "support/read_only_mount.h"

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vorpix::testing {
namespace {

// A pipe may take just part of the text, so the rest is sent in further rounds. Errors other than
// an interrupted call end the writing silently.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool write_file(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  write_all(fd, text);
  return ::close(fd) == 0;
}

std::string system_text(const char* what) {
  return std::string(what) + ": " + ::strerror(errno);
}

// In the child: a private mount namespace where \p folder is read-only, or
// why there is none.
std::string enter_read_only(const std::filesystem::path& folder) {
  // The ids must be read before unshare: in a new user namespace without a map they show as the
  // overflow id.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) return system_text("unshare");
  if (uid != 0) {
    // The same ids inside, so the files keep their owner.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return system_text("id map");
  }
  // Without this, the mounts below could spread to the parent namespace through shared
  // propagation.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return system_text("make mounts private");
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return system_text("bind");
  // A plain bind ignores the read-only flag, so a second call has to set it.
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return system_text("remount read-only");
  return {};
}

}  // namespace

std::expected<std::string, std::string> run_where_read_only(
    const std::filesystem::path& folder, const std::function<std::string()>& piece) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_text("pipe"));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(system_text("fork"));
  }
  if (pid == 0) {
    ::close(fds[0]);
    // The first byte tells a refused mount ('!') from the piece's answer ('=').
    if (std::string why = enter_read_only(folder); !why.empty()) {
      write_all(fds[1], "!" + why);
    } else {
      write_all(fds[1], "=" + piece());
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buffer[4096];
  // Reads to the end before waitpid, as a child with more text than the pipe holds would block
  // while the parent waited for it. The end comes only once the parent's own write end is closed
  // too.
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (said.starts_with("!"))
    return std::unexpected("no private read-only mount here: " + said.substr(1));
  if (said.starts_with("=")) return said.substr(1);
  return "the child ended without an answer (wait status " + std::to_string(status) + ")";
}

}  // namespace vorpix::testing
