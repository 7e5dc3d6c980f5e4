// Server start and stop: bind on the caller's thread, serve on our own.
#include "backend/server/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "backend/job/analysis_run.h"
#include "backend/job/job_runner.h"
#include "backend/llm_provider/provider_settings.h"
#include "backend/platform/data_folders.h"
#include "backend/server/api_state.h"
#include "backend/server/router.h"
#include "backend/server/routes.h"
#include "backend/watermark/export_job.h"

namespace vorpix {

namespace server_internal {

// httplib's server with a stop that cannot miss: closing the listener before
// the server thread reaches its accept loop ends that loop at once, and the
// descriptor is only closed after the thread is gone, so no other file can
// take its number while the loop may still use it.
class HttpServer : public httplib::Server {
 public:
  // Takes the listener away from the accept loop and wakes it up.
  void shut_listener() {
    const socket_t fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) {
      ::shutdown(fd, SHUT_RDWR);
      retired_fd_ = fd;
    }
  }
  // Drops the listener's number without touching it (already closed).
  void forget_listener() { svr_sock_.exchange(INVALID_SOCKET); }
  // Closes the listener once nothing uses it any more.
  void close_retired() {
    if (retired_fd_ != INVALID_SOCKET) ::close(retired_fd_);
    retired_fd_ = INVALID_SOCKET;
  }

 private:
  socket_t retired_fd_ = INVALID_SOCKET;
};

struct RunningServer {
  HttpServer http;
  SharedStateHandle shared;
  std::shared_ptr<JobRegistry> jobs;
  std::chrono::milliseconds export_stop_wait{0};
  /// Also the handlers' ApiState::stopping.
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace server_internal

namespace {

using server_internal::RunningServer;

// Enough workers that a long request (a component installation runs inside
// its request) and a few browser connections held open do not starve the
// rest, and as many again for the image requests, which may wait for memory:
// however many of those wait, the other routes keep the workers they had.
std::size_t worker_count() {
  return std::max<std::size_t>(16, std::thread::hardware_concurrency()) + kImageRequestSlots;
}

void run_backend_runtime(std::shared_ptr<RunningServer> running) {
  try {
    if (*running->stop_requested) return;
    const bool clean = running->http.listen_after_bind();
    if (!clean && !*running->stop_requested) {
      // httplib has closed the listener itself; its number must not be shut
      // or closed again by the stop, since another file may own it by now.
      running->http.forget_listener();
      std::fprintf(stderr, "[vorpix backend] server error: accepting connections failed\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[vorpix backend] server error: create backend runtime: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[vorpix backend] server error: create backend runtime\n");
  }
}

}  // namespace

BackendHandle::BackendHandle(BackendHandle&& other) noexcept
    : running_(std::move(other.running_)), thread_(std::move(other.thread_)) {}

BackendHandle& BackendHandle::operator=(BackendHandle&& other) noexcept {
  if (this != &other) {
    stop();
    running_ = std::move(other.running_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

BackendHandle::~BackendHandle() {
  stop();
}

SharedStateHandle BackendHandle::shared_state() const {
  return running_ ? running_->shared : nullptr;
}

std::size_t BackendHandle::running_job_count() const {
  return running_ ? running_->jobs->running() : 0;
}

void BackendHandle::stop() {
  auto running = std::move(running_);
  running_.reset();
  if (running) {
    *running->stop_requested = true;
    running->http.shut_listener();
  }
  // Waits for the open requests: httplib's pool finishes every connection it
  // has accepted before the thread returns.
  if (thread_.joinable()) thread_.join();
  if (running) {
    running->http.close_retired();
    // Analysis jobs and an export this server started still write into the
    // photo folder: ask them all to end, then give each a bounded time of its
    // own (jobs that use up theirs must not leave the export none). An export
    // that outlives its wait may finish its photo, but no longer name it.
    const std::shared_future<void> export_ended = request_watermark_stop(*running->shared);
    running->jobs->stop_all(std::chrono::seconds(10));
    if (export_ended.valid()) export_ended.wait_for(running->export_stop_wait);
    close_watermark_output(*running->shared);
  }
}

std::expected<BackendHandle, std::string> start_backend_server(BackendConfig config) {
  if (!config.token || config.token->empty()) {
    return std::unexpected("backend token missing: the server is never started unguarded");
  }
  const std::string host = "127.0.0.1";
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
    return std::unexpected("invalid backend address: " + host + ":" + std::to_string(config.port));
  }

  auto running = std::make_shared<RunningServer>();
  auto& http = running->http;
  // No address reuse: a port that another program holds must fail here.
  http.set_socket_options([](socket_t) {});
  http.set_payload_max_length(kMaxRequestBodyBytes);
  // Idle connections are noticed within a second after a stop.
  http.set_keep_alive_timeout(1);
  // Small JSON answers must not wait for Nagle's delayed-ACK dance.
  http.set_tcp_nodelay(true);
  const std::size_t workers = worker_count();
  http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };

  ApiState state;
  state.backend_dir = config.backend_dir;
  state.model_components_dir = writable_data_folder(config.backend_dir, "model_components");
  state.provider_paths = provider_paths(writable_data_folder(config.backend_dir, "llm_provider"));
  state.token = std::move(config.token);
  state.shared = make_shared_state();
  state.folder_picker = std::move(config.folder_picker);
  state.jobs = std::make_shared<JobRegistry>();
  state.job_body = config.job_body ? std::move(config.job_body) : JobBody(run_analysis_job);
  state.stopping = running->stop_requested;
  state.memory =
      config.memory_budget ? std::move(config.memory_budget) : MemoryBudget::for_this_process();
  state.image_requests = std::make_shared<RequestSlots>(kImageRequestSlots);
  running->shared = state.shared;
  running->jobs = state.jobs;
  running->export_stop_wait = config.export_stop_wait;
  std::shared_ptr<const RouteRegistry> routes;
  try {
    routes = std::make_shared<const RouteRegistry>(build_route_registry());
  } catch (const std::logic_error& e) {
    return std::unexpected(std::string("backend route table: ") + e.what());
  }
  install_router(http, std::move(routes), std::move(state));

  errno = 0;
  if (!http.bind_to_port(host, config.port)) {
    const int err = errno;
    return std::unexpected("bind backend listener failed: " +
                           std::string(err != 0 ? std::strerror(err) : "unknown error"));
  }

  BackendHandle handle;
  handle.running_ = running;
  try {
    handle.thread_ = std::thread(run_backend_runtime, running);
  } catch (const std::system_error& e) {
    handle.running_.reset();
    running->http.shut_listener();
    running->http.close_retired();
    return std::unexpected(std::string("create backend runtime: ") + e.what());
  }
  return handle;
}

void stop_backend_server(BackendHandle handle) {
  handle.stop();
}

}  // namespace vorpix
