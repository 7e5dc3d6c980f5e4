// A caller's way to end a long computation early.
//
//   std::atomic<bool> cancelled{false};
//   auto groups = cluster_shots(photos, options, [&] { return cancelled.load(); });
//   if (!groups) return;   // it stopped: nothing of it is to be used
//
// The computation asks between its steps, from whichever thread does the
// step, and ends soon after the first true answer; what it would have made
// is dropped. An empty predicate never stops anything.
#pragma once

#include <functional>

namespace vorpix {

/// True once the computation is to end; safe to call from several threads.
using StopRequested = std::function<bool()>;

/// Whether \p stop is set and asks to stop now.
inline bool stop_requested(const StopRequested& stop) {
  return stop && stop();
}

}  // namespace vorpix
