/*
 * Starts, probes and stops the HTTP server behind the desktop shell, which listens on the loopback
 * address. A start runs in a fixed order: stop the held server, find the folder with the static
 * files, choose a port, make a token, start the server and wait until its port accepts
 * connections. BackendState carries the server handle and the last status between calls, and both
 * are touched only under its mutex. Errors of a start travel as text in std::expected, and
 * setup_start_backend turns them into a status to show.
 */
#include "desktop/backend_start.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "backend/server/backend_names.h"
#include "error/propagate.h"
#include "text/path_text.h"
#include "text/utf8.h"

namespace vorpix {
namespace {

// Gives the system's text followed by the number, as in "Connection refused (os error 111)" on
// Linux.
std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

bool holds_static(const std::filesystem::path& folder) {
  std::error_code ec;
  // The overload with an error code makes a folder that cannot be examined count as a no instead
  // of throwing.
  return std::filesystem::exists(folder / "static", ec);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port and address are stored in network byte order. Port 0 is allowed and leaves the choice to
  // the kernel when binding.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::optional<std::filesystem::path> application_resource_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  // Goes from the folder of the executable to its sibling share: /opt/app/bin/run leads to
  // /opt/app/share/vorpix.
  return exe.parent_path().parent_path() / "share" / "vorpix";
}

std::expected<std::filesystem::path, std::string> find_backend_dir(const DesktopShell& shell) {
  // The environment comes before the other places. A value that is not UTF-8 or whose folder lacks
  // static is passed over without an error.
  if (const char* value = std::getenv("VORPIX_BACKEND_DIR");
      value != nullptr && is_valid_utf8(value)) {
    std::filesystem::path candidate(value);  // taken as it is; relative means the working folder
    if (holds_static(candidate)) return candidate;
  }
  if (shell.source_root.empty()) return std::unexpected("无法解析开发目录");
  if (holds_static(shell.source_root)) return shell.source_root;
  if (shell.resource_dir) {
    if (holds_static(*shell.resource_dir)) return *shell.resource_dir;
    std::filesystem::path nested = *shell.resource_dir / "backend";
    if (holds_static(nested)) return nested;
  }
  return std::unexpected(
      "未找到 static 资源目录。开发时请在项目根目录运行；打包时请确认 static 资源已随包分发。");
}

std::expected<std::uint16_t, std::string> choose_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // Binding to port 0 makes the kernel assign a port, which getsockname then reads back into the
  // same structure.
  sockaddr_in address = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    ::close(fd);
    return std::unexpected(os_error_text(error));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(os_error_text(error));
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string make_token() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL's generator only fails when it cannot be seeded; the kernel's
    // generator is the same source, asked directly.
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(g_random_int_range(0, 256));
  }
  // Replaces the upper four bits and keeps the lower: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Replaces the top two bits only: 0xFF becomes 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form: 32 digits and 4 dashes, the 36
    // characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

// Tells whether something accepts TCP connections on the port; nothing is sent. The socket does
// not block, so a probe waits at most about 250 ms.
bool probe_backend_port(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback(port);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, 250) == 1) {
      // A socket also becomes writable when its connection attempt fails, so the outcome has to be
      // read from SO_ERROR.
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

namespace {

// The held server stops; open folder dialogs of its requests are failed
// first, so a request waiting for the user cannot hold the stop up.
void stop_held_server(const DesktopShell& shell, BackendState& state, const std::string& reason) {
  // The caller must hold state.mutex. The handle is moved out and the optional reset before
  // stopping, since a moved-from optional still counts as holding a value.
  if (!state.server) return;
  BackendHandle handle = std::move(*state.server);
  state.server.reset();
  if (shell.dialogs) shell.dialogs->suspend(reason);
  stop_backend_server(std::move(handle));
}

bool wait_for_port(std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // The elapsed time is cut to whole seconds, so waiting ends from 10 s on, not 9. The first
    // probe is made at once.
    if (elapsed.count() > 9) return false;
    if (probe_backend_port(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
}

}  // namespace

std::expected<BackendStatus, std::string> start_backend(const DesktopShell& shell,
                                                        BackendState& state) {
  // Held for the whole start, including the wait for the port, so a refresh or stop from another
  // thread waits until it is over.
  std::lock_guard lock(state.mutex);
  // Comes before the steps that can fail: after a failed start no server is held.
  stop_held_server(shell, state, "the backend is restarting");

  VORPIX_ASSIGN_OR_RETURN(const std::filesystem::path backend_dir, find_backend_dir(shell));
  VORPIX_ASSIGN_OR_RETURN(const std::uint16_t port, choose_free_port());
  std::string token = make_token();
  std::string url = fmt::format("http://127.0.0.1:{}", port);
  const char* backend_env = std::getenv("VORPIX_BACKEND");
  // Affects only the message below; the same server is started either way.
  const bool external_asked = backend_env != nullptr && std::strcmp(backend_env, "python") == 0;

  BackendConfig config;
  config.backend_dir = backend_dir;
  config.token = token;
  if (shell.dialogs) {
    // Lifts the suspension that stopping the previous server put on the dialogs, before the new
    // server gets its picker.
    shell.dialogs->resume();
    config.folder_picker = shell.dialogs->make_picker();
  }
  config.port = port;
  VORPIX_ASSIGN_OR_RETURN(BackendHandle handle, start_backend_server(std::move(config)));

  const bool answered = wait_for_port(port);
  // Kept even when the port did not answer, so that it can still be stopped later. Such a start
  // counts as a success with healthy false.
  state.server = std::move(handle);

  BackendStatus status;
  status.backend_kind = std::string(kBackendKind);
  status.message = external_asked ? external_backend_message()
                   : answered     ? ready_message()
                                  : started_unhealthy_message();
  status.url = url;
  status.token = token;
  status.backend_dir = path_text(backend_dir);
  status.port = port;
  status.running = true;
  status.healthy = answered;
  state.status = status;
  return status;
}

void setup_start_backend(const DesktopShell& shell, BackendState& state) {
  auto started = start_backend(shell, state);
  if (started) return;
  // Locked only now, because start_backend takes the same mutex itself.
  std::lock_guard lock(state.mutex);
  BackendStatus failed;
  failed.backend_kind = std::string(kBackendKind);
  failed.message = started.error();
  state.status = failed;
}

BackendStatus refresh_backend_status(BackendState& state) {
  std::lock_guard lock(state.mutex);
  // Without a port, as after a failed first start, there is nothing to probe and the status is
  // returned unchanged.
  if (state.status.port) {
    const bool answered = probe_backend_port(*state.status.port);
    state.status.healthy = answered;
    state.status.running = state.server.has_value();
    // Without an answer the previous message stays, and only the flags change.
    if (answered) state.status.message = ready_message();
  }
  return state.status;
}

void stop_backend(const DesktopShell& shell, BackendState& state, const std::string& reason) {
  std::lock_guard lock(state.mutex);
  // The stored status is left as it was; the next refresh sets running to false because no handle
  // is held.
  stop_held_server(shell, state, reason);
}

}  // namespace vorpix
