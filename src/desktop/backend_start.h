// Starting, restarting and stopping the built-in backend from the desktop
// shell, and the status that the window's page reads.
//
//   DesktopShell shell{.source_root = VORPIX_SOURCE_ROOT, .resource_dir = dir, .dialogs = d};
//   BackendState state;
//   if (auto status = vorpix::start_backend(shell, state)) use(*status);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/server/server.h"
#include "desktop/backend_status.h"
#include "desktop/folder_dialogs.h"

namespace vorpix {

/// What the window shell tells the start: where to look for the web pages,
/// and the folder dialog it lends the backend.
struct DesktopShell {
  /// The checkout the program was built from (holds `static` in development).
  std::filesystem::path source_root;
  /// The application's resource folder; absent when it cannot be told.
  std::optional<std::filesystem::path> resource_dir;
  /// The native folder dialog; null leaves the backend without one.
  std::shared_ptr<FolderDialogs> dialogs;
};

/// The desktop shell's state: one mutex around the running server and the
/// status last recorded.
struct BackendState {
  std::mutex mutex;
  std::optional<BackendHandle> server;
  BackendStatus status = initial_backend_status();
};

/// The resource folder beside the running executable: ../share/vorpix.
/// Absent when the executable's own path cannot be read.
std::optional<std::filesystem::path> application_resource_dir();

/// The first candidate folder that holds an entry named `static`:
/// $VORPIX_BACKEND_DIR, the source root, the resource folder, its `backend`
/// sub-folder. Fails with the texts the status shows.
std::expected<std::filesystem::path, std::string> find_backend_dir(const DesktopShell& shell);

/// A loopback port that was free a moment ago (bound to 127.0.0.1:0, then
/// closed), or the system's error text.
std::expected<std::uint16_t, std::string> choose_free_port();

/// A random version-4 UUID, 36 lower-case characters.
std::string make_token();

/// True when a TCP connection to 127.0.0.1:port is made within 250 ms.
bool probe_backend_port(std::uint16_t port);

/// Stops a running backend, finds the web pages, takes a port and a token,
/// starts the server and waits up to about ten seconds for its port. Holds
/// the state's lock throughout. Answers the new status (also stored), or a
/// failure text (the stored status is then left as it was).
std::expected<BackendStatus, std::string> start_backend(const DesktopShell& shell,
                                                        BackendState& state);

/// The start at launch: a failure becomes the stored status, so the
/// application goes on without a backend.
void setup_start_backend(const DesktopShell& shell, BackendState& state);

/// The command `backend_status`: probes the port of the last start and
/// answers a copy of the refreshed status.
BackendStatus refresh_backend_status(BackendState& state);

/// Stops the running backend, if any, failing open folder dialogs first; the
/// status is left as it was. Used when the window is asked to close.
void stop_backend(const DesktopShell& shell, BackendState& state, const std::string& reason);

}  // namespace vorpix
