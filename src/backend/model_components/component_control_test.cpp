/*
 * Runs the pause, cancel, delete and status functions against real files in a temporary folder and
 * reads the files back to see what was settled. Each scenario seeds a state file, and often a
 * partial download, then makes the call. Whether a run counts as live depends on the install lock,
 * not on the state file: a test plays the running installation by taking that lock itself and
 * keeping it during the call. Leaving it free makes the same state file count as left over from an
 * ended run.
 */
#include "backend/model_components/component_control.h"

#include <gtest/gtest.h>

#include "backend/model_components/component_records.h"
#include "backend/model_components/install_lock.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// GoogleTest builds a new fixture for each test, so every test has its own dir_ and no files carry
// over. Rows of a table inside one test do share the folder, which is why they seed their files
// again.
class ComponentControl : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "model_components"; }
  fs::path state_file() const { return root() / "expert/install_state.json"; }
  fs::path control_file() const { return root() / "expert/install_control.json"; }
  // The lookup result is dereferenced unchecked, so the catalogue must contain "expert"; the paths
  // above spell out the same id.
  const CatalogueEntry& catalogued() const { return *find_catalogue_entry("expert"); }
  // Starts from a failed record so that an error text is present whatever status is set, which
  // lets a test tell a kept error from a cleared one. The assertion ends only this helper on
  // failure, not the calling test.
  void state(const std::string& status) const {
    InstallState s = install_state_failed("expert", "models/a.onnx", 1, 4, "earlier failure");
    s.status = status;
    ASSERT_TRUE(write_install_state(state_file(), s));
  }
  TempDir dir_;
};

TEST_F(ComponentControl, PauseAndCancelSettleTheStatus) {
  struct Case {
    ControlAction action;
    const char* found;
    const char* written;
    bool error_kept;
  };
  // Statuses that claim a run are first turned into "error", then judged: "running" becomes
  // "error" and so "cancelled" or "paused". "done" is not touched by that step and matches neither
  // final list, so it ends as a request. The same goes for pausing "paused", as a pause settles
  // only "error" and "pause_requested".
  const Case cases[] = {
      {ControlAction::cancel, "error", "cancelled", false},
      {ControlAction::cancel, "paused", "cancelled", false},
      {ControlAction::cancel, "cancelled", "cancelled", false},
      {ControlAction::cancel, "cancel_requested", "cancelled", false},
      // No run holds the lock: a state that claims one is a failed run's.
      {ControlAction::cancel, "running", "cancelled", false},
      {ControlAction::cancel, "pause_requested", "cancelled", false},
      {ControlAction::cancel, "done", "cancel_requested", true},
      {ControlAction::pause, "error", "paused", true},
      {ControlAction::pause, "pause_requested", "paused", true},
      {ControlAction::pause, "running", "paused", true},
      {ControlAction::pause, "cancel_requested", "paused", true},
      {ControlAction::pause, "paused", "pause_requested", true},
      {ControlAction::pause, "done", "pause_requested", true},
  };
  for (const auto& c : cases) {
    const bool cancel = c.action == ControlAction::cancel;
    SCOPED_TRACE(std::string(cancel ? "cancel of " : "pause of ") + c.found);
    state(c.found);
    // Written again for each row, since a row that ended in "cancelled" has removed the folder.
    write_bytes(root() / "expert.installing/models/a.onnx.part", "x");
    auto view = request_install_control(root(), catalogued(), c.action);
    ASSERT_TRUE(view) << view.error().text;
    auto written = read_install_state(state_file());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, c.written);
    EXPECT_EQ(written->error.has_value(), c.error_kept);
    EXPECT_EQ(written->bytes_done, 0u);
    EXPECT_EQ(written->current, "models/a.onnx") << "the other fields stay as read";
    EXPECT_EQ(view->install_state->status, c.written) << "the answer shows the new state";
    // The folder must vanish exactly when "cancelled" is written. The std::string makes this a
    // comparison of text; two char pointers would be compared by address.
    EXPECT_EQ(fs::exists(root() / "expert.installing"), std::string(c.written) != "cancelled");
    const InstallControl control = read_install_control(control_file());
    // Both flags are written on every request, so a cancel also withdraws an earlier pause, and
    // the reverse.
    EXPECT_EQ(control.pause_requested, !cancel);
    EXPECT_EQ(control.cancel_requested, cancel);
  }
}

TEST_F(ComponentControl, PauseOfANeverInstalledComponent) {
  // The component folder does not exist yet; the request creates it to hold the control file. With
  // no state to read, the settling step is skipped entirely.
  auto view = request_install_control(root(), catalogued(), ControlAction::pause);
  ASSERT_TRUE(view) << view.error().text;
  EXPECT_EQ(view->status, "not_installed");
  EXPECT_FALSE(view->install_state);
  EXPECT_TRUE(read_install_control(control_file()).pause_requested);
  EXPECT_FALSE(fs::exists(state_file())) << "no state file is made";
}

