/*
 * Checks the backend's life in the desktop shell: the status JSON, the search for the web pages,
 * the token and the port helpers, then whole starts against a real server on loopback. The
 * StartBackend fixture gives its shell a temporary source root with `static` and unsets both
 * environment variables, so a start finds that folder whatever the machine's settings are. Its
 * tests compare three views of one start: the status returned, the BackendState filled in and the
 * answers of the port itself. The environment and the working folder belong to the whole process,
 * so tests that change them put them back and must not run beside others in the same process.
 */
#include "desktop/backend_start.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "backend/server/backend_names.h"
#include "support/desktop_fake_ui.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;

// Compared as a whole, both as the error of find_backend_dir and as the status message after a
// failed launch, so a reworded text must be changed here too.
const std::string kNoStatic =
    "未找到 static 资源目录。开发时请在项目根目录运行；打包时请确认 static 资源已随包分发。";

// A temporary folder with a way to lay out candidate backend folders in it.
class TempDir : public vorpix::testing::TempDir {
 public:
  // Creates missing parents, so a name such as "resource/backend" works. Passing false never
  // removes a `static` that is already there, and a second call with true adds one to an existing
  // folder.
  fs::path folder(const std::string& name, bool with_static) const {
    fs::path dir = path() / name;
    fs::create_directories(with_static ? dir / "static" : dir);
    return dir;
  }
};

// Sets (or unsets) an environment variable for one test.
class ScopedEnv {
 public:
  // The old value is saved before anything is changed. An absent value unsets the variable, which
  // is not the same as setting it to an empty text.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // the setenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores by whether the variable existed, so one that was unset before is unset again. Nested
  // scopes on the same name unwind correctly because locals are destroyed in reverse order.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------------------

TEST(BackendStatusJson, InitialStatusHasNineKeysInOrderWithNulls) {
  // Compares raw text instead of parsed JSON, so the key order, the missing spaces and the
  // explicit nulls all count.
  EXPECT_EQ(serialize_backend_status(initial_backend_status()),
            "{\"running\":false,\"healthy\":false,\"url\":null,\"token\":null,\"port\":null,"
            "\"python\":null,\"backend_kind\":\"vorpix-native\",\"backend_dir\":null,"
            "\"message\":\"Vorpix Native 后端尚未启动\"}");
}

TEST(BackendStatusJson, FullStatusKeepsOrderAndReplacesInvalidUtf8) {
  BackendStatus s;
  s.running = true;
  s.healthy = true;
  s.url = "http://127.0.0.1:4242";
  s.token = "t";
  s.port = 4242;
  s.backend_kind = std::string(kBackendKind);
  // The byte 0xff cannot occur in valid UTF-8. It comes out as the three bytes EF BF BD (U+FFFD),
  // while the text on both sides of it is kept.
  s.backend_dir = std::string(
      "/tmp/ph\xff"
      "oto");
  s.message = "m";
  EXPECT_EQ(serialize_backend_status(s),
            "{\"running\":true,\"healthy\":true,\"url\":\"http://127.0.0.1:4242\",\"token\":\"t\","
            "\"port\":4242,\"python\":null,\"backend_kind\":\"vorpix-native\","
            "\"backend_dir\":\"/tmp/ph\xEF\xBF\xBDoto\",\"message\":\"m\"}");
}

TEST(BackendStatusJson, MessagesNameTheBuiltInBackend) {
  const std::string display(kBackendDisplayName);
  EXPECT_EQ(ready_message(), display + " 后端已就绪");
  EXPECT_EQ(started_unhealthy_message(), display + " 后端已启动，但健康检查暂未通过");
  EXPECT_EQ(external_backend_message(),
            "当前 Native 开发包不包含 Python 后端，已启动 " + display + " 后端。");
  // This sentence joins "Vorpix " and the short name, where the others start from the display
  // name.
  EXPECT_EQ(not_started_message(), "Vorpix " + std::string(kBackendShortName) + " 后端尚未启动");
}

// ---------------------------------------------------------------------------

TEST(FindBackendDir, CandidatesAreTriedInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> env;  // folder name under the temp dir, or a raw value
    // When resource_known is false the shell gets no resource folder, and the two flags after it
    // are not used.
    bool env_static, source_static, resource_known, resource_static, nested_static;
    std::string expect;  // folder name, or "!" + error text
  };
  // The rows take away one winner after another. Where later candidates also hold `static`, a
  // change in the search order shows up as a wrong folder, not just as a missing one.
  const Case cases[] = {
      {"env wins over everything", "env", true, true, true, true, true, "env"},
      {"env without static falls through", "env", false, true, true, true, true, "source"},
      {"unset env, source root", std::nullopt, false, true, true, true, true, "source"},
      {"resource folder before its backend", std::nullopt, false, false, true, true, true,
       "resource"},
      {"only the nested backend folder", std::nullopt, false, false, true, false, true,
       "resource/backend"},
      {"resource folder unknown", std::nullopt, false, false, false, true, true, "!" + kNoStatic},
      {"nothing qualifies", "env", false, false, true, false, false, "!" + kNoStatic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    DesktopShell shell;
    shell.source_root = tmp.folder("source", c.source_static);
    if (c.resource_known) {
      fs::path resource = tmp.folder("resource", c.resource_static);
      // Lies inside the resource folder, but its `static` is one level deeper and so does not make
      // the resource folder itself qualify.
      tmp.folder("resource/backend", c.nested_static);
      shell.resource_dir = resource;
    }
    std::optional<std::string> env_value;
    // The folder is made even when it has no `static`, so the row tests a variable that names an
    // existing but unsuitable folder.
    if (c.env) env_value = tmp.folder(*c.env, c.env_static).string();
    ScopedEnv env("VORPIX_BACKEND_DIR", env_value);
    auto found = find_backend_dir(shell);
    // The "!" only marks an expected error and is cut off before the comparison.
    if (c.expect.starts_with("!")) {
      // The streamed value is read only when the assertion fails, which is just when a value
      // exists.
      ASSERT_FALSE(found.has_value()) << *found;
      EXPECT_EQ(found.error(), c.expect.substr(1));
    } else {
      ASSERT_TRUE(found.has_value()) << found.error();
      EXPECT_EQ(*found, tmp.path() / c.expect);
    }
  }
}

// The answer must be the variable's own text, not an absolute form of it, so it stays tied to the
// working folder of the moment.
TEST(FindBackendDir, EnvValueIsTakenAsItIsRelativeToTheWorkingFolder) {
  TempDir tmp;
  tmp.folder("work/rel", true);
  fs::path old = fs::current_path();
  fs::current_path(tmp.path() / "work");
  DesktopShell shell;
  // Has no `static`, so only the variable can supply the answer.
  shell.source_root = tmp.folder("source", false);
  {
    ScopedEnv env("VORPIX_BACKEND_DIR", "rel");
    auto found = find_backend_dir(shell);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, fs::path("rel"));
  }
  {
    // The empty text names the working folder itself.
    tmp.folder("work", true);
    ScopedEnv env("VORPIX_BACKEND_DIR", "");
    auto found = find_backend_dir(shell);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, fs::path(""));
  }
  // The working folder is shared by the whole process, so later tests would otherwise run inside
  // this temporary folder.
  fs::current_path(old);
}

