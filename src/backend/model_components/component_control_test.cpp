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

class ComponentControl : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "model_components"; }
  fs::path state_file() const { return root() / "expert/install_state.json"; }
  fs::path control_file() const { return root() / "expert/install_control.json"; }
  const CatalogueEntry& catalogued() const { return *find_catalogue_entry("expert"); }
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
  const Case cases[] = {
      {ControlAction::cancel, "error", "cancelled", false},
      {ControlAction::cancel, "paused", "cancelled", false},
      {ControlAction::cancel, "cancelled", "cancelled", false},
      {ControlAction::cancel, "cancel_requested", "cancelled", false},
      {ControlAction::cancel, "running", "cancel_requested", true},
      {ControlAction::cancel, "done", "cancel_requested", true},
      {ControlAction::cancel, "pause_requested", "cancel_requested", true},
      {ControlAction::pause, "error", "paused", true},
      {ControlAction::pause, "pause_requested", "paused", true},
      {ControlAction::pause, "running", "pause_requested", true},
      {ControlAction::pause, "paused", "pause_requested", true},
      {ControlAction::pause, "done", "pause_requested", true},
  };
  for (const auto& c : cases) {
    const bool cancel = c.action == ControlAction::cancel;
    SCOPED_TRACE(std::string(cancel ? "cancel of " : "pause of ") + c.found);
    state(c.found);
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
    EXPECT_EQ(fs::exists(root() / "expert.installing"), std::string(c.written) != "cancelled");
    const InstallControl control = read_install_control(control_file());
    EXPECT_EQ(control.pause_requested, !cancel);
    EXPECT_EQ(control.cancel_requested, cancel);
  }
}

TEST_F(ComponentControl, PauseOfANeverInstalledComponent) {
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
  ASSERT_TRUE(lock && *lock);
  state("pause_requested");
  ASSERT_TRUE(request_install_control(root(), catalogued(), ControlAction::pause));
  EXPECT_EQ(read_install_state(state_file())->status, "pause_requested");
  state("paused");
  write_bytes(root() / "expert.installing/models/a.onnx.part", "x");
  ASSERT_TRUE(request_install_control(root(), catalogued(), ControlAction::cancel));
  EXPECT_EQ(read_install_state(state_file())->status, "cancel_requested");
  EXPECT_TRUE(fs::exists(root() / "expert.installing")) << "the run still uses it";
}

TEST_F(ComponentControl, DeleteRemovesBothFoldersUnlessARunIsGoing) {
  write_bytes(root() / "expert/models/dinov2-small.onnx", "m");
  write_bytes(root() / "expert.installing/models/a.onnx.part", "x");
  state("running");
  auto refused = delete_component(root(), catalogued());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::conflict);
  EXPECT_EQ(refused.error().text, "组件正在安装中，当前版本请等待安装结束后再删除。");
  EXPECT_EQ(refused.error().details["component"]["install_state"]["status"], "running");
  EXPECT_TRUE(fs::exists(root() / "expert/models/dinov2-small.onnx"));

  {
    // A live run whose status a pause request changed is still a live run.
    state("pause_requested");
    auto lock = InstallLock::try_take(root(), "expert");
    ASSERT_TRUE(lock && *lock);
    auto live = delete_component(root(), catalogued());
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().kind, ErrorKind::conflict);
  }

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
