// Start, stop and restart of the real server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "backend/server/server.h"
#include "support/server_harness.h"

namespace vorpix {
namespace {

using testing::LiveServer;

// Tells whether something listens on the loopback port. The kernel completes the connection for a
// listening socket even before the program calls accept(), so a true result does not prove that
// the accept loop is running.
bool tcp_connects(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// A manifest server whose answer takes a while, to keep a request in flight.
class SlowManifest {
 public:
  explicit SlowManifest(std::chrono::milliseconds delay) {
    server_.Get("/latest.json", [this, delay](const httplib::Request&, httplib::Response& res) {
      {
        // The lock covers only the flag. Held through the sleep, it would keep wait_for_request
        // from returning until the answer was ready.
        std::lock_guard lock(mutex_);
        hit_ = true;
      }
      hit_cv_.notify_all();
      std::this_thread::sleep_for(delay);
      res.set_content(R"({"version":"9.0.0","url":"https://example.invalid/dl"})",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // Stops and joins before the members go away, since the handler uses the mutex, the flag and the
  // condition variable.
  ~SlowManifest() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/latest.json"; }
  /// Waits until the backend's update check has reached this server.
  bool wait_for_request(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // False when the limit passes without a request. The flag stays set, so a request that came
    // before this call counts as well.
    return hit_cv_.wait_for(lock, limit, [this] { return hit_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable hit_cv_;
  bool hit_ = false;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class ScopedEnv {
 public:
  // Keeps the pointer and not a copy, so the name must outlive the object, as a string literal
  // does. The destructor removes the variable; it does not bring back a value it had before.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ServerLifecycle, ListensWhenStartReturnsAndStopsWhenDropped) {
  const auto dir = testing::make_temp_dir("vorpix-life");
  const std::uint16_t port = testing::pick_free_port();
  {
    auto handle =
        start_backend_server({.backend_dir = dir, .token = "t", .folder_picker = {}, .port = port});
    ASSERT_TRUE(handle) << handle.error();
    // Tried once, without a wait or a retry: the port must already be listening when the start
    // returns.
    EXPECT_TRUE(tcp_connects(port));
    httplib::Client client("127.0.0.1", port);
    client.set_default_headers({{"X-Token", "t"}});
    auto res = client.Get("/api/desktop/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"backend":"vorpix-native","ok":true})");
  }  // the handle goes out of scope without an explicit stop
  EXPECT_FALSE(tcp_connects(port));
  std::filesystem::remove_all(dir);
}

TEST(ServerLifecycle, ImmediateStopDoesNotHang) {
  // Stopping right after the start, before the server thread may have
  // reached its accept loop, must still end the thread.
  const auto dir = testing::make_temp_dir("vorpix-life");
  // Repeated because the moment between the start and the accept loop is short, and a single round
  // could easily miss it. Each round picks its own port.
  for (int i = 0; i < 20; ++i) {
    const std::uint16_t port = testing::pick_free_port();
    auto handle =
        start_backend_server({.backend_dir = dir, .token = "t", .folder_picker = {}, .port = port});
    ASSERT_TRUE(handle) << handle.error();
    // The handle is given up here. The refused connection right after shows that the listener is
    // closed by the time the stop returns.
    stop_backend_server(std::move(*handle));
    EXPECT_FALSE(tcp_connects(port));
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerLifecycle, TakenPortGivesTheBindFailure) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr was zero-initialised, so the port is 0 and the kernel picks a free one; getsockname below
  // reads back which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  auto handle = start_backend_server(
      {.backend_dir = "/tmp", .token = "t", .folder_picker = {}, .port = port});
  // The first socket is still open and listening at this point, so the same address cannot be
  // bound a second time.
  ASSERT_FALSE(handle);
  EXPECT_TRUE(handle.error().starts_with("bind backend listener failed: ")) << handle.error();
  EXPECT_NE(handle.error().find("Address already in use"), std::string::npos) << handle.error();
  ::close(fd);
}

TEST(ServerLifecycle, StartWithoutTokenIsRefused) {
  // An absent token and an empty one must both be refused, and the error has to mention the token
  // so that the cause is clear.
  for (const std::optional<std::string>& token :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto handle = start_backend_server({.backend_dir = "/tmp",
                                        .token = token,
                                        .folder_picker = {},
                                        .port = testing::pick_free_port()});
    ASSERT_FALSE(handle);
    EXPECT_NE(handle.error().find("token"), std::string::npos);
  }
}

TEST(ServerLifecycle, RequestInFlightIsAnsweredInFullDuringStop) {
  SlowManifest manifest(std::chrono::milliseconds(800));
  // Locals are destroyed in reverse order: the backend goes first, then the variable, then the
  // manifest server the backend may still be asking.
  ScopedEnv env("VORPIX_APP_UPDATE_URL", manifest.url());
  LiveServer server;
  auto client = server.client();
  // Get blocks until the answer is there, so it runs on a thread of its own while this one stops
  // the server.
  auto pending = std::async(std::launch::async, [&] { return client->Get("/api/app_update"); });
  // The backend's handler is in flight once its update check reaches the manifest server.
  ASSERT_TRUE(manifest.wait_for_request(std::chrono::seconds(30)));
  // Taken after the request has reached the manifest server, so part of its 800 ms is already
  // gone. The 300 ms asked for below leave 500 ms for that delay.
  const auto stop_began = std::chrono::steady_clock::now();
  server.stop();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_FALSE(tcp_connects(server.port()));
  // Collected after the port was found closed: the accepted connection outlived the listener long
  // enough to carry the whole answer.
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find(R"("latest_version":"9.0.0")"), std::string::npos) << res->body;
  // The stop waited for that answer rather than cutting it off.
  EXPECT_GE(stopped - stop_began, std::chrono::milliseconds(300));
}

TEST(ServerLifecycle, EachStartHasItsOwnFreshState) {
  LiveServer first;
  {
    // The state is also used by the server's own threads, so even a test touches its fields only
    // under its mutex.
    std::lock_guard lock(first.shared_state()->mutex);
    first.shared_state()->job.status = "scanning";
    first.shared_state()->session = SessionState{};
  }
  // Started after the first server's state was changed, so anything the two shared would show up
  // as "scanning" or as a session below.
  LiveServer second;
  ASSERT_NE(first.shared_state(), second.shared_state());
  {
    std::lock_guard lock(second.shared_state()->mutex);
    EXPECT_EQ(second.shared_state()->job.status, "idle");
    EXPECT_EQ(second.shared_state()->job.mode, "copy");
    EXPECT_FALSE(second.shared_state()->session.has_value());
    EXPECT_TRUE(second.shared_state()->analysed_photos.empty());
    EXPECT_TRUE(second.shared_state()->grouping_progress.status.empty());
  }
  // Both serve, on their own ports, with their own tokens.
  EXPECT_NE(first.port(), second.port());
  auto a = first.client()->Get("/api/desktop/health");
  auto b = second.client()->Get("/api/desktop/health");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->status, 200);
  auto crossed = httplib::Client("127.0.0.1", second.port());
  // The first server's token sent to the second server's port: a token is good only for the server
  // that was started with it.
  crossed.set_default_headers({{"X-Token", first.token()}});
  auto refused = crossed.Get("/api/desktop/health");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // Stopping one leaves the other running.
  first.stop();
  EXPECT_FALSE(tcp_connects(first.port()));
  EXPECT_TRUE(tcp_connects(second.port()));
}

}  // namespace
}  // namespace vorpix
