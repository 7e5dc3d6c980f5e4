#pragma once
// Starting and stopping the local API server.
//
//   auto handle = vorpix::start_backend_server({.backend_dir = dir, .token = token, .port = port});
//   if (!handle) show(handle.error());
//   ...
//   vorpix::stop_backend_server(std::move(*handle));   // or just let it go out of scope
//
// The listener is bound and listening when start_backend_server returns, so
// a connection attempt succeeds from then on. Stopping closes the listener,
// lets every open request finish, and waits for the server thread; the
// analysis jobs and the watermark export its handlers started are then asked
// to end and given a bounded time each to do so (JobRegistry::stop_all and
// request_watermark_stop); an export still running after its wait may no
// longer name any frame (close_watermark_output), so none of them keeps
// changing the photo folder behind a stopped server.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "backend/imaging/memory_budget.h"
#include "backend/job/job_runner.h"
#include "backend/state/folder_picker.h"
#include "backend/state/shared_state.h"

namespace vorpix {

/// What the desktop shell hands the server at each start.
struct BackendConfig {
  /// The folder that holds the `static` web folder; root of the stored data.
  std::filesystem::path backend_dir;
  /// The access token of this start. Required: a start without a non-empty
  /// token is refused, so no server ever runs unguarded.
  std::optional<std::string> token;
  /// The native folder dialog; null when none is available.
  FolderPicker folder_picker;
  /// The loopback port to listen on.
  std::uint16_t port = 0;
  /// What each analysis job started through /api/start runs; empty for the
  /// analysis itself (run_analysis_job). Tests hand in bodies they control.
  JobBody job_body = {};
  /// How long a stop waits for a watermark export to finish the photo in
  /// hand, after and apart from the analysis jobs' wait. Tests shorten it.
  std::chrono::milliseconds export_stop_wait = std::chrono::seconds(10);
  /// The memory budget every decode of this server is admitted into; none:
  /// one that follows this process's memory (MemoryBudget::for_this_process).
  /// Tests hand in a small one and fill it on purpose.
  std::shared_ptr<MemoryBudget> memory_budget = nullptr;
};

/// Image requests (thumbnails, originals, frame previews) a server works on
/// at once; more at the same moment are answered at once as busy. The
/// server keeps this many workers besides the ones of every other route.
inline constexpr unsigned kImageRequestSlots = 16;

namespace server_internal {
struct RunningServer;
}

/// A running server as its starter holds it. Moving it hands the server over;
/// destroying a handle that still holds a server stops it exactly as
/// stop_backend_server does.
class BackendHandle {
 public:
  BackendHandle() = default;
  BackendHandle(BackendHandle&& other) noexcept;
  BackendHandle& operator=(BackendHandle&& other) noexcept;
  BackendHandle(const BackendHandle&) = delete;
  BackendHandle& operator=(const BackendHandle&) = delete;
  ~BackendHandle();

  /// True while the handle still holds a server (not yet stopped).
  bool holds_server() const { return running_ != nullptr; }

  /// The live state of the held server (null once stopped): what its
  /// handlers see, for the desktop shell's tests and the route tests that
  /// set up a session or a job.
  SharedStateHandle shared_state() const;

  /// Analysis jobs of the held server whose threads have not ended yet (0
  /// once stopped).
  std::size_t running_job_count() const;

 private:
  friend std::expected<BackendHandle, std::string> start_backend_server(BackendConfig config);
  friend void stop_backend_server(BackendHandle handle);
  void stop();

  std::shared_ptr<server_internal::RunningServer> running_;  // the shutdown signal
  std::thread thread_;                                       // the server thread
};

/// Binds 127.0.0.1:port, makes a fresh shared state and serves the API on a
/// thread of its own. Fails with a text when the address cannot be bound.
std::expected<BackendHandle, std::string> start_backend_server(BackendConfig config);

/// Signals the server to stop and waits until its thread has ended: open
/// requests are answered first, new connections are not accepted. Then asks
/// the analysis jobs and the export it started to end, waits up to 10
/// seconds for the jobs, then up to its export_stop_wait for the export.
void stop_backend_server(BackendHandle handle);

}  // namespace vorpix
