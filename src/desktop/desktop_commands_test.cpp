#include "desktop/desktop_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "backend/platform/launcher.h"

namespace vorpix {
namespace {

const std::string kRefused = "只能打开 http/https 下载链接";

TEST(OpenExternalUrl, OnlyHttpAndHttpsLinksReachTheLauncherTrimmed) {
  struct Case {
    std::string input;
    std::optional<std::string> launched;  // absent: refused
  };
  const Case cases[] = {
      {"https://example.com/app.zip", "https://example.com/app.zip"},
      {"  https://example.com/a b  \n", "https://example.com/a b"},
      {"\u3000\u00a0http://example.com\u2029\u0085", "http://example.com"},
      {"http://", "http://"},
      {"HTTPS://example.com", std::nullopt},
      {"Http://example.com", std::nullopt},
      {"ftp://example.com/file", std::nullopt},
      {"example.com", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
      {" \u200bhttps://example.com", std::nullopt},  // a zero-width space is no white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<std::string> launched;
    auto result =
        open_external_url(c.input, [&](const std::string& url) -> std::expected<void, std::string> {
          launched.push_back(url);
          return {};
        });
    if (c.launched) {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(launched, std::vector<std::string>{*c.launched});
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), kRefused);
      // A refusal must come before the launcher is called, not after it.
      EXPECT_TRUE(launched.empty());
    }
  }
}

TEST(OpenExternalUrl, LauncherFailureIsReportedWithItsText) {
  auto result = open_external_url(
      "https://example.com", [](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("No such file or directory (os error 2)"));
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "打开下载链接失败：No such file or directory (os error 2)");
}

// The real launcher: the link reaches `xdg-open` as one argument, verbatim,
// even when it holds shell syntax.
TEST(OpenExternalUrl, RealLauncherPassesTheLinkAsOneArgument) {
  char dir_template[] = "/tmp/vorpix-xdg-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string record = dir + "/record";
  {
    std::ofstream script(dir + "/xdg-open");
    // The script writes its argument count and then each argument, every one followed by "|". It
    // writes to a temporary name and renames it, so the polling loop below cannot read a
    // half-written record.
    script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << record << ".tmp'\nmv '" << record
           << ".tmp' '" << record << "'\n";
  }
  ::chmod((dir + "/xdg-open").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);
  // If a shell ever expanded this link, `$(touch …)` would create the file `pwned`, and the
  // semicolon, ampersand and quotes would split or change the argument.
  const std::string link = "https://example.com/?q=$(touch " + dir + "/pwned);a=1&b='x'";
  auto result = open_external_url(
      "  " + link, [](const std::string& url) { return open_with_default_app(url); });
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(result.has_value()) << result.error();

  std::string got;
  // The script runs in a process of its own, so its record may appear late; 500 rounds of 10 ms
  // allow about five seconds.
  for (int i = 0; i < 500 && got.empty(); ++i) {
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    got = text.str();
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The leading 1 is the argument count. The two blanks put before the link are gone, and the rest
  // is unchanged.
  EXPECT_EQ(got, "1|" + link + "|");
  EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------

struct Dispatch {
  // The launcher lambda and the reply in call() hold `this`, so a Dispatch must stay where it was
  // built and not be copied or moved.
  DesktopCommands commands;
  std::vector<std::string> launched;
  std::vector<CommandResult> replies;

  Dispatch() {
    commands.state = std::make_shared<BackendState>();
    commands.run_in_background = [](std::function<void()> fn) { fn(); };
    // Picks a folder with an invalid UTF-8 byte. The literal is split because `a` is a hex digit
    // and would otherwise be read as part of the \xff escape.
    commands.show_folder_dialog = [](FolderDialogDone done) {
      done(
          std::filesystem::path("/photos/\xff"
                                "a"));
    };
    commands.launch_url = [this](const std::string& url) -> std::expected<void, std::string> {
      launched.push_back(url);
      return {};
    };
  }
  bool call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    return desktop_invoke_handler(commands, name, args,
                                  [this](CommandResult r) { replies.push_back(std::move(r)); });
  }
};

// An unknown name gives false and no reply, so the caller has to answer the page itself.
TEST(DesktopInvokeHandler, OnlyTheFourExactNamesAreHandled) {
  for (const char* name :
       {"Backend_status", "PICK_FOLDER", "restart-backend", "open_external_url ", "", "status"}) {
    Dispatch d;
    EXPECT_FALSE(d.call(name)) << name;
    EXPECT_TRUE(d.replies.empty()) << name;
  }
}

TEST(DesktopInvokeHandler, CommandsAnswerJsonValuesOrErrorTexts) {
  Dispatch d;
  ASSERT_TRUE(d.call("backend_status"));
  ASSERT_TRUE(d.call("pick_folder"));
  ASSERT_TRUE(d.call("open_external_url", {{"url", " https://example.com "}}));
  ASSERT_TRUE(d.call("open_external_url", {{"url", "ftp://example.com"}}));
  ASSERT_TRUE(d.call("open_external_url", {{"url", 42}}));
  ASSERT_TRUE(d.call("open_external_url", nlohmann::json::object()));
  // Every call gave exactly one reply, in call order, including the two with bad arguments; the
  // indexes below rely on that.
  ASSERT_EQ(d.replies.size(), 6u);
  EXPECT_EQ(d.replies[0].value(), serialize_backend_status(initial_backend_status()));
  EXPECT_EQ(d.replies[1].value(),
            "\"/photos/\xEF\xBF\xBD"
            "a\"");
  EXPECT_EQ(d.replies[2].value(), "null");
  EXPECT_EQ(d.replies[3].error(), kRefused);
  EXPECT_FALSE(d.replies[4].has_value());
  EXPECT_FALSE(d.replies[5].has_value());
  // Only the accepted link was launched, without its surrounding blanks.
  EXPECT_EQ(d.launched, std::vector<std::string>{"https://example.com"});
}

// Cancelling is a normal result and not an error: the reply holds the JSON value null.
TEST(DesktopInvokeHandler, CancelledPickAnswersNull) {
  Dispatch d;
  d.commands.show_folder_dialog = [](FolderDialogDone done) { done(std::nullopt); };
  ASSERT_TRUE(d.call("pick_folder"));
  ASSERT_EQ(d.replies.size(), 1u);
  EXPECT_EQ(d.replies[0].value(), "null");
}

TEST(DesktopInvokeHandler, FailedRestartPassesTheStartErrorOn) {
  Dispatch d;
  char dir_template[] = "/tmp/vorpix-bare-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  // An empty folder without `static`; with the variable unset and no resource folder, no candidate
  // is left.
  d.commands.shell.source_root = dir_template;
  ::unsetenv("VORPIX_BACKEND_DIR");
  ASSERT_TRUE(d.call("restart_backend"));
  ASSERT_EQ(d.replies.size(), 1u);
  EXPECT_EQ(
      d.replies[0].error(),
      "未找到 static 资源目录。开发时请在项目根目录运行；打包时请确认 static 资源已随包分发。");
  std::filesystem::remove_all(dir_template);
}

}  // namespace
}  // namespace vorpix
