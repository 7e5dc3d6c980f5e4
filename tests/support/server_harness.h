#pragma once
// A real backend server on 127.0.0.1 for route tests: a temporary
// backend_dir (with an empty `static` folder), a fresh token, clients that
// send it. Link order: vorpix_testing before vorpix_server.
//
//   vorpix::testing::LiveServer server;
//   auto client = server.client();
//   auto res = client->Get("/api/desktop/health");
//   ASSERT_TRUE(res);
//   EXPECT_EQ(res->status, 200);
//
//   { std::lock_guard lock(server.shared_state()->mutex); server.shared_state()->session = ...; }

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backend/server/server.h"
#include "backend/state/folder_picker.h"
#include "backend/state/shared_state.h"
#include "support/loopback_port.h"

namespace vorpix::testing {

struct LiveServerOptions {
  /// Serve this folder instead of a fresh temporary one (kept afterwards).
  std::optional<std::filesystem::path> backend_dir;
  /// The folder dialog the server may call; none by default.
  FolderPicker folder_picker;
  /// What each started analysis job runs; the analysis itself by default.
  JobBody job_body = {};
  /// How long the stop waits for a watermark export.
  std::chrono::milliseconds export_stop_wait = std::chrono::seconds(10);
  /// The server's memory budget; none: one that follows the process's memory.
  std::shared_ptr<MemoryBudget> memory_budget = nullptr;
};

class LiveServer {
 public:
  /// Starts the server; a failed start fails the calling test (and throws).
  explicit LiveServer(LiveServerOptions options = {});
  /// Stops the server and removes the temporary backend_dir.
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& backend_dir() const { return backend_dir_; }
  /// The live state the handlers see (null after stop()).
  SharedStateHandle shared_state() const { return handle_.shared_state(); }
  /// Analysis jobs of this server still running (0 after stop()).
  std::size_t running_job_count() const { return handle_.running_job_count(); }
  /// The server's handle, to stop it or move it away in a test.
  BackendHandle& handle() { return handle_; }

  /// A client that sends the token in X-Token on every request.
  std::unique_ptr<httplib::Client> client() const;
  /// A client that sends no token.
  std::unique_ptr<httplib::Client> anonymous_client() const;

  /// Stops the server now (waits for open requests).
  void stop();

 private:
  std::filesystem::path backend_dir_;
  bool owns_dir_ = false;
  std::string token_;
  std::uint16_t port_ = 0;
  BackendHandle handle_;
};

/// A fresh empty temporary folder.
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace vorpix::testing
