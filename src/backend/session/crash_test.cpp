// A process that is killed while it moves a session's photos into winners
// and losers must leave every photo exactly once, whole, somewhere under the
// folder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "backend/session/apply.h"
#include "backend/session/state_file.h"
#include "support/session_fixture.h"

namespace vorpix {
namespace {

using testing::folder_files;
using testing::SessionTempDir;
using testing::write_bytes;

constexpr int kGroups = 60;

SessionState decided_session(const SessionTempDir& dir) {
  SessionState s;
  s.folder = dir.str();
  s.mode = "move";
  for (int g = 0; g < kGroups; ++g) {
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
      // Same names in two sub-folders, so clashes are part of the run.
      const std::string rel =
          (g % 2 ? "x/" : "y/") + std::string("IMG_") + std::to_string(g / 2 * 3 + i) + ".JPG";
      paths.push_back(dir.str(rel));
    }
    s.companions[paths[0]] = {paths[0].substr(0, paths[0].size() - 4) + ".CR3"};
    GroupState grp = new_group_state(paths);
    grp.winner = paths[0];
    grp.losers = {paths[1], paths[2]};
    grp.left.reset();
    grp.right.reset();
    grp.pending.clear();
    grp.finished = true;
    s.groups.push_back(std::move(grp));
  }
  return s;
}

void make_files(const SessionTempDir& dir, const SessionState& s) {
  // Contents a few KiB long, so a torn file would be visible.
  for (const auto& g : s.groups)
    for (const auto& p : g.images) write_bytes(p, std::string(4096, 'x') + p);
  for (const auto& [photo, list] : s.companions)
    for (const auto& c : list) write_bytes(c, std::string(8192, 'r') + c);
  (void)dir;
}

TEST(SessionCrash, KilledWhileMovingLosesNothing) {
  std::mt19937 rng(20261217);
  int interrupted = 0;
  for (int round = 0; round < 12; ++round) {
    SessionTempDir dir;
    SessionState s = decided_session(dir);
    make_files(dir, s);
    std::multiset<std::string> before;
    for (const auto& [rel, content] : folder_files(dir.path())) before.insert(content);

    // The child reports each group it has applied through a pipe; the kill
    // comes after a random number of groups and a random moment more, so it
    // lands in the middle of the work however fast or loaded the machine is.
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      for (std::size_t i = 0; i < s.groups.size(); ++i) {
        (void)apply_finished_group(s, i);
        (void)save_session_state(s);
        const char done = 'g';
        (void)!::write(progress[1], &done, 1);
      }
      ::_exit(0);
    }
    ::close(progress[1]);
    const int groups_before_kill = 1 + static_cast<int>(rng() % (kGroups / 2));
    for (int seen = 0; seen < groups_before_kill;) {
      char done = 0;
      const ssize_t n = ::read(progress[0], &done, 1);
      if (n == 1)
        ++seen;
      else if (n == 0 || errno != EINTR)
        break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(child, SIGKILL);
    ::close(progress[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Cut short in the middle: some photos moved, some not yet.
    if (WIFSIGNALED(status) && std::filesystem::exists(dir.path() / "winners") &&
        !std::filesystem::is_empty(dir.path() / "x"))
      ++interrupted;

    std::multiset<std::string> after;
    for (const auto& [rel, content] : folder_files(dir.path())) after.insert(content);
    ASSERT_EQ(after, before) << "round " << round;
  }
  // Kills are meant to land in the middle of the work; without that the
  // check above proves nothing.
  EXPECT_GT(interrupted, 0);
  RecordProperty("interrupted_rounds", interrupted);
}

}  // namespace
}  // namespace vorpix
