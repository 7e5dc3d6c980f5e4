// Starts the real backend for the browser tests of the culling pages and
// tells the test where it listens.
//
//   pages_test_server --static /path/to/static [--session layout.json] [--scripted-job]
//
// The backend folder is a fresh temporary folder whose `static` entry links
// to the given web folder, so the pages are served exactly as they are in
// the tree. One JSON line goes to standard output once the server listens:
//
//   {"backend_dir":"/tmp/...","token":"...","url":"http://127.0.0.1:PORT/"}
//
// With --session, the server starts with an open culling session, as an
// analysis job would hand it over (session_layout.h), so that the culling
// pages can be driven without running an analysis; the layout's analysis
// records go into the folder's cache file as the job would leave them.
//
// With --scripted-job, every job started through /api/start follows the
// commands the test writes to standard input, one JSON line each
// (scripted_job.h), instead of analysing the folder.
//
// Two more input lines make every route that reads the session wait, so that
// a page can be looked at while its step is under way:
// {"shared_state":"hold"} takes the server's shared state and answers the
// line "held" once it has it; {"shared_state":"release"} lets it go.
//
// The server runs until standard input closes or SIGTERM/SIGINT arrives;
// then it stops and the temporary folder is removed.
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/job/info_cache.h"
#include "backend/job/job_runner.h"
#include "backend/server/server.h"
#include "backend/session/session_state.h"
#include "backend/session/state_file.h"
#include "scripted_job.h"
#include "session_layout.h"
#include "support/loopback_port.h"

namespace {

namespace fs = std::filesystem;

std::string random_token() {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out.push_back(kHex[rd() % 16]);
  return out;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "pages_test_server: %s\n", text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path static_dir;
  fs::path session_layout;
  bool scripted = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--scripted-job")
      scripted = true;
    else if (flag == "--static" && i + 1 < argc)
      static_dir = argv[++i];
    else if (flag == "--session" && i + 1 < argc)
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

  // Shared with the input reader, which may outlive main's scope.
  const auto script = std::make_shared<vorpix::pages_test::ScriptedJob>();

  const std::string token = random_token();
  std::uint16_t port = 0;
  try {
    port = vorpix::testing::pick_free_port();
  } catch (const std::exception& e) {
    return fail(std::string("no free port on 127.0.0.1: ") + e.what());
  }
  auto handle = vorpix::start_backend_server({.backend_dir = backend_dir,
                                              .token = token,
                                              .folder_picker = nullptr,
                                              .port = port,
                                              .job_body = scripted ? script->body() : nullptr});
  if (!handle) {
    fs::remove_all(backend_dir, ec);
    return fail(handle.error());
  }

  if (!session_layout.empty()) {
    try {
      std::ifstream in(session_layout);
      const nlohmann::json layout = nlohmann::json::parse(in);
      vorpix::SessionState session = vorpix::pages_test::session_from_layout(layout);
      const auto records = vorpix::pages_test::records_from_layout(layout);
      if (!records.empty()) (void)vorpix::save_session_info_cache(session, records);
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
      {"token", token},
      {"url", "http://127.0.0.1:" + std::to_string(port) + "/"},
  };
  std::printf("%s\n", ready.dump().c_str());
  std::fflush(stdout);

  // Standard input carries the scripted job's commands; its end lets the
  // server go. The reader may still wait for input when a signal ends the
  // server, so it is not joined.
  const auto input_closed = std::make_shared<std::atomic<bool>>(false);
  const vorpix::SharedStateHandle shared = handle->shared_state();
  std::thread([script, input_closed, shared] {
    // Held from a "hold" line to the next "release" line or the end of input.
    std::unique_lock<std::mutex> held(shared->mutex, std::defer_lock);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      try {
        nlohmann::json command = nlohmann::json::parse(line);
        if (command.is_object() && command.contains("shared_state")) {
          if (command["shared_state"] == "hold") {
            if (!held.owns_lock()) held.lock();
            std::printf("held\n");
            std::fflush(stdout);
          } else if (held.owns_lock()) {
            held.unlock();
          }
          continue;
        }
        script->push(std::move(command));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "pages_test_server: bad command: %s\n", e.what());
      }
    }
    if (held.owns_lock()) held.unlock();
    *input_closed = true;
  }).detach();

  for (;;) {
    const timespec tick{0, 100'000'000};
    if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) break;
    if (*input_closed) break;
  }
  script->close();

  vorpix::stop_backend_server(std::move(*handle));
  fs::remove_all(backend_dir, ec);
  return 0;
}
