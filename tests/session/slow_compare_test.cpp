// A regroup that must compare a touched copy with its original on a slow
// disk: the compare holds no lock, so the status and the views answer while
// it reads; a change meanwhile is answered as a change; and the compare ends
// without a trace when nobody waits for it any more (the page closed the
// connection, the session was reset, the server stops). The slow disk is a
// read the test holds (support/held_read.h), so the test knows the compare
// is inside it whatever the machine's speed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/api_answer.h"
#include "support/held_read.h"
#include "support/server_harness.h"
#include "support/session_fixture.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::folder_files;
using testing::HeldRead;
using testing::LiveServer;
using testing::post_api;
using testing::SessionTempDir;
using testing::write_bytes;
using Answer = testing::ApiAnswer;
using Files = std::map<std::string, std::string>;

// 32 chunks of the compare: a compare that goes on to the end reads the copy
// 32 times, one that stops reads it once more at most.
constexpr std::size_t kPhotoBytes = std::size_t{8} << 20;
constexpr int kChunkReads = 32;

json get(httplib::Client& c, const std::string& path) {
  auto res = c.Get(path);
  EXPECT_TRUE(res) << path << " did not answer";
  EXPECT_TRUE(!res || res->status == 200) << path << ": " << res->status;
  return res ? json::parse(res->body, nullptr, false) : json();
}

// One group of two photos in copy mode, culled through the routes:
// winners/A.jpg and losers/B.jpg are its copies. Then a backup tool touches
// the winner's copy, so that only its bytes tell it is still the session's.
struct CulledCopy {
  CulledCopy() {
    std::string a(kPhotoBytes, 'a');
    for (std::size_t i = 0; i < a.size(); i += 4096) a[i] = static_cast<char>('0' + i % 73);
    write_bytes(dir.path() / "A.jpg", a);
    write_bytes(dir.path() / "B.jpg", "photo B");
    originals = folder_files(dir.path());
    {
      std::lock_guard lock(server.shared_state()->mutex);
      server.shared_state()->session = testing::make_session(dir, {{"A.jpg", "B.jpg"}}, "copy");
      group_id = server.shared_state()->session->groups[0].id;
      for (const char* name : {"A.jpg", "B.jpg"}) {
        FastImageInfo info;
        info.path = dir.str(name);
        server.shared_state()->analysed_photos.push_back(info);
      }
    }
    const Answer culled = post_api(*client, "/api/choose", R"({"loser":"right"})");
    EXPECT_EQ(culled.status, 200) << culled.body;
    EXPECT_TRUE(fs::exists(copy)) << json(folder_files(dir.path())).dump();
    if (fs::exists(copy))
      fs::last_write_time(copy, fs::last_write_time(copy) - std::chrono::hours(1));
    sorted = folder_files(dir.path());
  }

  LiveServer server;
  SessionTempDir dir;
  std::unique_ptr<httplib::Client> client = server.client();
  fs::path copy = dir.path() / "winners/A.jpg";
  std::string group_id;  // the group the cull decided
  Files originals;
  Files sorted;
};

// A regroup of the culled copy, sent on a client of its own, that is inside
// the held read of its compare when the test begins.
class SlowCompareUnderWay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!slow.held()) GTEST_SKIP() << slow.refusal();
    regroup = std::async(std::launch::async, [this] { return post_api(*other, "/api/regroup"); });
    ASSERT_TRUE(slow.wait_until_reading());
  }

  CulledCopy f;
  std::unique_ptr<httplib::Client> other = f.server.client();
  std::future<Answer> regroup;
  HeldRead slow{f.copy};  // released first: the regroup then ends before it is waited for
};

// While the compare is inside its read, /api/status, /api/group and the
// previews answer; once it has read the copy to the end the regroup deletes
// both copies.
TEST_F(SlowCompareUnderWay, TheStatusAnswersWhileACopyIsCompared) {
  const json status = get(*f.client, "/api/status");
  EXPECT_EQ(status.value("ready", false), true) << status;
  EXPECT_EQ(status.value("finished_groups", -1), 1) << status;
  const json group = get(*f.client, "/api/group");
  EXPECT_EQ(group.value("done", false), true) << group;
  const json previews = get(*f.client, "/api/preview_groups");
  EXPECT_EQ(previews["groups"].size(), 1u) << previews;
  EXPECT_EQ(slow.reads(), 1) << "the compare is still inside its first read";

  slow.release();
  const Answer regrouped = regroup.get();
  EXPECT_EQ(regrouped.status, 200) << regrouped.body;
  EXPECT_EQ(regrouped.body.value("ok", false), true) << regrouped.body;
  EXPECT_EQ(folder_files(f.dir.path()), f.originals);
  EXPECT_EQ(slow.reads(), kChunkReads + 1) << "the copy was read to its end";
}

