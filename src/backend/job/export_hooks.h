#pragma once
// The two hooks through which the watermark export reports its progress and
// learns of a cancel request, each a single read or write under the shared
// state's lock. Generic over the state type so that they bind to whatever
// export record the shared state carries (its `watermark` member, with
// `done`, `total`, `current` and `cancel_requested`).
//
//   auto progress = make_export_progress_hook(api.shared);
//   auto cancelled = make_export_cancel_hook(api.shared);
//   export_winners(..., progress, cancelled);

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vorpix {

/// Sets the export's done and total counts and the name of the photo just handled.
template <class State>
void report_export_progress(State& state, std::uint64_t done, std::uint64_t total,
                            std::string current) {
  std::lock_guard lock(state.mutex);
  state.watermark.done = done;
  state.watermark.total = total;
  state.watermark.current = std::move(current);
}

/// Whether the user asked the export to stop.
template <class State>
bool export_cancel_requested(State& state) {
  std::lock_guard lock(state.mutex);
  return state.watermark.cancel_requested;
}

/// report_export_progress bound to a shared reference of the state.
template <class State>
std::function<void(std::uint64_t, std::uint64_t, std::string)> make_export_progress_hook(
    std::shared_ptr<State> state) {
  return [state](std::uint64_t done, std::uint64_t total, std::string current) {
    report_export_progress(*state, done, total, std::move(current));
  };
}

/// export_cancel_requested bound to a shared reference of the state.
template <class State>
std::function<bool()> make_export_cancel_hook(std::shared_ptr<State> state) {
  return [state] { return export_cancel_requested(*state); };
}

}  // namespace vorpix
