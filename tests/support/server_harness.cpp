/*
 * Starts a backend server for a test and takes it down again. The constructor settles the folder
 * and token, then tries ports until one start succeeds; the clients it hands out use that port,
 * with or without the token. Destruction stops the server before it deletes the folder, and only a
 * folder made here is deleted.
 */
#include "support/server_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace vorpix::testing {

std::filesystem::path make_temp_dir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so the
  // pattern must be a writable string and holds the real path afterwards.
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

LiveServer::LiveServer(LiveServerOptions options) {
  if (options.backend_dir) {
    backend_dir_ = *options.backend_dir;
  } else {
    backend_dir_ = make_temp_dir("vorpix-backend");
    owns_dir_ = true;
    std::filesystem::create_directories(backend_dir_ / "static");
  }
  std::random_device random;
  token_ = "test-token-" + std::to_string(random()) + "-" + std::to_string(random());
  // Another process may take the port between our probe and the bind: retry.
  std::string last_error;
  // Each of the five attempts picks a new port. The options are copied into the config, not moved,
  // so that a later attempt still has them.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = pick_free_port();
    auto started = start_backend_server(BackendConfig{.backend_dir = backend_dir_,
                                                      .token = token_,
                                                      .folder_picker = options.folder_picker,
                                                      .port = port_,
                                                      .job_body = options.job_body,
                                                      .export_stop_wait = options.export_stop_wait,
                                                      .memory_budget = options.memory_budget});
    if (started) {
      handle_ = std::move(*started);
      return;
    }
    last_error = started.error();
  }
  // Records the failure in the test as well as throwing, so it is reported even if the exception
  // gets caught.
  ADD_FAILURE() << "backend server did not start: " << last_error;
  throw std::runtime_error("backend server did not start: " + last_error);
}

LiveServer::~LiveServer() {
  stop();
  if (owns_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(backend_dir_, ec);
  }
}

// The destructor calls this again after a test's own stop(), then passing on a handle that was
// already moved from.
void LiveServer::stop() {
  stop_backend_server(std::move(handle_));
}

std::unique_ptr<httplib::Client> LiveServer::anonymous_client() const {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
  // Waits up to 5 seconds to connect and 30 for a read, so a server that hangs yields a failed
  // request.
  client->set_connection_timeout(5, 0);
  client->set_read_timeout(30, 0);
  return client;
}

std::unique_ptr<httplib::Client> LiveServer::client() const {
  auto client = anonymous_client();
  client->set_default_headers({{"X-Token", token_}});
  return client;
}

}  // namespace vorpix::testing
