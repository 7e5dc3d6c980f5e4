/*
 * Starts real child processes through spawn_detached and open_with_default_app, with small shell
 * scripts placed first on PATH. A script writes its arguments to a file named by an environment
 * variable; the test waits for that file, splits it and compares it with what was sent. Since
 * children run on their own, the checks poll with a time limit.
 */
#include "backend/platform/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in `xdg-open` (and `vorpix-echo-args`) early on PATH that records
// the arguments it received, NUL-separated, so a test sees exactly what the
// program got.
class StandInPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it needs a writable string, which then holds the
    // real folder name.
    std::string tmpl = (fs::temp_directory_path() / "vorpix-launch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "bin");
    // Writes to a ".part" file and renames it at the end, so the final name appears only with
    // complete contents. recorded_args relies on this, as it waits just for the file to exist.
    const std::string script =
        "#!/bin/sh\n"
        "out=\"$VORPIX_ARGV_OUT\"\n"
        ": > \"$out.part\"\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out.part\"; done\n"
        "mv \"$out.part\" \"$out\"\n";
    for (const char* name : {"xdg-open", "vorpix-echo-args"}) {
      std::ofstream(dir_ / "bin" / name) << script;
      fs::permissions(dir_ / "bin" / name, fs::perms::owner_all);
    }
    std::ofstream(dir_ / "bin" / "vorpix-not-executable") << "#!/bin/sh\n";
    // Found on PATH but lacking execute permission, which gives "Permission denied" and not "No
    // such file".
    fs::permissions(dir_ / "bin" / "vorpix-not-executable", fs::perms::owner_read);

    const char* path = ::getenv("PATH");
    old_path_ = path ? std::optional<std::string>(path) : std::nullopt;
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(),
             1);
    ::setenv("VORPIX_ARGV_OUT", (dir_ / "argv").c_str(), 1);
  }
  void TearDown() override {
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
    ::unsetenv("VORPIX_ARGV_OUT");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The arguments the stand-in recorded; waits for the child to finish writing.
  std::vector<std::string> recorded_args() {
    const fs::path out = dir_ / "argv";
    // Waits at most 1000 times 10 ms, about ten seconds. If nothing appears, the result is empty
    // and the comparison fails instead of hanging.
    for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(out, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::vector<std::string> args;
    std::string all = ss.str();
    size_t start = 0;
    // Each argument ends with a NUL, so empty ones survive: "a\0\0" gives "a" and "".
    for (size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1) {
      args.push_back(all.substr(start, nul - start));
    }
    return args;
  }

  // True once the child is gone from the process table, i.e. it was reaped.
  static bool reaped(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      // Signal 0 only probes for the process. A zombie still counts as present, so ESRCH means it
      // was reaped.
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path dir_;
  std::optional<std::string> old_path_;
};

// A shell would run the touch command here and create the file whose absence is checked below.
const std::vector<std::string> kHostileArguments = {
    "/photos/Wedding 2024/day one",
    "it's \"quoted\"",
    "a; rm -rf /tmp/vorpix-should-not-exist",
    "$(touch /tmp/vorpix-should-not-exist)",
    "`id` && echo $HOME | cat",
    "https://example.com/download?a=1&b=2#frag",
    "",
    "tab\there\nnewline",
};

TEST_F(StandInPrograms, ArgumentsArriveVerbatimWithoutAShell) {
  std::vector<std::string> argv = {"vorpix-echo-args"};
  argv.insert(argv.end(), kHostileArguments.begin(), kHostileArguments.end());
  auto pid = spawn_detached(argv);
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_EQ(recorded_args(), kHostileArguments);
  EXPECT_TRUE(reaped(*pid)) << "child left as a zombie";
  EXPECT_FALSE(fs::exists("/tmp/vorpix-should-not-exist"));
}

TEST_F(StandInPrograms, OpensTargetsWithXdgOpen) {
  for (const std::string& target :
       {std::string("/photos/Wedding 2024/$(reboot); `id`"), std::string("https://a.b/c?d=e&f")}) {
    SCOPED_TRACE(target);
    // Without this, the wait would end at once on the previous target's record.
    fs::remove(dir_ / "argv");
    auto r = open_with_default_app(target);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(recorded_args(), std::vector<std::string>{target});
  }
}

TEST_F(StandInPrograms, RefusesTargetsThatWouldBeOptions) {
  for (const char* target : {"", "--help", "-x"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(open_with_default_app(target).has_value());
  }
  // Gives a wrongly started script time to leave its file before absence is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir_ / "argv"));  // xdg-open never ran
}

TEST_F(StandInPrograms, FailureToStartIsReportedAsTheSystemText) {
  struct Case {
    std::vector<std::string> argv;
    const char* text;
  };
  const Case cases[] = {
      {{"vorpix-no-such-program"}, "No such file or directory (os error 2)"},
      {{"vorpix-not-executable"}, "Permission denied (os error 13)"},
      {{}, "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = spawn_detached(c.argv);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.text);
  }

  // Without xdg-open anywhere on PATH, opening fails with the same kind of text.
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  auto r = open_with_default_app("/photos");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vorpix
