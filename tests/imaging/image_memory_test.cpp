// The image routes and the memory budget on the real server: image
// requests that wait for room never take the workers the light routes
// need, and a file larger than can be held is refused with the reason.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend/imaging/memory_budget.h"
#include "backend/server/request_slots.h"
#include "backend/server/server.h"
#include "support/imaging_fixtures.h"
#include "support/run_program.h"
#include "support/server_harness.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using namespace imaging_fixtures;
using namespace std::chrono_literals;
using testing::LiveServer;
using testing::LiveServerOptions;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
// How long a test waits for what must happen; only a broken server makes
// it wait that long.
constexpr auto kDeadline = 60s;

std::shared_ptr<MemoryBudget> small_budget() {
  return std::make_shared<MemoryBudget>(MemoryBudget::Limits{64 * MiB, 512 * MiB});
}

LiveServerOptions with_budget(std::shared_ptr<MemoryBudget> budget) {
  LiveServerOptions options;
  options.memory_budget = std::move(budget);
  return options;
}

void open_session(LiveServer& server, const fs::path& folder) {
  std::lock_guard lock(server.shared_state()->mutex);
  server.shared_state()->session.emplace();
  server.shared_state()->session->folder = folder.string();
}

std::string query_of(const fs::path& photo, const std::string& extra = "") {
  return "?path=" + httplib::detail::encode_query_param(photo.string()) + extra;
}

