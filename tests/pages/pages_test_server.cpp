// Starts the real backend for the browser tests of the culling pages and
// tells the test where it listens.
//
//   pages_test_server --static /path/to/static [--session layout.json]
//
// The backend folder is a fresh temporary folder whose `static` entry links
// to the given web folder, so the pages are served exactly as they are in
// the tree. One JSON line goes to standard output once the server listens:
//
//   {"backend_dir":"/tmp/...","job_body":true,"token":"...","url":"http://127.0.0.1:PORT/"}
//
// With --session, the server starts with an open culling session, as an
// analysis job would hand it over, so that the culling pages can be driven
// without running an analysis:
//
//   {"folder": "/abs/photos", "mode": "copy",
//    "groups": [["a.jpg", "b.jpg", "c.jpg"], ["d.jpg"]],      // relative to folder
//    "rejected": {"c.jpg": "画面模糊"},                          // pre-screen rejects
//    "meta": {"a.jpg": {"quality_score": 71.5}},                // per-photo display data
//    "skipped": [{"path": "/abs/photos/x.jpg", "reason": "..."}]}
//
// The server runs until standard input closes or SIGTERM/SIGINT arrives;
// then it stops and the temporary folder is removed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/job/job_runner.h"
#include "backend/server/server.h"
#include "backend/session/session_state.h"
#include "backend/session/state_file.h"
#include "backend/session/steps.h"

namespace {

namespace fs = std::filesystem;

// A port that was free a moment ago: bind port 0 on the loopback, read it,
// close. The server binds it again at once.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  std::uint16_t port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string random_token() {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out.push_back(kHex[rd() % 16]);
  return out;
}

// The session an analysis job would hand over for the groups of \p layout:
// pre-screen rejects marked in their groups and taken out of the comparison.
vorpix::SessionState session_from_layout(const nlohmann::json& layout) {
  vorpix::SessionState session;
  const fs::path folder = layout.at("folder").get<std::string>();
  const auto full = [&](const std::string& name) { return (folder / name).string(); };
  session.folder = folder.string();
  session.mode = layout.value("mode", "copy");
  session.dry_run = layout.value("dry_run", false);
  const nlohmann::json rejected = layout.value("rejected", nlohmann::json::object());
  session.prescreen_enabled = !rejected.empty();
  for (const auto& names : layout.at("groups")) {
    std::vector<std::string> images;
    for (const auto& name : names) images.push_back(full(name.get<std::string>()));
    vorpix::GroupState group = vorpix::new_group_state(images);
    std::vector<std::string> candidates;
    for (const auto& name : names) {
      const std::string path = full(name.get<std::string>());
      if (rejected.contains(name.get<std::string>())) {
        const std::string reason = rejected.at(name.get<std::string>()).get<std::string>();
        group.auto_rejected.push_back(path);
        group.losers.push_back(path);
        group.auto_reject_reasons[path] = reason;
        session.prescreen_rejected.push_back(path);
        session.prescreen_reject_reasons[path] = reason;
      } else {
        candidates.push_back(path);
      }
    }
    vorpix::reset_group_candidates(group, std::move(candidates));
    session.groups.push_back(std::move(group));
  }
  const nlohmann::json meta = layout.value("meta", nlohmann::json::object());
  for (const auto& [name, value] : meta.items()) session.photo_meta[full(name)] = value;
  const nlohmann::json skipped = layout.value("skipped", nlohmann::json::array());
  for (const auto& item : skipped) {
    session.skipped.push_back(
        {item.at("path").get<std::string>(), item.at("reason").get<std::string>()});
  }
  return session;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "pages_test_server: %s\n", text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path static_dir;
  fs::path session_layout;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--static")
      static_dir = argv[++i];
    else if (flag == "--session")
      session_layout = argv[++i];
  }
  if (static_dir.empty()) return fail("usage: pages_test_server --static <web folder>");
  std::error_code ec;
  static_dir = fs::canonical(static_dir, ec);
  if (ec || !fs::is_directory(static_dir)) return fail("not a folder: " + static_dir.string());

  std::string dir_template = (fs::temp_directory_path() / "vorpix-pages-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) return fail("cannot make a temporary folder");
  const fs::path backend_dir = dir_template;
  fs::create_directory_symlink(static_dir, backend_dir / "static", ec);
  if (ec) return fail("cannot link the web folder: " + ec.message());

  // Block the stop signals before any thread starts, so that only sigtimedwait
  // below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string token = random_token();
  const std::uint16_t port = free_loopback_port();
  if (port == 0) return fail("no free port on 127.0.0.1");
  auto handle = vorpix::start_backend_server(
      {.backend_dir = backend_dir, .token = token, .folder_picker = nullptr, .port = port});
  if (!handle) {
    fs::remove_all(backend_dir, ec);
    return fail(handle.error());
  }

  if (!session_layout.empty()) {
    try {
      std::ifstream in(session_layout);
      vorpix::SessionState session = session_from_layout(nlohmann::json::parse(in));
      const auto shared = handle->shared_state();
      std::lock_guard lock(shared->mutex);
      (void)vorpix::save_session_state(session);
      shared->session = std::move(session);
    } catch (const std::exception& e) {
      vorpix::stop_backend_server(std::move(*handle));
      fs::remove_all(backend_dir, ec);
      return fail(std::string("bad session layout: ") + e.what());
    }
  }

  const nlohmann::json ready = {
      {"backend_dir", backend_dir.string()},
      {"job_body", static_cast<bool>(vorpix::analysis_job_body())},
      {"token", token},
      {"url", "http://127.0.0.1:" + std::to_string(port) + "/"},
  };
  std::printf("%s\n", ready.dump().c_str());
  std::fflush(stdout);

  // Wait for the test to let go: standard input closed, or a stop signal.
  for (;;) {
    const timespec tick{0, 200'000'000};
    if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) break;
    pollfd in{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    if (::poll(&in, 1, 0) > 0) {
      std::array<char, 256> buf{};
      if (::read(STDIN_FILENO, buf.data(), buf.size()) <= 0) break;
    }
  }

  vorpix::stop_backend_server(std::move(*handle));
  fs::remove_all(backend_dir, ec);
  return 0;
}
