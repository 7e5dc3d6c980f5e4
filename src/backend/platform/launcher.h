// File: launcher.h
//
// Starting other programs: the desktop's file manager and web browser are
// reached through `xdg-open`. Programs are always started from an argument
// vector (posix_spawnp), never through a shell, so a path or a link with
// spaces, quotes or `$(...)` reaches the program as one argument, verbatim.
// Children are reaped by a detached thread, so none is left as a zombie.
//
//   if (auto r = vorpix::open_with_default_app(url); !r)
//     return std::unexpected("opening failed: " + r.error());
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vorpix {

/// Starts argv[0] (looked up on PATH) with \p argv and the current environment, without
/// waiting for it; the child is reaped in the background. Answers the child's pid, or the
/// system's text ("No such file or directory (os error 2)") when it cannot be started.
std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv);

/// Opens \p target (a folder path or a web link) with `xdg-open` in the user's default
/// application. Fails with a text when \p target is empty or starts with '-' (it would be read
/// as an option), or with the system's text when `xdg-open` cannot be started. Success means
/// the program was started, not that it found an application.
std::expected<void, std::string> open_with_default_app(std::string_view target);

}  // namespace vorpix