TEST(ImageMemory, LightRoutesAnswerWhileImageRequestsWaitForMemory) {
  TempDir dir;
  const auto budget = small_budget();
  LiveServer server(with_budget(budget));
  // More thumbnails at once than the image requests' slots, each a photo
  // of its own, so none comes from the cache.
  constexpr unsigned kAsked = kImageRequestSlots + 8;
  for (unsigned i = 0; i < kAsked; ++i)
    write_bytes(dir / fmt::format("IMG_{:02}.jpg", i), jpeg_of(gradient_image(200, 100)));
  open_session(server, dir.path());
  // The whole budget held elsewhere: every thumbnail must wait for room.
  auto elsewhere = budget->admit(64 * MiB);
  ASSERT_TRUE(elsewhere);

  std::mutex mutex;
  std::condition_variable answered;
  std::vector<int> statuses;
  std::vector<std::string> bodies;
  std::vector<std::thread> askers;
  for (unsigned i = 0; i < kAsked; ++i) {
    askers.emplace_back([&, i] {
      auto client = server.client();
      client->set_read_timeout(kDeadline);
      auto res =
          client->Get("/api/image" + query_of(dir / fmt::format("IMG_{:02}.jpg", i), "&w=64"));
      std::lock_guard lock(mutex);
      statuses.push_back(res ? res->status : -1);
      bodies.push_back(res ? res->body : std::string());
      answered.notify_all();
    });
  }
  // As many wait for memory as there are slots; the others are answered
  // busy at once, without waiting for anything.
  ASSERT_TRUE(budget->wait_for_waiters(kImageRequestSlots, kDeadline));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, kDeadline,
                                  [&] { return statuses.size() == kAsked - kImageRequestSlots; }));
    for (std::size_t k = 0; k < statuses.size(); ++k) {
      EXPECT_EQ(statuses[k], 503);
      EXPECT_EQ(bodies[k], fmt::format(R"({{"error":"{}"}})", kImageRequestsBusyText));
    }
  }
  // The light routes are answered while those are known to be waiting.
  auto client = server.client();
  for (const char* route : {"/api/status", "/api/job", "/api/desktop/health"}) {
    auto res = client->Get(route);
    ASSERT_TRUE(res) << route;
    EXPECT_EQ(res->status, 200) << route;
  }
  EXPECT_EQ(budget->waiting(), kImageRequestSlots);
  // Room again: every waiting thumbnail is made.
  elsewhere->release();
  for (auto& t : askers) t.join();
  unsigned made = 0;
  for (std::size_t k = kAsked - kImageRequestSlots; k < statuses.size(); ++k)
    made += statuses[k] == 200;
  EXPECT_EQ(made, kImageRequestSlots);
  EXPECT_EQ(budget->held(), 0u);
  // Nothing was left taken: a thumbnail of the same photo now comes at once.
  auto again = client->Get("/api/image" + query_of(dir / "IMG_00.jpg", "&w=64"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(ImageMemory, AFileLargerThanCanBeHeldIsRefusedWithTheReason) {
  TempDir dir;
  const fs::path sparse = dir / "IMG_9999.jpg";
  ASSERT_EQ(testing::run_program({"truncate", "-s", "100G", sparse.string()}), 0);
  write_bytes(dir / "IMG_0001.jpg", jpeg_of(gradient_image(200, 100)));
  {
    // A budget of this machine's own: no machine holds 100 GiB.
    LiveServer server;
    open_session(server, dir.path());
    auto client = server.client();
    auto res = client->Get("/api/image_original" + query_of(sparse));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_TRUE(
        res->body.starts_with(R"({"error":"内存不足: 读取这个文件需要 102400 MiB，超过可用的 )"))
        << res->body;
  }
  const auto budget = small_budget();
  LiveServer server(with_budget(budget));
  open_session(server, dir.path());
  auto client = server.client();
  auto original = client->Get("/api/image_original" + query_of(sparse));
  ASSERT_TRUE(original);
  EXPECT_EQ(original->status, 503);
  EXPECT_EQ(original->body,
            R"({"error":"内存不足: 读取这个文件需要 102400 MiB，超过可用的 512 MiB"})");
  // Its thumbnail cannot be made at all: the unreadable photo's picture.
  auto thumbnail = client->Get("/api/image" + query_of(sparse, "&w=64"));
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->status, 200);
  EXPECT_EQ(thumbnail->get_header_value("X-Image-Status"), "failed");
  // A photo that fits is answered whole, and its bytes stay counted only
  // until the answer has been sent: once the connection's next request is
  // answered, the first answer is gone.
  client->set_keep_alive(true);
  auto small = client->Get("/api/image_original" + query_of(dir / "IMG_0001.jpg"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, read_bytes(dir / "IMG_0001.jpg"));
  EXPECT_EQ(small->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(small->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
  ASSERT_TRUE(client->Get("/api/status"));
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->most_holds(), 1u);
}

// A client that reads the answer slowly: the original's bytes stay counted
// in the budget while the server is still sending them, and only then go.
TEST(ImageMemory, AnOriginalsBytesStayCountedUntilTheyAreSent) {
  TempDir dir;
  constexpr std::size_t kBytes = 32 * MiB;  // far more than the sockets buffer
  write_bytes(dir / "IMG_0001.jpg", std::string(kBytes, 'x'));
  const auto budget = small_budget();
  LiveServer server(with_budget(budget));
  open_session(server, dir.path());

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small_window = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_window, sizeof small_window);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto send_get = [&](const std::string& target) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + server.token() + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  };
  // Reads until the end of an answer's headers; the body bytes read past
  // them are counted in \p body.
  const auto read_headers = [&](std::size_t& body) {
    std::string got;
    char buffer[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return std::string();
      got.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = got.find("\r\n\r\n") + 4;
    body = got.size() - end;
    return got.substr(0, end);
  };
  send_get("/api/image_original" + query_of(dir / "IMG_0001.jpg"));
  std::size_t body = 0;
  const std::string head = read_headers(body);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  // The server is still writing: the bytes are still held.
  EXPECT_EQ(budget->held(), kBytes);
  char buffer[65536];
  while (body < kBytes) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, kBytes - body), 0);
    ASSERT_GT(n, 0);
    body += static_cast<std::size_t>(n);
  }
  // The connection's next answer comes once the first one is done with.
  send_get("/api/status");
  std::size_t ignored = 0;
  EXPECT_TRUE(read_headers(ignored).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(budget->held(), 0u);
  ::close(fd);
}

// A thumbnail asked for by a page that then went away (it closed the
// connection) stops waiting for memory at once, long before its deadline:
// nobody would read it.
TEST(ImageMemory, AThumbnailNobodyWaitsForAnyMoreStopsWaiting) {
  TempDir dir;
  write_bytes(dir / "IMG_0001.jpg", jpeg_of(gradient_image(200, 100)));
  const auto budget = small_budget();
  LiveServer server(with_budget(budget));
  open_session(server, dir.path());
  auto elsewhere = budget->admit(64 * MiB);
  ASSERT_TRUE(elsewhere);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /api/image" + query_of(dir / "IMG_0001.jpg", "&w=64") +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + server.token() +
                              "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(budget->wait_for_waiters(1, kDeadline));
  ::close(fd);
  // The request's own deadline is kImageRequestWait; the page's going is
  // seen well before it.
  static_assert(kImageRequestWait > 2 * 20s);
  const auto gone = std::chrono::steady_clock::now();
  while (budget->waiting() != 0 && std::chrono::steady_clock::now() - gone < 20s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget->waiting(), 0u);
  EXPECT_EQ(budget->held(), 64 * MiB);
}

}  // namespace
}  // namespace vorpix
