#include "backend/model_components/component_control.h"

#include <string>
#include <system_error>

#include "backend/model_components/component_records.h"
#include "backend/model_components/install_lock.h"
#include "backend/platform/file_safety.h"

namespace vorpix {

namespace {

namespace fs = std::filesystem;

std::unexpected<Error> internal(std::string text) {
  return fail(ErrorKind::internal, std::move(text), {{"unavailable", false}});
}

}  // namespace

std::expected<ComponentView, Error> request_install_control(const fs::path& root,
                                                            const CatalogueEntry& catalogued,
                                                            ControlAction action) {
  const std::string id(catalogued.id);
  const fs::path dir = root / id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return internal("create component dir failed: " + os_error_text(ec.value()));

  // Holding the lock keeps a new run from starting while we settle the
  // status; finding it taken means a run is live and decides for itself.
  auto lock = InstallLock::try_take(root, id);
  if (!lock) return internal(lock.error());
  const bool live = !lock->has_value();

  const bool cancel = action == ControlAction::cancel;
  if (auto written = write_install_control(dir / "install_control.json", !cancel, cancel);
      !written) {
    return internal(written.error());
  }
  if (auto state = read_install_state(dir / "install_state.json")) {
    // With no run live, a state that claims one is a failed run's.
    if (!live) *state = settle_stale_install_state(std::move(*state));
    const std::string& s = state->status;
    bool remove_temp = false;
    if (cancel) {
      if (!live && (s == "error" || s == "paused" || s == "cancelled" || s == "cancel_requested")) {
        state->status = "cancelled";
        state->error.reset();
        remove_temp = true;
      } else {
        state->status = "cancel_requested";
      }
    } else {
      state->status =
          !live && (s == "error" || s == "pause_requested") ? "paused" : "pause_requested";
    }
    if (auto written = write_install_state(dir / "install_state.json", *state); !written) {
      return internal(written.error());
    }
    if (remove_temp) fs::remove_all(root / (id + ".installing"), ec);
  }
  return component_status(root, catalogued);
}

std::expected<ComponentView, Error> delete_component(const fs::path& root,
                                                     const CatalogueEntry& catalogued) {
  const std::string id(catalogued.id);
  const fs::path dir = root / id;
  auto lock = InstallLock::try_take(root, id);
  if (!lock) return internal(lock.error());
  // Only a live run holds the component: a state file that still reads
  // "running" without one is what a failed or stopped run left behind.
  if (!lock->has_value()) {
    return fail(ErrorKind::conflict, "组件正在安装中，当前版本请等待安装结束后再删除。",
                {{"component", component_view_to_json(component_status(root, catalogued))}});
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return internal("remove component failed: " + os_error_text(ec.value()));
  fs::remove_all(root / (id + ".installing"), ec);
  if (ec) return internal("remove temp component failed: " + os_error_text(ec.value()));
  return component_status(root, catalogued);
}

}  // namespace vorpix