// One step of a session at a time: an undo sent while a regroup compares
// waits for it, and then meets the groups the regroup made, with nothing of
// the old group to take back (its answer is the view of the new groups).
TEST_F(SlowCompareUnderWay, AStepSentMeanwhileWaitsForTheStepUnderWay) {
  auto third = f.server.client();
  std::future<Answer> undo =
      std::async(std::launch::async, [&] { return post_api(*third, "/api/undo"); });
  // Only a wrong answer ends this wait early: the undo waits until the
  // regroup is over, however long the compare takes.
  EXPECT_EQ(undo.wait_for(std::chrono::seconds(1)), std::future_status::timeout)
      << "the undo was answered while the regroup was still comparing";
  slow.release();

  const Answer regrouped = regroup.get();
  EXPECT_EQ(regrouped.status, 200) << regrouped.body;
  const Answer undone = undo.get();
  EXPECT_EQ(undone.status, 200) << undone.body;
  EXPECT_NE(undone.body.value("group", json::object()).value("id", ""), f.group_id) << undone.body;
}

// A copy touched again while it is compared is no longer the file compared:
// the regroup answers it as changed, moves nothing, and the next regroup
// leaves it to the user.
TEST_F(SlowCompareUnderWay, ACopyChangedWhileComparedIsAnsweredAsChanged) {
  fs::last_write_time(f.copy, fs::last_write_time(f.copy) - std::chrono::hours(1));
  slow.release();

  const Answer refused = regroup.get();
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.body["failed"],
            json::array({{{"path", f.copy.string()}, {"reason", "target changed"}}}));
  EXPECT_EQ(folder_files(f.dir.path()), f.sorted);
  const Answer regrouped = post_api(*f.client, "/api/regroup");
  EXPECT_EQ(regrouped.status, 200) << regrouped.body;
  Files left = f.originals;
  left["winners/A.jpg"] = f.sorted.at("winners/A.jpg");
  EXPECT_EQ(folder_files(f.dir.path()), left);
}

// A POST /api/regroup sent on a socket of the test's own, which it can close
// while the step runs, as a page that is closed or reloaded does.
class RawRequest {
 public:
  RawRequest(std::uint16_t port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ADD_FAILURE() << "cannot connect to the server";
      return;
    }
    const std::string request =
        "POST /api/regroup HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ~RawRequest() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Whether a new connection to the server is still taken.
bool server_listens(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return taken;
}

// Nobody waits for the regroup any more: the compare stops within a read of
// the copy, and nothing is moved, copied or deleted.
TEST(SlowCompare, ACompareNobodyWaitsForStopsAndChangesNothing) {
  enum class End { connection_closed, session_reset, server_stops };
  struct Case {
    const char* what;
    End end;
    const char* answer;  // the error the regroup answers; none when nobody reads it
  };
  const std::vector<Case> cases = {
      {"the page closed the connection", End::connection_closed, nullptr},
      {"the session was reset", End::session_reset, "会话在比对文件时已关闭或更换，这一步没有执行"},
      {"the server stops", End::server_stops, "引擎正在退出，这一步没有执行"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CulledCopy f;
    std::unique_ptr<RawRequest> raw;
    std::future<Answer> regroup;
    std::future<void> stopped;
    HeldRead slow(f.copy);
    if (!slow.held()) GTEST_SKIP() << slow.refusal();
    auto other = f.server.client();
    if (c.end == End::connection_closed)
      raw = std::make_unique<RawRequest>(f.server.port(), f.server.token());
    else
      regroup = std::async(std::launch::async, [&] { return post_api(*other, "/api/regroup"); });
    ASSERT_TRUE(slow.wait_until_reading());

    switch (c.end) {
      case End::connection_closed:
        raw->close();
        break;
      case End::session_reset:
        EXPECT_EQ(post_api(*f.client, "/api/reset_session").status, 200);
        break;
      case End::server_stops: {
        stopped = std::async(std::launch::async, [&] { f.server.stop(); });
        // The stop has been asked once the server takes no new connection.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server_listens(f.server.port()) && std::chrono::steady_clock::now() < deadline) {
        }
        break;
      }
    }
    slow.release();
    if (c.answer != nullptr) {
      const Answer answer = regroup.get();
      EXPECT_EQ(answer.status, 409) << answer.body;
      EXPECT_EQ(answer.body.value("error", ""), c.answer) << answer.body;
    }
    if (c.end == End::server_stops) stopped.get();
    // A step waits for the one under way: once it answers, the regroup is over.
    if (c.end == End::connection_closed) {
      EXPECT_EQ(post_api(*f.client, "/api/skip_group").status, 200);
    }
    EXPECT_LE(slow.reads(), 2) << "the compare went on after nobody waited for it";
    EXPECT_EQ(folder_files(f.dir.path()), f.sorted);
    if (c.end == End::connection_closed) {
      // The session is as the cull left it: the next regroup takes the copies
      // back out.
      const Answer regrouped = post_api(*f.client, "/api/regroup");
      EXPECT_EQ(regrouped.status, 200) << regrouped.body;
      EXPECT_EQ(folder_files(f.dir.path()), f.originals);
    }
  }
}

}  // namespace
}  // namespace vorpix