// The folder named by the variable does hold `static` and would win by order; getting the source
// root instead shows that it was passed over for its name alone.
TEST(FindBackendDir, NonUnicodeEnvIsSkippedAndStaticMayBeAnyEntry) {
  TempDir tmp;
  fs::path odd = tmp.path() / "ph\xff";
  fs::create_directories(odd / "static");
  fs::path source = tmp.path() / "source";
  fs::create_directories(source);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the search.
  std::ofstream(source / "static") << "a plain file counts too";
  DesktopShell shell;
  shell.source_root = source;
  ScopedEnv env("VORPIX_BACKEND_DIR", odd.string());
  auto found = find_backend_dir(shell);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, source);
}

// An unusable source root ends the search with an error of its own, distinct from the one for a
// missing `static`.
TEST(FindBackendDir, EmptySourceRootCannotBeResolved) {
  ScopedEnv env("VORPIX_BACKEND_DIR", std::nullopt);
  DesktopShell shell;
  auto found = find_backend_dir(shell);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "无法解析开发目录");
}

// ---------------------------------------------------------------------------

TEST(Token, IsALowerCaseVersion4Uuid) {
  // The fixed 4 is the UUID version, and the [89ab] after the next dash holds the variant bits 10
  // in its top two bits.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  // The set drops duplicates, so a single repeated token among the 64 would leave fewer than 64
  // entries.
  for (int i = 0; i < 64; ++i) {
    std::string token = make_token();
    EXPECT_TRUE(std::regex_match(token, form)) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ProbeBackendPort, AnswersOnlyForAListeningPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is still zero, so the system picks a free port; getsockname then reads back
  // which one it was.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  // A bound socket refuses connections until listen is called, so holding a port is not enough for
  // the probe.
  EXPECT_FALSE(probe_backend_port(port)) << "bound but not listening";
  ASSERT_EQ(::listen(fd, 4), 0);
  // Nobody calls accept here: the kernel completes the connection into the listen queue, and that
  // is all the probe needs.
  EXPECT_TRUE(probe_backend_port(port));
  ::close(fd);
  EXPECT_FALSE(probe_backend_port(port));
}

TEST(ChooseFreePort, GivesAPortNothingListensOn) {
  auto port = choose_free_port();
  ASSERT_TRUE(port.has_value()) << port.error();
  EXPECT_NE(*port, 0);
  // Holds only while no other program takes the port between the choice and this probe, since
  // nothing reserves it.
  EXPECT_FALSE(probe_backend_port(*port));
}

// ---------------------------------------------------------------------------
// Starting the real server.

class StartBackend : public ::testing::Test {
 protected:
  // With no resource folder, the source root is the only candidate left, so removing its `static`
  // is enough to make a start fail.
  void SetUp() override {
    shell_.source_root = tmp_.folder("source", true);
    shell_.resource_dir = std::nullopt;
  }
  // Answers the HTTP status, or -1 when no response came at all, so a refused token (403) can be
  // told from a dead server. An absent token sends no header.
  static int get_health(std::uint16_t port, const std::optional<std::string>& token) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    httplib::Headers headers;
    if (token) headers.emplace("X-Token", *token);
    auto res = client.Get("/api/desktop/health", headers);
    return res ? res->status : -1;
  }

  TempDir tmp_;
  DesktopShell shell_;
  // As members, these keep both variables unset from before SetUp until after the test body. A
  // ScopedEnv inside a test nests within them and falls back to unset.
  ScopedEnv no_dir_{"VORPIX_BACKEND_DIR", std::nullopt};
  ScopedEnv no_kind_{"VORPIX_BACKEND", std::nullopt};
};

