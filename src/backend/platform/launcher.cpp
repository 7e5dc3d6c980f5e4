#include "backend/platform/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "backend/platform/file_safety.h"
#include "backend/platform/spawn_setup.h"
#include "error/propagate.h"

extern char** environ;

namespace vorpix {
namespace {

int prepare(SpawnSetup& s) {
  if (int rc = s.init(); rc != 0) return rc;

  // The child gets a clean signal state whatever our threads block or ignore
  // (the HTTP server ignores SIGPIPE), and its own session, so that the
  // browser it opens outlives a Ctrl-C in our terminal.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID;
  if (int rc = posix_spawnattr_setsigmask(&s.attr, &none); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&s.attr, &defaults); rc != 0) return rc;
  if (int rc = posix_spawnattr_setflags(&s.attr, flags); rc != 0) return rc;

  // No input from us, and none of our sockets or files leak into the child.
  if (int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0); rc != 0)
    return rc;
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3); rc != 0) return rc;
  return 0;
}

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until we exit, which is
    // harmless and better than blocking the caller on it.
  }
}

}  // namespace

std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(os_error_text(EINVAL));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return std::unexpected(os_error_text(EINVAL));
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  SpawnSetup setup;
  if (int rc = prepare(setup); rc != 0) return std::unexpected(os_error_text(rc));
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
      rc != 0) {
    return std::unexpected(os_error_text(rc));
  }
  reap_in_background(pid);
  return pid;
}

std::expected<void, std::string> open_with_default_app(std::string_view target) {
  if (target.empty()) return std::unexpected(std::string("nothing to open"));
  if (target.front() == '-') {
    return std::unexpected("refusing to open '" + std::string(target) +
                           "': it would be read as an option");
  }
  VORPIX_RETURN_IF_ERROR(spawn_detached({"xdg-open", std::string(target)}));
  return {};
}

}  // namespace vorpix