// While a run is live, pause and cancel only ask: the run settles its own end.
TEST_F(ComponentControl, ALiveRunIsNeverOverwritten) {
  auto lock = InstallLock::try_take(root(), "expert");
  // Two levels are checked: the outer one says the attempt itself did not fail, the inner one that
  // the lock was obtained. It is held until the end of the test, so every request below finds a
  // live run.
  ASSERT_TRUE(lock && *lock);
  state("running");
  ASSERT_TRUE(request_install_control(root(), catalogued(), ControlAction::cancel));
  EXPECT_EQ(read_install_state(state_file())->status, "cancel_requested");
  state("running");
  ASSERT_TRUE(request_install_control(root(), catalogued(), ControlAction::pause));
  EXPECT_EQ(read_install_state(state_file())->status, "pause_requested");
  // With the lock free this pause would settle to "paused"; under a live run it stays a request.
  state("pause_requested");
  ASSERT_TRUE(request_install_control(root(), catalogued(), ControlAction::pause));
  EXPECT_EQ(read_install_state(state_file())->status, "pause_requested");
  // "paused" would become "cancelled" if no run were live, and the partial download would be
  // deleted. Here the state only asks and the folder stays.
  state("paused");
  write_bytes(root() / "expert.installing/models/a.onnx.part", "x");
  ASSERT_TRUE(request_install_control(root(), catalogued(), ControlAction::cancel));
  EXPECT_EQ(read_install_state(state_file())->status, "cancel_requested");
  EXPECT_TRUE(fs::exists(root() / "expert.installing")) << "the run still uses it";
}

// The view tells a live run from the state a finished one left behind: a
// state that claims a run while nobody holds the lock reads as failed, with
// the error the run recorded, else the interruption text.
TEST_F(ComponentControl, AStateThatOutlivedItsRunReadsAsFailed) {
  struct Case {
    const char* status;
    std::optional<std::string> error;
    bool live;
    const char* shown_status;
    std::optional<std::string> shown_error;
  };
  const std::string interrupted(kInstallInterruptedText);
  // The pairs to compare are the same status with and without a lock: "running" shows as "error"
  // when free and as itself when held. "paused" and "done" claim no run, so they are shown
  // unchanged although the lock is free.
  const Case cases[] = {
      {"running", std::nullopt, false, "error", interrupted},
      {"running", "version mismatch", false, "error", "version mismatch"},
      {"cancel_requested", std::nullopt, false, "error", interrupted},
      {"pause_requested", std::nullopt, false, "error", interrupted},
      {"running", std::nullopt, true, "running", std::nullopt},
      {"cancel_requested", std::nullopt, true, "cancel_requested", std::nullopt},
      {"paused", std::nullopt, false, "paused", std::nullopt},
      {"done", std::nullopt, false, "done", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.live ? ", live" : ", no run"));
    InstallState s = install_state_running("expert", "models/a.onnx", 1, 4);
    s.status = c.status;
    s.error = c.error;
    // A nonzero count, so that a view that reset the progress while changing the status would be
    // noticed.
    s.bytes_done = 77;
    ASSERT_TRUE(write_install_state(state_file(), s));
    // Declared outside the branch so that a taken lock outlasts it and still holds when the view
    // is computed. It goes out of scope with the row, leaving the next one to start without it.
    std::optional<InstallLock> lock;
    if (c.live) {
      auto taken = InstallLock::try_take(root(), "expert");
      ASSERT_TRUE(taken && *taken);
      lock = std::move(*taken);
    }
    const ComponentView view = component_status(root(), catalogued());
    ASSERT_TRUE(view.install_state);
    EXPECT_EQ(view.install_state->status, c.shown_status);
    EXPECT_EQ(view.install_state->error, c.shown_error);
    EXPECT_EQ(view.install_state->current, "models/a.onnx") << "the rest as the run left it";
    EXPECT_EQ(view.install_state->bytes_done, 77u);
    EXPECT_EQ(read_install_state(state_file())->status, c.status) << "the view writes nothing";
  }
}

TEST_F(ComponentControl, DeleteRemovesBothFoldersUnlessARunIsGoing) {
  write_bytes(root() / "expert/models/dinov2-small.onnx", "m");
  write_bytes(root() / "expert.installing/models/a.onnx.part", "x");
  for (const char* status : {"running", "pause_requested"}) {
    SCOPED_TRACE(status);
    state(status);
    // The lock belongs to this pass of the loop and is released at its end; the delete after the
    // loop relies on that.
    auto lock = InstallLock::try_take(root(), "expert");
    ASSERT_TRUE(lock && *lock);
    auto refused = delete_component(root(), catalogued());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::conflict);
    EXPECT_EQ(refused.error().text, "组件正在安装中，当前版本请等待安装结束后再删除。");
    // The refusal carries the component's view, so a caller can show the current status without
    // asking again.
    EXPECT_EQ(refused.error().details["component"]["install_state"]["status"], status);
    EXPECT_TRUE(fs::exists(root() / "expert/models/dinov2-small.onnx"));
  }

  // The lock is free: the "running" that a run left behind holds nothing up.
  state("running");
  auto deleted = delete_component(root(), catalogued());
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(deleted->status, "not_installed");
  EXPECT_FALSE(fs::exists(root() / "expert"));
  EXPECT_FALSE(fs::exists(root() / "expert.installing"));

  // Nothing there at all; or only the temporary folder.
  EXPECT_TRUE(delete_component(root(), catalogued()));
  write_bytes(root() / "expert.installing/x.part", "x");
  EXPECT_TRUE(delete_component(root(), catalogued()));
  EXPECT_FALSE(fs::exists(root() / "expert.installing"));
}

}  // namespace
}  // namespace vorpix