TEST_F(StartBackend, StartsAGuardedServerAndRecordsItsStatus) {
  BackendState state;
  auto status = start_backend(shell_, state);
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_TRUE(status->port.has_value());
  const std::uint16_t port = *status->port;
  EXPECT_TRUE(status->running);
  EXPECT_TRUE(status->healthy);
  EXPECT_EQ(status->url, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(status->backend_dir, shell_.source_root.string());
  EXPECT_EQ(status->message, ready_message());
  EXPECT_EQ(status->backend_kind, kBackendKind);
  EXPECT_FALSE(status->python.has_value());
  ASSERT_TRUE(status->token.has_value());
  // Compared through the JSON, which covers all nine fields at once.
  EXPECT_EQ(serialize_backend_status(state.status), serialize_backend_status(*status));
  EXPECT_TRUE(state.server.has_value());

  // The token of the status is the one the server checks.
  EXPECT_EQ(get_health(port, std::nullopt), 403);
  // A missing token and a wrong one get the same refusal.
  EXPECT_EQ(get_health(port, std::string("not-the-token")), 403);
  EXPECT_EQ(get_health(port, status->token), 200);
}

TEST_F(StartBackend, RestartStopsTheOldPortAndMakesANewToken) {
  BackendState state;
  auto first = start_backend(shell_, state);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = start_backend(shell_, state);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(first->token, second->token);
  // The old server is stopped before the new one starts, so its port no longer accepts
  // connections.
  EXPECT_FALSE(probe_backend_port(*first->port));
  EXPECT_TRUE(probe_backend_port(*second->port));
  EXPECT_EQ(get_health(*second->port, second->token), 200);
  // The first token dies with its server, so a page that holds an older status must fetch the new
  // one after a restart.
  EXPECT_EQ(get_health(*second->port, first->token), 403);
}

// The variable changes only the message: even for "python" the built-in server is started and is
// healthy. The match is exact, so another case or a leading space counts as not asked for.
TEST_F(StartBackend, ExternalBackendIsAskedForOnlyByExactlyPython) {
  const std::pair<const char*, bool> cases[] = {
      {"python", true}, {"Python", false}, {" python", false}, {"", false}};
  for (const auto& [value, external] : cases) {
    SCOPED_TRACE(value);
    // Hides the fixture's unset variable for one round of the loop.
    ScopedEnv kind("VORPIX_BACKEND", std::string(value));
    BackendState state;
    auto status = start_backend(shell_, state);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_TRUE(status->healthy);
    EXPECT_EQ(status->message, external ? external_backend_message() : ready_message());
  }
}

TEST_F(StartBackend, LaunchWithoutStaticRecordsTheFailureAndKeepsGoing) {
  DesktopShell bare;
  bare.source_root = tmp_.folder("bare", false);
  BackendState state;
  // Unlike start_backend, this returns nothing and stores the error as the status message. The
  // port stays null, so the later refresh has nothing to probe and changes nothing.
  setup_start_backend(bare, state);
  EXPECT_FALSE(state.server.has_value());
  EXPECT_EQ(
      serialize_backend_status(state.status),
      "{\"running\":false,\"healthy\":false,\"url\":null,\"token\":null,\"port\":null,"
      "\"python\":null,\"backend_kind\":\"vorpix-native\",\"backend_dir\":null,\"message\":\"" +
          kNoStatic + "\"}");
  // The status command then answers the stored failure unchanged.
  EXPECT_EQ(serialize_backend_status(refresh_backend_status(state)),
            serialize_backend_status(state.status));
}

TEST_F(StartBackend, FailedRestartLeavesNoServerAndTheStatusStopsClaimingReady) {
  BackendState state;
  auto first = start_backend(shell_, state);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Makes the second start fail at its search for the pages, which comes after the old server has
  // been stopped.
  fs::remove(shell_.source_root / "static");

  auto restarted = start_backend(shell_, state);
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error(), kNoStatic);
  // The stop is not undone by the failure: no server is left, although the stored status still
  // describes the first one.
  EXPECT_FALSE(state.server.has_value());
  EXPECT_FALSE(probe_backend_port(*first->port));
  EXPECT_EQ(state.status.message, ready_message()) << "a failed restart leaves the stored status";

  BackendStatus refreshed = refresh_backend_status(state);
  EXPECT_FALSE(refreshed.running);
  EXPECT_FALSE(refreshed.healthy);
  // Refreshing corrects only the two flags; the port and the message of the last successful start
  // remain.
  EXPECT_EQ(refreshed.port, first->port);
  EXPECT_EQ(refreshed.message, ready_message());
}

TEST_F(StartBackend, RefreshReplacesTheMessageOnlyWhenThePortAnswers) {
  BackendState state;
  auto status = start_backend(shell_, state);
  ASSERT_TRUE(status.has_value()) << status.error();
  // Both fields are spoiled by hand, so correct values afterwards can only come from the refresh.
  state.status.message = "something older";
  state.status.healthy = false;
  BackendStatus refreshed = refresh_backend_status(state);
  EXPECT_TRUE(refreshed.healthy);
  EXPECT_TRUE(refreshed.running);
  EXPECT_EQ(refreshed.message, ready_message());

  // The close path stops the server; the status is left for the page.
  stop_backend(shell_, state, "closing");
  EXPECT_FALSE(state.server.has_value());
  EXPECT_FALSE(probe_backend_port(*status->port));
  // Differs from the ready text, so a refresh that overwrote the message without an answer from
  // the port would be noticed.
  state.status.message = "kept";
  refreshed = refresh_backend_status(state);
  EXPECT_FALSE(refreshed.healthy);
  EXPECT_FALSE(refreshed.running);
  EXPECT_EQ(refreshed.message, "kept");
}

// A request that waits for the folder dialog must not hold a restart up: the
// restart fails the open dialog, the request answers, and the new server
// lends a working dialog again.
TEST_F(StartBackend, RestartFailsAnOpenFolderDialogInsteadOfWaitingForIt) {
  desktop_testing::FakeUi ui;
  // Must be set before the first start, since this server is the one that has to open the dialog.
  shell_.dialogs = std::make_shared<FolderDialogs>(ui.context(), ui.show());
  BackendState state;
  auto first = start_backend(shell_, state);
  ASSERT_TRUE(first.has_value()) << first.error();

  auto browse = [](const BackendStatus& status) {
    httplib::Client client("127.0.0.1", *status.port);
    // Longer than the 30 seconds allowed for the restart below, so the client does not give up
    // first and hide a restart that hangs.
    client.set_read_timeout(60);
    auto res = client.Post("/api/browse_folder", {{"X-Token", *status.token}}, "", "text/plain");
    return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, std::string());
  };
  auto waiting = std::async(std::launch::async, browse, *first);
  // Without this wait the restart could run before the request arrives, and no dialog would be
  // open for it to fail.
  ui.wait_shown(1);  // the dialog is open; nobody answers it

  // Runs on its own thread so that a restart stuck behind the dialog shows up as a timeout in the
  // check below.
  auto restart = std::async(std::launch::async, [&] { return start_backend(shell_, state); });
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the restart waits for the open dialog";
  auto second = restart.get();
  ASSERT_TRUE(second.has_value()) << second.error();
  auto [status, body] = waiting.get();
  // The waiting request still gets a proper HTTP answer from the old server instead of a dropped
  // connection, which browse would report as -1.
  EXPECT_EQ(status, 500);
  EXPECT_NE(body.find("系统选择对话框没有返回结果: "), std::string::npos) << body;

  // Uses the port and token of the second status. Both servers share one FolderDialogs, so this
  // also shows that failing its open dialog did not leave it unusable.
  auto picked = std::async(std::launch::async, browse, *second);
  ui.answer(2, 1, std::filesystem::path("/photos/next"));
  auto [status2, body2] = picked.get();
  EXPECT_EQ(status2, 200);
  EXPECT_NE(body2.find("\"folder\":\"/photos/next\""), std::string::npos) << body2;
}

}  // namespace
}  // namespace vorpix
